#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

// An encrypted key would make OpenSSL ask for its pass phrase on the terminal; a library never
// asks, so such a key fails to load like any other unusable key.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// A fingerprint in the allowed list: 32 bytes in hexadecimal, with or without colons, in either
// case; upper case without colons, or empty for anything else (a subject).
std::string FingerprintOf(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits.size() == 64 ? digits : "";
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether text can be a subject as PeerSubject writes it (RFC 2253, as OpenSSL prints it):
// type=value pairs joined by ',' or '+'; each type an attribute name OpenSSL knows (CN, O,
// emailAddress) or a dotted number; each value either '#' and pairs of hexadecimal digits, or
// text in which ',', '+', '"', '\', '<', '>' and ';' appear only after a backslash, which may also
// stand before '=', '#', a space or two hexadecimal digits. No other text equals a subject.
bool IsSubject(const std::string& text) {
  std::size_t at = 0;
  while (true) {
    const std::size_t equals = text.find('=', at);
    if (equals == std::string::npos || equals == at) return false;
    const std::string type = text.substr(at, equals - at);
    const bool dotted = type.find_first_not_of("0123456789.") == std::string::npos && type.front() != '.' &&
                        type.back() != '.' && type.find("..") == std::string::npos;
    if (!dotted && ::OBJ_txt2nid(type.c_str()) == NID_undef) return false;
    at = equals + 1;
    if (at < text.size() && text[at] == '#') {
      std::size_t digits = 0;
      for (++at; at < text.size() && IsHex(text[at]); ++at) ++digits;
      if (digits == 0 || digits % 2 != 0) return false;
    } else {
      for (; at < text.size() && text[at] != ',' && text[at] != '+'; ++at) {
        const char c = text[at];
        if (c == '"' || c == '<' || c == '>' || c == ';') return false;
        if (c != '\\') continue;
        if (at + 1 >= text.size()) return false;
        const char escaped = text[at + 1];
        if (IsHex(escaped) && at + 2 < text.size() && IsHex(text[at + 2])) {
          at += 2;
        } else if (std::string(",+\"\\<>;=# ").find(escaped) != std::string::npos) {
          at += 1;
        } else {
          return false;
        }
      }
    }
    if (at == text.size()) return true;
    if (text[at] != ',' && text[at] != '+') return false;  // '#' digits followed by something else
    ++at;
  }
}

}  // namespace

std::string TlsContext::LastError() {
  std::string text;
  while (unsigned long error = ::ERR_get_error()) {
    const char* reason = ::ERR_reason_error_string(error);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(error));
  }
  return text.empty() ? "no reason given" : text;
}

std::shared_ptr<TlsContext> TlsContext::Make(Side side, const TransportSettings& settings, std::string& problem) {
  const char* missing = settings.tlsCert.empty() ? "IPC2_TLS_CERT"
                        : settings.tlsKey.empty() ? "IPC2_TLS_KEY"
                        : settings.tlsCa.empty()  ? "IPC2_TLS_CA"
                                                  : nullptr;
  if (missing != nullptr) {
    problem = std::string("TLS needs ") + missing + ", which is not set";
    return nullptr;
  }
  // Before anything else of OpenSSL's: it then keeps its global state until the process is
  // gone instead of freeing it at exit, while serving threads may still end a session.
  ::OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (side == Side::Server) {
    // An entry that no certificate can match would refuse every client, and silently.
    for (const std::string& entry : settings.tlsAllowed) {
      if (FingerprintOf(entry).empty() && !IsSubject(entry)) {
        problem = "IPC2_TLS_ALLOWED names '" + entry +
                  "', which is neither a certificate subject in RFC 2253 form (CN=printhost1,O=Site) nor a "
                  "SHA-256 fingerprint (64 hexadecimal digits)";
        return nullptr;
      }
    }
  }
  ::ERR_clear_error();
  SSL_CTX* context = ::SSL_CTX_new(side == Side::Server ? ::TLS_server_method() : ::TLS_client_method());
  if (context == nullptr) {
    problem = "no TLS context: " + LastError();
    return nullptr;
  }
  std::shared_ptr<TlsContext> made(new TlsContext(side, context, settings.tlsAllowed));
  ::SSL_CTX_set_default_passwd_cb(context, &NoPassPhrase);
  if (::SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      ::SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    problem = "TLS 1.3 cannot be had: " + LastError();
    return nullptr;
  }
  if (::SSL_CTX_use_certificate_chain_file(context, settings.tlsCert.c_str()) != 1) {
    problem = "IPC2_TLS_CERT=" + settings.tlsCert + " cannot be used: " + LastError();
    return nullptr;
  }
  // A key of another certificate fails here too ("key values mismatch").
  if (::SSL_CTX_use_PrivateKey_file(context, settings.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    problem = "IPC2_TLS_KEY=" + settings.tlsKey + " cannot be used: " + LastError();
    return nullptr;
  }
  if (::SSL_CTX_load_verify_locations(context, settings.tlsCa.c_str(), nullptr) != 1) {
    problem = "IPC2_TLS_CA=" + settings.tlsCa + " cannot be used: " + LastError();
    return nullptr;
  }
  // Both ends show a certificate of the other's authority, or the handshake fails.
  ::SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (side == Side::Server) {
    // Tells clients which authority's certificate to show.
    if (STACK_OF(X509_NAME)* authorities = ::SSL_load_client_CA_file(settings.tlsCa.c_str())) {
      ::SSL_CTX_set_client_CA_list(context, authorities);
    }
    // Every connection is a full handshake: no tickets to resume sessions with, so that each
    // client's certificate is checked each time (and nothing arrives after the handshake).
    ::SSL_CTX_set_num_tickets(context, 0);
  }
  ::SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // Reads take what the socket has, so that one read brings several small records, and a read
  // that takes less than it asked for tells that the socket is empty (TlsStreamIo::Emptied).
  ::SSL_CTX_set_read_ahead(context, 1);
  // The frame writer goes on from where a write stopped, from another buffer of the same bytes.
  ::SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without a closing alert has gone away, as a socket's peer does; the
  // frames say whether anything was cut short.
  ::SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  ::ERR_clear_error();
  return made;
}

TlsContext::TlsContext(Side side, SSL_CTX* context, std::vector<std::string> allowed)
    : side_(side), context_(context), allowed_(std::move(allowed)) {}

TlsContext::~TlsContext() { ::SSL_CTX_free(context_); }

bool TlsContext::Allows(const std::string& subject, const std::string& fingerprint) const {
  if (allowed_.empty()) return true;
  const std::string mine = FingerprintOf(fingerprint);
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& entry) {
    std::string theirs = FingerprintOf(entry);
    return theirs.empty() ? entry == subject : theirs == mine;
  });
}

std::string TlsContext::PeerSubject(SSL* ssl) {
  X509* certificate = ::SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return "";
  BIO* text = ::BIO_new(::BIO_s_mem());
  if (text == nullptr) return "";
  ::X509_NAME_print_ex(text, ::X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = ::BIO_get_mem_data(text, &data);
  std::string subject(data, static_cast<std::size_t>(std::max(size, 0L)));
  ::BIO_free(text);
  return subject;
}

std::string TlsContext::PeerFingerprint(SSL* ssl) {
  X509* certificate = ::SSL_get0_peer_certificate(ssl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (certificate == nullptr || ::X509_digest(certificate, ::EVP_sha256(), digest, &size) != 1) return "";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace zam::proglibs::ipc2
