#include "TlsStreamIo.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zam::proglibs::ipc2 {

namespace {

// The most plain bytes of one record.
constexpr std::size_t kRecordSize = 16 * 1024;

}  // namespace

// The socket's sending side under the session: send without waiting and without SIGPIPE. What
// the session reads comes through a memory BIO that Receive fills from the socket (Take).
struct TlsStreamIo::Bio {
  static TlsStreamIo* Owner(BIO* bio) { return static_cast<TlsStreamIo*>(::BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* from, std::size_t size, std::size_t* put) {
    TlsStreamIo* owner = Owner(bio);
    ::BIO_clear_retry_flags(bio);
    ssize_t sent = 0;
    do {
      sent = ::send(owner->fd_, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      *put = static_cast<std::size_t>(sent);
      return 1;
    }
    *put = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ::BIO_set_retry_write(bio);
    } else {
      owner->socketError_ = errno;
    }
    return 0;
  }

  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* Method() {
    // Made once for the process and never freed: every session's BIO refers to it.
    static BIO_METHOD* const method = [] {
      BIO_METHOD* made = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ipc2 socket");
      if (made != nullptr) {
        ::BIO_meth_set_write_ex(made, &Write);
        ::BIO_meth_set_ctrl(made, &Control);
      }
      return made;
    }();
    return method;
  }
};

TlsStreamIo::TlsStreamIo(int fd, std::shared_ptr<TlsContext> context, const std::string& host)
    : fd_(fd), context_(std::move(context)) {
  ssl_ = ::SSL_new(context_->Get());
  BIO_METHOD* method = Bio::Method();
  bio_ = method != nullptr ? ::BIO_new(method) : nullptr;
  incoming_ = ::BIO_new(::BIO_s_mem());
  if (ssl_ == nullptr || bio_ == nullptr || incoming_ == nullptr) {
    failure_ = "no TLS session: " + TlsContext::LastError();
    return;
  }
  ::BIO_set_data(bio_, this);
  ::BIO_set_init(bio_, 1);
  // Empty is "not yet", not the end: the session asks for more, and Receive reads the socket.
  BIO_set_mem_eof_return(incoming_, -1);
  // The session takes both BIOs over.
  ::SSL_set_bio(ssl_, incoming_, bio_);
  if (context_->Of() == TlsContext::Side::Server) {
    ::SSL_set_accept_state(ssl_);
    return;
  }
  ::SSL_set_connect_state(ssl_);
  unsigned char address[16];
  bool literal = ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
  // The host must be among the certificate's subjectAltName entries; its subject's common name
  // does not count, so that a certificate for a person or a client never passes for a host.
  ::SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = literal ? ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_), host.c_str()) == 1
                       : ::SSL_set1_host(ssl_, host.c_str()) == 1 &&
                             ::SSL_set_tlsext_host_name(ssl_, const_cast<char*>(host.c_str())) == 1;
  if (!named) failure_ = "the host name " + host + " cannot be checked: " + TlsContext::LastError();
}

TlsStreamIo::~TlsStreamIo() {
  if (ssl_ != nullptr && bio_ != nullptr && incoming_ != nullptr) {
    ::SSL_free(ssl_);  // frees the BIOs too
    return;
  }
  if (ssl_ != nullptr) ::SSL_free(ssl_);
  if (bio_ != nullptr) ::BIO_free(bio_);
  if (incoming_ != nullptr) ::BIO_free(incoming_);
}

ssize_t TlsStreamIo::Take(bool wait) {
  ssize_t got = 0;
  do {
    got = ::recv(fd_, cipher_.data(), cipher_.size(), wait ? 0 : MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got;
  std::lock_guard<std::mutex> guard(lock_);
  socketEmpty_ = static_cast<std::size_t>(got) < cipher_.size();
  Stage(cipher_.data(), static_cast<std::size_t>(got));
  return got;
}

void TlsStreamIo::Stage(const unsigned char* bytes, std::size_t count) {
  ::BIO_write(incoming_, bytes, static_cast<int>(count));
  dry_ = false;
}

void TlsStreamIo::Feed(const unsigned char* bytes, std::size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  Stage(bytes, count);
}

void TlsStreamIo::ClearErrors() {
  if (::ERR_peek_error() != 0) ::ERR_clear_error();
}

std::string TlsStreamIo::Handshake(Clock::time_point deadline, bool& timedOut) {
  timedOut = false;
  for (;;) {
    bool reading = true;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!failure_.empty()) return failure_;
      ::ERR_clear_error();
      socketError_ = 0;
      int result = ::SSL_do_handshake(ssl_);
      if (result == 1) return "";
      int error = ::SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        reading = error == SSL_ERROR_WANT_READ;
      } else {
        long verified = ::SSL_get_verify_result(ssl_);
        std::string reason = TlsContext::LastError();
        if (verified != X509_V_OK) {
          reason = std::string("the peer's certificate is refused: ") + ::X509_verify_cert_error_string(verified);
        } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
          reason = socketError_ != 0 ? std::strerror(socketError_) : "the peer closed the connection";
        }
        failure_ = "the TLS handshake failed: " + reason;
        return failure_;
      }
    }
    if (reading) {
      ssize_t got = Take(false);
      if (got > 0) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        std::lock_guard<std::mutex> guard(lock_);
        failure_ = std::string("the TLS handshake failed: ") +
                   (got == 0 ? "the peer closed the connection" : std::strerror(errno));
        return failure_;
      }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      return "the TLS handshake did not finish in time";
    }
    if (Poll(reading, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) {
      return std::string("the TLS handshake failed: ") + std::strerror(errno);
    }
  }
}

