/*
 * Does the type-independent work of CallText: shortens texts, wraps raw bytes for the codecs and
 * words the note for a failed read.
 */
#include "CallText.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

std::string CallText::Cut(std::string text) {
  if (text.size() <= kMostText) return text;
  // Must be read before the resize: 200 bytes give the first 160, then "... (200 bytes)".
  const std::size_t size = text.size();
  text.resize(kMostText);
  return text + "... (" + std::to_string(size) + " bytes)";
}

CallText::Stream CallText::StreamOf(const unsigned char* bytes, std::size_t size) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(size));
  if (size > 0) stream->Write(bytes, static_cast<unsigned int>(size));
  return stream;
}

// Append passes the position from before the failed value, so bytes its decoder already consumed
// count as left.
std::string CallText::Unreadable(const ipc2::ByteStream& stream, unsigned int start) {
  return "(unreadable: " + std::to_string(stream.Size() - start) + " bytes left)";
}

}  // namespace zam::iface::accounti
