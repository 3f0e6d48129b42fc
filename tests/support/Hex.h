#ifndef ACCOUNTI_TESTS_HEX_H
#define ACCOUNTI_TESTS_HEX_H

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ipc2/ByteStream.h>

namespace testing_support {

// "05 00 0a" for the bytes 5, 0, 10: lower-case pairs separated by blanks.
inline std::string HexOf(const unsigned char* data, std::size_t size) {
  std::string text;
  char pair[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", data[i]);
    text += pair;
  }
  return text;
}

inline std::string HexOf(const zam::proglibs::ipc2::ByteStream& stream) {
  return HexOf(stream.Data(), stream.Size());
}

inline std::string HexOf(const std::vector<unsigned char>& bytes) { return HexOf(bytes.data(), bytes.size()); }

// The bytes of a hex text; blanks are ignored, case does not matter.
inline std::vector<unsigned char> BytesOf(const std::string& hex) {
  std::vector<unsigned char> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + hex);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A stream that holds exactly the given bytes, ready to be read.
inline std::shared_ptr<zam::proglibs::ipc2::ByteStream> StreamOf(const std::string& hex) {
  std::vector<unsigned char> bytes = BytesOf(hex);
  auto stream = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(bytes.size()));
  stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_HEX_H
