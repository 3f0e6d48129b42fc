#ifndef ACCOUNTI_TESTS_TRANSPORT_RAWCLIENT_H
#define ACCOUNTI_TESTS_TRANSPORT_RAWCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"

namespace transport_test {

// A client's hello frame asking for accounti, without a checksum.
inline constexpr char kClientHello[] =
    "19 00 00 00 01 00 00 00 00 00 00 00 00 "
    "49 50 43 32 01 00 00 00 00 01 00 00 00 08 00 00 00 61 63 63 6f 75 6e 74 69";
// A server's hello: checksum C0FFEE, modules accounti and accountsettings.
inline constexpr char kServerHello[] =
    "32 00 00 00 01 00 00 00 00 00 00 00 00 "
    "49 50 43 32 01 06 00 00 00 43 30 46 46 45 45 02 00 00 00 08 00 00 00 61 63 63 6f 75 6e 74 69 "
    "0f 00 00 00 61 63 63 6f 75 6e 74 73 65 74 74 69 6e 67 73";

// Sends bytes on socket in one message, with the descriptor fd attached (SCM_RIGHTS) when it is
// not -1: a lane's memory, as a client that writes by hand passes it.
inline bool SendWithDescriptor(int socket, const std::vector<unsigned char>& bytes, int fd) {
  iovec part{const_cast<unsigned char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(entry), &fd, sizeof fd);
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The address of the Unix socket at path.
inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// RawClient: a socket to a server that speaks bytes written by hand, for frames no runtime
// would send. Every read is bounded.
class RawClient {
 public:
  static constexpr std::size_t kHeaderSize = 13;  // of every frame

  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = UnixAddress(path);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Over TCP to port on the loopback address.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

  void Send(const std::string& hex) { Write(testing_support::BytesOf(hex), false); }
  // One byte per write: the server must put frames together from any pieces.
  void SendInPieces(const std::string& hex) { Write(testing_support::BytesOf(hex), true); }
  // A byte at a time, with a pause after each: as a peer that trickles its frames.
  void SendSlowly(const std::string& hex, std::chrono::microseconds pause) {
    for (unsigned char byte : testing_support::BytesOf(hex)) {
      if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(pause);
    }
  }
  void EndWrites() { ::shutdown(fd_, SHUT_WR); }

  // The next count bytes, as hex; fewer when the server closes or nothing comes in time.
  std::string Read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<unsigned char> bytes;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count && Wait(deadline)) {
      unsigned char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return testing_support::HexOf(bytes);
  }
  // The next frame, header and payload; shorter when none comes whole.
  std::vector<unsigned char> ReadFrame() {
    std::vector<unsigned char> frame = testing_support::BytesOf(Read(kHeaderSize));
    if (frame.size() < kHeaderSize) return frame;
    std::uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
    std::vector<unsigned char> payload = testing_support::BytesOf(Read(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }
  // The server's hello, with its connection key (the last 16 bytes, random) taken out and the
  // length put back as without it, so that it compares with kServerHello; key gets the key.
  std::string ReadHelloWithoutKey(std::string* key = nullptr) {
    std::vector<unsigned char> frame = ReadFrame();
    if (frame.size() < kHeaderSize + 16) return testing_support::HexOf(frame);
    if (key != nullptr) key->assign(frame.end() - 16, frame.end());
    frame.resize(frame.size() - 16);
    frame[0] = static_cast<unsigned char>(frame[0] - 16);  // the hellos of the tests are short
    return testing_support::HexOf(frame);
  }

  // True when the server closes this connection within timeout (whatever it sends before).
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Wait(deadline)) {
      unsigned char chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
    return false;
  }

 private:
  void Write(const std::vector<unsigned char>& bytes, bool inPieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = ::send(fd_, bytes.data() + done, inPieces ? 1 : bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<std::size_t>(sent);
    }
  }
  bool Wait(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_RAWCLIENT_H
