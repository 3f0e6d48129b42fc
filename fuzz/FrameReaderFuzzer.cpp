// The socket transport's frame reader and hello, fed through a socketpair. The first two bytes
// of the input choose the frame limit (from the smallest the runtime allows up); the rest is
// what the peer sends, after which it closes its end.
//
// Checked: every frame taken has a known kind and a payload of exactly its announced length,
// never above the limit; a stream that cannot go on says why; a hello that decodes encodes to the
// very bytes it came from. Reading must end (closed, failed or timed out) and never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ipc2/MalformedMessage.h>

#include "Frame.h"
#include "FrameReader.h"
#include "FuzzSupport.h"
#include "Hello.h"

namespace ipc2 = zam::proglibs::ipc2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // More than the socket buffer holds would need a writer thread; large inputs add nothing.
  if (size < 2 || size > 64 * 1024) return 0;
  fuzz_support::SilenceReports();
  unsigned int limit = 256u + ((static_cast<unsigned int>(data[0]) << 8) | data[1]);
  data += 2;
  size -= 2;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = write(pair[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  ipc2::FrameReader reader(pair[0], limit);
  auto deadline = ipc2::FrameReader::Clock::now() + std::chrono::seconds(2);
  for (;;) {
    ipc2::Frame frame;
    ipc2::FrameReader::Status status = reader.Next(frame, ipc2::FrameReader::Mode::Block, &deadline);
    if (status == ipc2::FrameReader::Status::Failed) {
      FUZZ_CHECK(!reader.Problem().empty());
      break;
    }
    if (status != ipc2::FrameReader::Status::Frame) break;
    FUZZ_CHECK(ipc2::FrameHeader::KnownKind(static_cast<std::uint8_t>(frame.header.kind)));
    FUZZ_CHECK(frame.payload != nullptr);
    FUZZ_CHECK(frame.payload->Size() == frame.header.length);
    FUZZ_CHECK(frame.header.length <= limit);
    if (frame.header.kind != ipc2::FrameKind::Hello) continue;
    try {
      ipc2::Hello hello = ipc2::Hello::Decode(frame);
      std::shared_ptr<ipc2::ByteStream> again = hello.Encode();
      FUZZ_CHECK(again->Size() == frame.payload->Size());
      FUZZ_CHECK(std::memcmp(again->Data(), frame.payload->Data(), again->Size()) == 0);
    } catch (const ipc2::MalformedMessage&) {
      // A hello that is not whole: the connection would be refused.
    }
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
