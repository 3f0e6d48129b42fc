/*
 * Holds the defaults for a socket that needs no opening step and keeps its frames on the socket,
 * and the single Error frame that tells a client it is refused.
 */
#include "Door.h"

#include "Frame.h"
#include "FrameWriter.h"

namespace zam::proglibs::ipc2 {

bool Door::Open(CallEngine&, Admission&) { return true; }

unsigned char Door::AcceptRing(unsigned char) const { return 0; }

bool Door::MoveToSharedMemory(CallEngine&, const Admission&, unsigned char) { return true; }

void Door::Tell(int fd, const std::string& text) {
  FrameHeader header;
  header.kind = FrameKind::Error;
  header.length = static_cast<std::uint32_t>(text.size());
  FrameWriter(fd).Write(header, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace zam::proglibs::ipc2
