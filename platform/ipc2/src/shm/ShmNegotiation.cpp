#include "ShmNegotiation.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Frame.h"
#include "Report.h"
#include "ShmFrameChannel.h"
#include "ShmRegion.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kFunction[] = "zam::proglibs::ipc2::ShmNegotiation::Give";
constexpr int kMostDescriptors = 4;  // room for a few; the kernel closes what does not fit

bool Sendable(unsigned int log) { return log >= ShmRegion::kSmallestRingLog && log <= ShmRegion::kLargestRingLog; }

// The Memory frame, with fd attached when it is not -1.
bool SendMemoryFrame(int socket, int fd) {
  FrameHeader header;
  header.kind = FrameKind::Memory;
  unsigned char bytes[FrameHeader::kSize];
  header.Store(bytes);
  iovec part{bytes, sizeof bytes};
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
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // 13 bytes into a socket that has sent nothing yet: all or nothing.
  return sent == static_cast<ssize_t>(sizeof bytes);
}

// Keeps the first descriptor that came in message, closes any others.
void TakeDescriptors(msghdr& message, int& fd) {
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(entry) + i * sizeof(int), sizeof received);
      if (fd < 0) {
        fd = received;
      } else {
        ::close(received);
      }
    }
  }
}

}  // namespace

unsigned char ShmNegotiation::Offer(const TransportSettings& settings) {
  return settings.sharedMemory ? static_cast<unsigned char>(settings.shmRingLog) : 0;
}

unsigned char ShmNegotiation::Accept(unsigned char offered, const TransportSettings& settings) {
  // An offer out of range is no offer: the lane stays on the socket.
  if (!settings.sharedMemory || !Sendable(offered)) return 0;
  return static_cast<unsigned char>(std::min<unsigned int>(offered, settings.shmRingLog));
}

void ShmNegotiation::Prepare(Offering& offering) {
  if (offering.channel == nullptr || !Sendable(offering.ringLog)) return;
  std::string missing;
  offering.memory = ShmRegion::Create(offering.ringLog, missing);
}

bool ShmNegotiation::Give(Offering& offering, unsigned char accepted, std::string& problem) {
  if (accepted == 0) return true;
  const unsigned char offered = offering.ringLog;
  ShmFrameChannel* channel = offering.channel;
  if (channel == nullptr || offered == 0 || accepted > offered || !Sendable(accepted)) {
    problem = "it answered a shared ring of 2^" + std::to_string(accepted) + " bytes " +
              (offered == 0 ? std::string("where none was offered") : "to an offer of 2^" + std::to_string(offered));
    return false;
  }
  std::unique_ptr<ShmRegion> region = std::move(offering.memory);
  std::string missing;
  if (!region || region->RingSize() != std::size_t{1} << accepted) region = ShmRegion::Create(accepted, missing);
  if (!region) {
    // The server waits for the frame: without memory it says so, and the lane stays a socket.
    IPC2_REPORT_WARNING(kFunction, "A lane stays on its socket: %s", missing.c_str());
    if (SendMemoryFrame(channel->Socket(), -1)) return true;
    problem = std::string("the socket broke: ") + std::strerror(errno);
    return false;
  }
  if (!SendMemoryFrame(channel->Socket(), region->Descriptor())) {
    problem = std::string("the shared memory could not be passed: ") + std::strerror(errno);
    return false;
  }
  region->ReleaseDescriptor();
  channel->MoveTo(std::move(region), false);
  return true;
}

bool ShmNegotiation::Take(ShmFrameChannel& channel, unsigned char ringLog, Clock::time_point deadline, int spinUs,
                          std::string& problem) {
  const int socket = channel.Socket();
  unsigned char bytes[FrameHeader::kSize];
  std::size_t have = 0;
  int fd = -1;
  // The frame is owed right behind the client's reading of the hello: looked for without
  // sleeping until then, and once the spin is over only when the socket has news.
  const Clock::time_point spinUntil = std::min(deadline, Clock::now() + std::chrono::microseconds(spinUs));
  while (have < sizeof bytes) {
    const Clock::time_point now = Clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) {
      problem = "it sent no shared memory within the connect timeout";
      break;
    }
    pollfd wait{socket, POLLIN, 0};
    if (now >= spinUntil && ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000000))) <= 0) continue;
    iovec part{bytes + have, sizeof bytes - have};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMostDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      problem = "it closed the connection before it sent the shared memory";
      break;
    }
    TakeDescriptors(message, fd);
    have += static_cast<std::size_t>(got);
  }
  if (have == sizeof bytes) {
    FrameHeader header = FrameHeader::Load(bytes);
    if (header.kind != FrameKind::Memory || header.length != 0) {
      problem = "it sent a frame of kind " + std::to_string(bytes[4]) + " where the shared memory was due";
    } else if (fd < 0) {
      return true;  // the client could not make the memory: the lane stays on the socket
    } else {
      std::unique_ptr<ShmRegion> region = ShmRegion::Adopt(fd, ringLog, problem);
      fd = -1;
      if (region) {
        channel.MoveTo(std::move(region), true);
        return true;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace zam::proglibs::ipc2