std::string TlsStreamIo::PeerSubject() const {
  std::lock_guard<std::mutex> guard(lock_);
  return TlsContext::PeerSubject(ssl_);
}

std::string TlsStreamIo::PeerFingerprint() const {
  std::lock_guard<std::mutex> guard(lock_);
  return TlsContext::PeerFingerprint(ssl_);
}

void TlsStreamIo::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ssl_ == nullptr || !::SSL_is_init_finished(ssl_)) return;
  ::ERR_clear_error();
  ::SSL_shutdown(ssl_);
  ::ERR_clear_error();
}

ssize_t TlsStreamIo::Outcome(int result, std::size_t done, bool reading) {
  if (result == 1) return static_cast<ssize_t>(done);
  int error = ::SSL_get_error(ssl_, 0);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      (reading ? readWaitsToRead_ : writeWaitsToRead_) = error == SSL_ERROR_WANT_READ;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      ::ERR_clear_error();
      if (socketError_ == 0) return 0;
      errno = socketError_;
      return -1;
    default:
      failure_ = TlsContext::LastError();
      errno = EPROTO;
      return -1;
  }
}

ssize_t TlsStreamIo::Receive(unsigned char* into, std::size_t room, bool wait) {
  for (;;) {
    bool writable = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!dry_) {
        ClearErrors();
        socketError_ = 0;
        std::size_t got = 0;
        int result = ::SSL_read_ex(ssl_, into, room, &got);
        ssize_t outcome = Outcome(result, got, true);
        if (outcome > 0) {
          // Nothing left in the session: the next read need not ask it first.
          dry_ = ::SSL_pending(ssl_) == 0 && ::SSL_has_pending(ssl_) == 0 && ::BIO_ctrl_pending(incoming_) == 0;
          return outcome;
        }
        if (outcome == 0 || errno != EAGAIN) return outcome;
        // The session wants to write first (an answer to the peer's key update): wait for room.
        writable = !readWaitsToRead_;
        dry_ = !writable;
      }
    }
    if (writable) {
      if (!wait) return -1;
      if (Poll(false, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    // Nothing left in the session: the socket's next bytes, read outside the lock (this thread
    // is the only reader), so that a reader that waits sleeps in the one read it makes.
    ssize_t taken = Take(wait);
    if (taken <= 0) {
      if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::lock_guard<std::mutex> guard(lock_);
        socketEmpty_ = true;
        errno = EAGAIN;
      }
      return taken;
    }
  }
}

bool TlsStreamIo::Emptied(ssize_t got, std::size_t) const {
  if (got < 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  return socketEmpty_ && dry_;
}

ssize_t TlsStreamIo::Send(const iovec* parts, int count, bool wait) {
  // Gathered a record at a time, so that a frame's header and a small payload make one record,
  // and a large payload is copied once. After EAGAIN the writer comes back with the same bytes
  // first, which the session requires: the record it began is made of them.
  std::size_t sent = 0;
  int part = 0;
  std::size_t offset = 0;
  while (part < count) {
    record_.clear();
    int at = part;
    std::size_t from = offset;
    while (at < count && record_.size() < kRecordSize) {
      const unsigned char* bytes = static_cast<const unsigned char*>(parts[at].iov_base) + from;
      std::size_t take = std::min(parts[at].iov_len - from, kRecordSize - record_.size());
      record_.insert(record_.end(), bytes, bytes + take);
      from += take;
      if (from == parts[at].iov_len) {
        ++at;
        from = 0;
      }
    }
    if (record_.empty()) break;
    ssize_t outcome = 0;
    bool reading = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ClearErrors();
      socketError_ = 0;
      std::size_t put = 0;
      int result = ::SSL_write_ex(ssl_, record_.data(), record_.size(), &put);
      outcome = Outcome(result, put, false);
      reading = writeWaitsToRead_;
    }
    if (outcome < 0 && errno == EAGAIN && wait) {
      if (Poll(reading, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    if (outcome <= 0) {
      if (sent > 0) return static_cast<ssize_t>(sent);
      if (outcome == 0) errno = EPIPE;
      return -1;
    }
    // Partial writes take a record at a time; go on from where this one ended.
    std::size_t done = static_cast<std::size_t>(outcome);
    sent += done;
    while (part < count && done >= parts[part].iov_len - offset) {
      done -= parts[part].iov_len - offset;
      ++part;
      offset = 0;
    }
    offset += done;
  }
  return static_cast<ssize_t>(sent);
}

int TlsStreamIo::Poll(bool forReading, int timeoutMs) const {
  pollfd watch{fd_, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
  return ::poll(&watch, 1, timeoutMs);
}

int TlsStreamIo::Await(bool reading, int timeoutMs) {
  bool forReading = reading;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Bytes the session took off the socket already and has not looked at: the socket's watch
    // would not tell of them. (A half record it has looked at waits for the socket.)
    if (reading && !dry_) return 1;
    forReading = reading ? readWaitsToRead_ : writeWaitsToRead_;
  }
  return Poll(forReading, timeoutMs);
}

std::string TlsStreamIo::Problem(int error) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!failure_.empty()) return "the TLS session failed: " + failure_;
  return std::string("reading the connection failed: ") + std::strerror(error);
}

}  // namespace zam::proglibs::ipc2
