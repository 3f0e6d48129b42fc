#ifndef IPC2_SRC_SHMREGION_H
#define IPC2_SRC_SHMREGION_H

#include <cstddef>
#include <memory>
#include <string>

namespace zam::proglibs::ipc2 {

// ShmRegion: the memory of one shared-memory lane, a memfd mapped by both ends: a page of
// control (each ring's ShmRing::kControlSize bytes), then the data of ring 0 (client to server)
// and of ring 1 (server to client), ringSize bytes each. The client makes it (Create) and passes
// the descriptor over the lane's socket; the server maps it (Adopt) only once it has checked that
// the memory is sealed so that it can neither shrink nor grow (a shrunk mapping would kill the
// reader with SIGBUS) and has exactly the size agreed on in the hellos.
// Threads: immutable once made. Lifetime: the mapping goes with the object; the descriptor is
// kept only until it has been passed (ReleaseDescriptor).
class ShmRegion {
 public:
  static constexpr std::size_t kPage = 4096;
  static constexpr unsigned int kSmallestRingLog = 12;  // 4 KiB
  static constexpr unsigned int kLargestRingLog = 24;   // 16 MiB

  // A sealed memfd of two rings of 2^ringLog bytes, mapped; empty, with problem, when none can
  // be had.
  static std::unique_ptr<ShmRegion> Create(unsigned int ringLog, std::string& problem);
  // Maps fd (taken over, closed in any case) as a region of two rings of 2^ringLog bytes; empty,
  // with problem, when it is not such sealed memory.
  static std::unique_ptr<ShmRegion> Adopt(int fd, unsigned int ringLog, std::string& problem);
  static std::size_t SizeOf(unsigned int ringLog) { return kPage + 2 * (std::size_t{1} << ringLog); }

  ~ShmRegion();
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;

  // The memfd, -1 once released or for an adopted region.
  int Descriptor() const { return fd_; }
  void ReleaseDescriptor();
  std::size_t RingSize() const { return ringSize_; }
  unsigned char* Control(int ring) const;
  // The lane is at rest: this process's pages of it go from its resident memory. They stay in
  // the memory the region maps, as they were, and come back at their next use, so that any
  // thread may use the region meanwhile.
  void Rest() const;
  unsigned char* Data(int ring) const;
  // Two bytes per ring at one address for every region of this memory in the process, under
  // ThreadSanitizer (see ShmRing); null elsewhere.
  unsigned char* Sync(int ring) const { return sync_ ? sync_.get() + 2 * ring : nullptr; }

 private:
  ShmRegion(unsigned char* base, std::size_t ringSize, int fd);
  static std::shared_ptr<unsigned char> SyncOf(int fd);

  unsigned char* const base_;
  const std::size_t ringSize_;
  int fd_;
  std::shared_ptr<unsigned char> sync_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMREGION_H
