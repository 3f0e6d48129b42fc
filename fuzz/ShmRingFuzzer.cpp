// A shared-memory lane's reader against a hostile peer: a thread of the target plays the peer,
// writing the input's bytes into the ring the reader reads and scribbling on the ring's indices,
// futex words and data while the reader reads, then leaving (its socket closes).
// Input: a sequence of steps, each a byte whose low two bits choose it:
//   0: the next n bytes (n: the step byte's upper six bits, plus one) go into the ring as data
//   1: the next 8 bytes overwrite the ring's head (the peer's own index)
//   2: the next 8 bytes overwrite the reader's tail, the futex word, a sleeper or spinner count
//      (chosen by the step byte's bits 2-4, 0 to 5), or (6 and 7) the ring's data where the
//      reader takes it
//   3: the peer pauses briefly
// Checked: every frame taken has a known kind and a payload of exactly its length within the
// limit; a stream that fails says why. Reading must end, and never read outside the mapping.
// Under ThreadSanitizer the scribbles come between reads instead of during them: a concurrent
// scribble is a race by design, against memory another process would own.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "ShmFrameChannel.h"
#include "ShmRegion.h"
#include "ShmRing.h"

#if defined(__SANITIZE_THREAD__)
#define SHM_FUZZ_SEQUENTIAL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SHM_FUZZ_SEQUENTIAL 1
#endif
#endif

namespace ipc2 = zam::proglibs::ipc2;

namespace {

constexpr unsigned int kRingLog = 12;
constexpr unsigned int kLimit = 16 * 1024;

// Plays the peer's steps on the region's ring 0; with step > 0 only that many steps.
class Peer {
 public:
  Peer(ipc2::ShmRegion& region, const std::uint8_t* data, std::size_t size)
      : control_(region.Control(0)),
        data_(region.Data(0)),
        ring_(control_, data_, region.RingSize()),
        in_(data),
        left_(size) {}

  bool Done() const { return left_ == 0; }

  void Run(std::size_t steps) {
    for (std::size_t i = 0; (steps == 0 || i < steps) && left_ > 0; ++i) Step();
  }

 private:
  void Step() {
    std::uint8_t step = Take(1)[0];
    switch (step & 3) {
      case 0: {
        std::size_t count = std::min<std::size_t>((step >> 2) + 1u, left_);
        const std::uint8_t* bytes = Take(count);
        iovec part{const_cast<std::uint8_t*>(bytes), count};
        std::size_t put = 0;
        ring_.Put(&part, 1, put);  // a full ring drops it: the peer does not wait
        break;
      }
      case 1:
        Store(0);
        break;
      case 2: {
        // The tail, the futex words and the counts of sleepers and spinners.
        static const std::size_t kFields[] = {8, 12, 64, 128, 132, 136, 140, 144, 148, 152, 156, 192};
        constexpr unsigned int kCount = sizeof kFields / sizeof kFields[0];
        unsigned int field = ((step >> 2) & 15) % (kCount + 2);
        if (field < kCount) {
          Store(kFields[field]);
        } else {
          // Data the reader may be copying right now.
          std::size_t count = std::min<std::size_t>(8, left_);
          std::memcpy(data_ + (step >> 5) * 97, Take(count), count);
        }
        ipc2::ShmRing::Signal(ring_.DataSignal());
        break;
      }
      default:
        std::this_thread::yield();
        break;
    }
  }
  const std::uint8_t* Take(std::size_t count) {
    const std::uint8_t* at = in_;
    in_ += count;
    left_ -= count;
    return at;
  }
  void Store(std::size_t at) {
    std::uint8_t value[8] = {};
    std::size_t count = std::min<std::size_t>(8, left_);
    std::memcpy(value, Take(count), count);
    std::memcpy(control_ + at, value, sizeof value);
  }

  unsigned char* const control_;
  unsigned char* const data_;
  ipc2::ShmRing ring_;
  const std::uint8_t* in_;
  std::size_t left_;
};

// Reads a frame; false when none came (the stream ended or failed, or nothing was there).
bool ReadOne(ipc2::ShmFrameChannel& reader, ipc2::FrameChannel::ReadMode mode) {
  ipc2::Frame frame;
  auto deadline = ipc2::FrameChannel::Clock::now() + std::chrono::milliseconds(200);
  ipc2::FrameChannel::ReadStatus status = reader.Read(frame, mode, &deadline);
  if (status == ipc2::FrameChannel::ReadStatus::Failed) {
    FUZZ_CHECK(!reader.ReadProblem().empty());
    return false;
  }
  if (status != ipc2::FrameChannel::ReadStatus::Frame) return false;
  FUZZ_CHECK(ipc2::FrameHeader::KnownKind(static_cast<std::uint8_t>(frame.header.kind)));
  FUZZ_CHECK(frame.payload != nullptr);
  FUZZ_CHECK(frame.payload->Size() == frame.header.length);
  FUZZ_CHECK(frame.header.length <= kLimit);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  fuzz_support::SilenceReports();
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return 0;
  std::string problem;
  std::unique_ptr<ipc2::ShmRegion> region = ipc2::ShmRegion::Create(kRingLog, problem);
  if (!region) {
    close(sockets[0]);
    close(sockets[1]);
    return 0;
  }
  Peer peer(*region, data, size);
  ipc2::ShmFrameChannel::Options options;
  options.socket.frameLimit = kLimit;
  options.socket.frameTimeoutMs = 100;
  options.spinUs = 5;
  ipc2::ShmFrameChannel reader(sockets[0], options);  // owns sockets[0]
  reader.MoveTo(std::move(region), true);
#if defined(SHM_FUZZ_SEQUENTIAL)
  while (!peer.Done()) {
    peer.Run(4);
    while (ReadOne(reader, ipc2::FrameChannel::ReadMode::NoWait)) {
    }
    if (!reader.ReadProblem().empty()) break;
  }
  close(sockets[1]);
#else
  std::thread scribbler([&peer, end = sockets[1]] {
    peer.Run(0);
    close(end);
  });
  while (ReadOne(reader, ipc2::FrameChannel::ReadMode::Block)) {
  }
  scribbler.join();
#endif
  return 0;
}
