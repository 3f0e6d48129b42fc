#ifndef IPC2_SRC_TLSSTREAMIO_H
#define IPC2_SRC_TLSSTREAMIO_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StreamIo.h"
#include "TlsContext.h"

typedef struct bio_st BIO;

namespace zam::proglibs::ipc2 {

// TlsStreamIo: the bytes of one TLS 1.3 session (OpenSSL's SSL) over a connected TCP socket,
// under the frame reader and writer of a SocketFrameChannel: the frames, their limits and
// timeouts, the watch and the shutdown are the socket's; only the bytes are encrypted.
//
// Handshake first, on one thread, before any Receive or Send: it verifies the peer's certificate
// against the context's authority (and, on a client, that it names the host), bounded by a
// deadline. The session never waits inside OpenSSL: it sends without waiting, and reads from a
// memory buffer that Receive fills from the socket outside the lock, so that a reader that waits
// sleeps in its one read of the socket (a blocking socket) while writers go on; a call that would
// have to wait returns EAGAIN and says which way it waits for (Await).
//
// Threads: one reader and one writer at once. OpenSSL's session takes one thread at a time, so
// each of its calls runs under lock_, which is never held while waiting for the socket.
// Writes never raise SIGPIPE (the session's bytes go through a socket BIO of its own that sends
// with MSG_NOSIGNAL). Lifetime: the socket is not owned and must outlive the object.
class TlsStreamIo final : public StreamIo {
 public:
  using Clock = std::chrono::steady_clock;
  // The most bytes one read takes off the socket: a record and its header, and some more.
  static constexpr std::size_t kReadSize = 17 * 1024;

  // host: on a client, the name or address the server's certificate must carry.
  TlsStreamIo(int fd, std::shared_ptr<TlsContext> context, const std::string& host);
  ~TlsStreamIo() override;
  TlsStreamIo(const TlsStreamIo&) = delete;
  TlsStreamIo& operator=(const TlsStreamIo&) = delete;

  // Bytes of the peer taken off the socket before the handshake (a look at its first bytes), for
  // the session to read first.
  void Feed(const unsigned char* bytes, std::size_t count);
  // Runs the handshake; empty when the session is up, else why not (timedOut: the deadline came
  // first).
  std::string Handshake(Clock::time_point deadline, bool& timedOut);
  // After the handshake: the peer's certificate.
  std::string PeerSubject() const;
  std::string PeerFingerprint() const;
  // A last, closing alert to the peer, without waiting.
  void Close();

  ssize_t Receive(unsigned char* into, std::size_t room, bool wait) override;
  bool Emptied(ssize_t got, std::size_t room) const override;
  ssize_t Send(const iovec* parts, int count, bool wait) override;
  int Await(bool reading, int timeoutMs) override;
  std::string Problem(int error) const override;

 private:
  struct Bio;

  // Under lock_, before a call whose failure SSL_get_error reads: empties the thread's error
  // queue when something is in it (emptying it costs as much as a small record's encryption).
  static void ClearErrors();
  // Under lock_: what OpenSSL's result means, as a system call's result would (errno set).
  ssize_t Outcome(int result, std::size_t done, bool reading);
  // Reads the socket into incoming_ (the reader's, without lock_); as recv.
  ssize_t Take(bool wait);
  // Under lock_: bytes of the socket for the session to take.
  void Stage(const unsigned char* bytes, std::size_t count);
  int Poll(bool forReading, int timeoutMs) const;

  const int fd_;
  const std::shared_ptr<TlsContext> context_;
  mutable std::mutex lock_;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;       // the socket, for what the session sends
  BIO* incoming_ = nullptr;  // what was read of the socket, for the session to take
  // Under lock_: which way the last read and the last write wait (true: for the socket to be
  // readable), whether the socket's last read came short (it is empty), why the session failed,
  // why the socket failed a send.
  bool readWaitsToRead_ = true;
  bool writeWaitsToRead_ = false;
  bool socketEmpty_ = true;
  // Under lock_: the session can give nothing more until the socket brings bytes (its last
  // read wanted more, or took the last of what it had), so that a read goes to the socket at
  // once, and a half record waits for the socket rather than for the session.
  bool dry_ = false;
  int socketError_ = 0;
  std::string failure_;
  std::vector<unsigned char> record_;  // the writer's: one record's bytes gathered
  std::vector<unsigned char> cipher_ = std::vector<unsigned char>(kReadSize);  // the reader's: bytes of the socket
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_TLSSTREAMIO_H
