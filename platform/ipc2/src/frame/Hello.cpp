/*
 * Turns a Hello into the payload of a connection's first frame and back, and reads that first
 * frame under a size limit. Encode and Decode walk the same fields in the same order, so a change
 * to one needs the same change in the other. Texts and counts go through small helpers as four
 * little-endian bytes. The key and the ring byte at the end carry no tag or length: Decode tells
 * them apart by how many bytes are left.
 */
#include "Hello.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ipc2/MalformedMessage.h"
#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kMagic[4] = {'I', 'P', 'C', '2'};

void WriteText(ByteStream& out, const std::string& text) {
  unsigned char length[4];
  wire::StoreLittleEndian<std::uint32_t>(length, static_cast<std::uint32_t>(text.size()));
  out.Write(length, 4);
  out.Write(text.data(), static_cast<unsigned int>(text.size()));
}

std::uint32_t ReadCount(ByteStream& in) { return wire::LoadLittleEndian<std::uint32_t>(in.Read(4)); }

std::string ReadText(ByteStream& in) {
  std::uint32_t length = ReadCount(in);
  const unsigned char* bytes = in.Read(length);  // checked against what is left
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

std::shared_ptr<ByteStream> Hello::Encode() const {
  // Adds up the fields written below: the fixed part is 4 + 1 + 4 + 4 = 13 bytes, so an empty
  // checksum, one module of two letters, no key and no ring give 13 + 6 = 19.
  std::size_t size = sizeof kMagic + 1 + 4 + checksum.size() + 4;
  for (const std::string& module : modules) size += 4 + module.size();
  size += key.size() + (sharedRing != 0 ? 1 : 0);
  auto out = std::make_shared<ByteStream>(static_cast<unsigned int>(size));
  out->Write(kMagic, sizeof kMagic);
  out->Write(&kVersion, 1);
  WriteText(*out, checksum);
  unsigned char count[4];
  wire::StoreLittleEndian<std::uint32_t>(count, static_cast<std::uint32_t>(modules.size()));
  out->Write(count, 4);
  for (const std::string& module : modules) WriteText(*out, module);
  // No length goes before the key, so it must be empty or kKeySize bytes for Decode to recognise
  // it.
  out->Write(key.data(), static_cast<unsigned int>(key.size()));
  if (sharedRing != 0) out->Write(&sharedRing, 1);
  return out;
}

Hello Hello::Decode(const Frame& frame) {
  if (frame.header.kind != FrameKind::Hello) throw MalformedMessage("the first frame is not a hello");
  // Reading moves the position of the frame's own stream, so a frame is decoded once.
  ByteStream& payload = *frame.payload;
  if (std::memcmp(payload.Read(sizeof kMagic), kMagic, sizeof kMagic) != 0) {
    throw MalformedMessage("the hello does not start with IPC2");
  }
  unsigned char version = *payload.Read(1);
  if (version != kVersion) {
    throw MalformedMessage("the hello is of version " + std::to_string(version) + ", this end speaks " +
                           std::to_string(kVersion));
  }
  Hello hello;
  hello.checksum = ReadText(payload);
  std::uint32_t count = ReadCount(payload);
  if (count > kMostModules) throw MalformedMessage("the hello names " + std::to_string(count) + " modules");
  // No reserve by count: each module is read, and checked, one at a time.
  for (std::uint32_t i = 0; i < count; ++i) hello.modules.push_back(ReadText(payload));
  // 16 bytes left are a key, 17 a key and a ring, 1 a ring alone; 5, say, match neither branch and
  // are refused at the end.
  if (payload.Remaining() == kKeySize || payload.Remaining() == kKeySize + 1) {
    hello.key.assign(reinterpret_cast<const char*>(payload.Read(kKeySize)), kKeySize);
  }
  if (payload.Remaining() == 1) {
    hello.sharedRing = *payload.Read(1);
    if (hello.sharedRing == 0) throw MalformedMessage("the hello offers a shared ring of no size");
  }
  if (payload.Remaining() != 0) {
    throw MalformedMessage("the hello has " + std::to_string(payload.Remaining()) + " bytes after its end");
  }
  return hello;
}

std::optional<std::string> Hello::Missing(const std::vector<std::string>& wanted,
                                         const std::vector<std::string>& carried) {
  // The order of wanted decides which missing name is reported; an empty wanted lacks nothing.
  for (const std::string& module : wanted) {
    if (std::find(carried.begin(), carried.end(), module) == carried.end()) return module;
  }
  return std::nullopt;
}

FrameChannel::ReadStatus Hello::ReadFirst(FrameChannel& channel, Frame& frame,
                                         FrameChannel::Clock::time_point deadline) {
  // The smaller limit wins: a channel limited to 1000 bytes keeps 1000, one limited to 1 MiB reads
  // this frame under 65536.
  const unsigned int frameLimit = channel.ReadLimit();
  channel.SetReadLimit(std::min(frameLimit, kMostSize));
  FrameChannel::ReadStatus status = channel.Read(frame, FrameChannel::ReadMode::Block, &deadline);
  channel.SetReadLimit(frameLimit);
  return status;
}

}  // namespace zam::proglibs::ipc2
