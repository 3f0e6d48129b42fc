#ifndef IPC2_SRC_HELLO_H
#define IPC2_SRC_HELLO_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frame.h"
#include "FrameChannel.h"
#include "ipc2/ByteStream.h"

namespace zam::proglibs::ipc2 {

// Hello: the first frame each end of a socket connection sends. The client's carries the
// modules it wants and its protocol checksum (empty when it has none); the server's, sent once
// it has accepted the client, carries the modules it carries, in the order that numbers them,
// its checksum, and the connection's key, with which further sockets of the same client join
// the connection (Join frames). Payload, little-endian:
//   "IPC2", version u8 (1), checksum (u32 length, bytes), module count u32 (at most 255),
//   each module (u32 length, bytes), then the key (16 bytes) or nothing, then the shared ring
//   (u8, not 0) or nothing
// and nothing after that. A server's hello without a key offers no joining. The shared ring
// byte offers a lane in shared memory (ShmNegotiation): in a client's hello, log2 of the ring
// size it would use; in the server's answer, log2 of the size both will use; absent, the lane
// stays on the socket.
//
// The first frame of a socket (a hello, a join, or a refusal) may have at most kMostSize bytes,
// whatever the frame limit: a peer that has not said who it is may not make the other end hold
// a large buffer. That is room for a checksum of 256 bytes and 255 modules with names of 240
// bytes each (4 + 1 + 4 + 256 + 4 + 255 * (4 + 240) + 16 = 62505 bytes).
struct Hello {
  static constexpr unsigned char kVersion = 1;
  static constexpr unsigned int kMostModules = 255;  // module ids are one byte, 0 is "none"
  static constexpr unsigned int kKeySize = 16;
  static constexpr unsigned int kMostSize = 64 * 1024;

  std::string checksum;
  std::vector<std::string> modules;
  std::string key;  // empty, or kKeySize bytes
  unsigned char sharedRing = 0;  // 0: no shared-memory lane offered

  std::shared_ptr<ByteStream> Encode() const;
  // The hello that frame carries; throws MalformedMessage for a frame of another kind and for
  // anything but a whole hello of this version.
  static Hello Decode(const Frame& frame);
  // The first module of wanted that carried lacks, if any.
  static std::optional<std::string> Missing(const std::vector<std::string>& wanted,
                                            const std::vector<std::string>& carried);
  // Reads the first frame of a socket from channel, waiting until deadline, under kMostSize
  // whatever the channel's limit, which is as it was afterwards. On the channel's reading thread.
  static FrameChannel::ReadStatus ReadFirst(FrameChannel& channel, Frame& frame,
                                            FrameChannel::Clock::time_point deadline);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_HELLO_H
