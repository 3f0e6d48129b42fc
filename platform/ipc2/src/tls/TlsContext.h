#ifndef IPC2_SRC_TLSCONTEXT_H
#define IPC2_SRC_TLSCONTEXT_H

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zam::proglibs::ipc2 {

class TransportSettings;

// TlsContext: what one end brings to its TLS connections, all of it OpenSSL's (an SSL_CTX):
// its own certificate and key, the authority whose certificates it accepts from the peer, TLS
// 1.3 and nothing older, and the peer's certificate required on both sides. A server also holds
// the identities it lets in (IPC2_TLS_ALLOWED).
// No key, pass phrase or other secret is ever put in a problem text: only file names and
// OpenSSL's reasons.
// Threads: any, once made; it is shared by the connections made with it.
class TlsContext {
 public:
  enum class Side { Server, Client };

  // Empty, with problem, when the settings lack a file or a file cannot be used.
  static std::shared_ptr<TlsContext> Make(Side side, const TransportSettings& settings, std::string& problem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Get() const { return context_; }
  Side Of() const { return side_; }
  // Whether a peer with this subject and fingerprint may connect (a server's allowed list).
  bool Allows(const std::string& subject, const std::string& fingerprint) const;

  // The subject of ssl's peer certificate (RFC 2253 form: CN=host1,O=Site) and its SHA-256
  // fingerprint (upper-case hexadecimal, colon-separated); empty when it has none.
  static std::string PeerSubject(SSL* ssl);
  static std::string PeerFingerprint(SSL* ssl);
  // OpenSSL's reasons for the failure of the calling thread's last call, and clears them.
  static std::string LastError();

 private:
  TlsContext(Side side, SSL_CTX* context, std::vector<std::string> allowed);

  const Side side_;
  SSL_CTX* const context_;
  const std::vector<std::string> allowed_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_TLSCONTEXT_H
