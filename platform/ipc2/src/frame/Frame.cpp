/*
 * Packs a frame header into 13 little-endian bytes and unpacks it again, with a separate range
 * test for the kind byte.
 */
#include "Frame.h"

#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

void FrameHeader::Store(unsigned char* out) const {
  // A length of 300 is stored as 44, 1, 0, 0.
  wire::StoreLittleEndian<std::uint32_t>(out, length);
  out[4] = static_cast<unsigned char>(kind);
  wire::StoreLittleEndian<std::uint32_t>(out + 5, callId);
  wire::StoreLittleEndian<std::uint32_t>(out + 9, chainId);
}

FrameHeader FrameHeader::Load(const unsigned char* in) {
  FrameHeader header;
  header.length = wire::LoadLittleEndian<std::uint32_t>(in);
  // The enum's fixed underlying type keeps this cast defined even for an unlisted byte such as 9.
  header.kind = static_cast<FrameKind>(in[4]);
  header.callId = wire::LoadLittleEndian<std::uint32_t>(in + 5);
  header.chainId = wire::LoadLittleEndian<std::uint32_t>(in + 9);
  return header;
}

bool FrameHeader::KnownKind(std::uint8_t kind) {
  // Relies on the kinds being contiguous: 0 and 8 fail, and a kind added after Memory needs a new
  // upper bound.
  return kind >= static_cast<std::uint8_t>(FrameKind::Hello) && kind <= static_cast<std::uint8_t>(FrameKind::Memory);
}

}  // namespace zam::proglibs::ipc2
