#ifndef ACCOUNTI_TESTS_SUPPORT_FRAMEBYTES_H
#define ACCOUNTI_TESTS_SUPPORT_FRAMEBYTES_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Frame.h"

namespace testing_support {

// The bytes of one whole request as a peer writes them: its header, then payload.
inline std::vector<unsigned char> RequestBytes(std::uint32_t callId, const std::string& payload) {
  std::vector<unsigned char> bytes(zam::proglibs::ipc2::FrameHeader::kSize + payload.size());
  zam::proglibs::ipc2::FrameHeader header;
  header.kind = zam::proglibs::ipc2::FrameKind::Request;
  header.callId = callId;
  header.length = static_cast<std::uint32_t>(payload.size());
  header.Store(bytes.data());
  std::copy(payload.begin(), payload.end(), bytes.begin() + zam::proglibs::ipc2::FrameHeader::kSize);
  return bytes;
}

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_FRAMEBYTES_H
