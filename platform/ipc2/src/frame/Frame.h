#ifndef IPC2_SRC_FRAME_H
#define IPC2_SRC_FRAME_H

#include <cstdint>
#include <memory>

#include "ipc2/ByteStream.h"
#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

// What travels on every lane of a connection, in both directions, whatever carries it (a Unix
// socket, a TLS session, a shared-memory ring): frames of a fixed 13-byte header and a payload.
// Header, little-endian and unpadded:
//   length   u32  payload bytes that follow
//   kind     u8   Hello, Request, Reply, Error, Join, Declined or Memory
//   call id  u32  Request: the sender's id for the call, 0 when it wants no reply (ids with
//                 the top bit set are answered as any other, and nobody waits for the answer);
//                 Reply, Error, Declined: the id of the request they answer
//   chain id u32  Request: the id of the peer's call that the sender is serving while it sends
//                 this one, 0 for a request outside any call chain; 0 in every other kind
// Payloads: Hello, see Hello; Request, the request message itself (object id first); Reply, the
// reply message; Error, the text of the failure; Declined, the text of a failure that the
// answering end has reported itself (the caller then makes no report of its own); Join, the key
// of the connection that a further socket of the same client joins as one more lane (see Hello),
// instead of a hello. Memory, the shared-memory offer, sent by a client on a Unix socket once the
// hellos agreed on a shared-memory lane, as the first frame after them, with no payload: it
// carries the lane's memfd (SCM_RIGHTS), or none when the client could not make one after all,
// and the lane stays on the socket (ShmNegotiation).
enum class FrameKind : std::uint8_t {
  Hello = 1,
  Request = 2,
  Reply = 3,
  Error = 4,
  Join = 5,
  Declined = 6,
  Memory = 7,
};

struct FrameHeader {
  static constexpr unsigned int kSize = 13;

  std::uint32_t length = 0;
  FrameKind kind = FrameKind::Request;
  std::uint32_t callId = 0;
  std::uint32_t chainId = 0;

  // Inline: every frame written or read goes through them.
  void Store(unsigned char* out) const {
    wire::StoreLittleEndian<std::uint32_t>(out, length);
    out[4] = static_cast<unsigned char>(kind);
    wire::StoreLittleEndian<std::uint32_t>(out + 5, callId);
    wire::StoreLittleEndian<std::uint32_t>(out + 9, chainId);
  }
  // Reads the fields as they are; KnownKind tells whether kind is one of ours.
  static FrameHeader Load(const unsigned char* in) {
    FrameHeader header;
    header.length = wire::LoadLittleEndian<std::uint32_t>(in);
    header.kind = static_cast<FrameKind>(in[4]);
    header.callId = wire::LoadLittleEndian<std::uint32_t>(in + 5);
    header.chainId = wire::LoadLittleEndian<std::uint32_t>(in + 9);
    return header;
  }
  static bool KnownKind(std::uint8_t kind) {
    return kind >= static_cast<std::uint8_t>(FrameKind::Hello) && kind <= static_cast<std::uint8_t>(FrameKind::Memory);
  }
};

// One received frame: its header and its payload, a buffer of exactly the payload's size.
struct Frame {
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAME_H
