#ifndef ACCOUNTI_TESTS_SUPPORT_STREAMTEXT_H
#define ACCOUNTI_TESTS_SUPPORT_STREAMTEXT_H

#include <ipc2/ByteStream.h>

#include <memory>
#include <string>

namespace stream_text {

// A written stream of text's bytes, and the bytes of a stream as a text: payloads that tests
// and fuzz targets of the runtime write and compare as texts.
inline std::shared_ptr<zam::proglibs::ipc2::ByteStream> StreamOf(const std::string& text) {
  auto bytes = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(text.size()));
  if (!text.empty()) bytes->Write(text.data(), static_cast<unsigned int>(text.size()));
  return bytes;
}

inline std::string TextOf(const zam::proglibs::ipc2::ByteStream& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

}  // namespace stream_text

#endif  // ACCOUNTI_TESTS_SUPPORT_STREAMTEXT_H
