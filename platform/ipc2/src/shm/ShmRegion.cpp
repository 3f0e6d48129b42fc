/*
 * Makes, checks, maps and unmaps the memfd behind a lane. Create and Adopt each reach the private
 * constructor only with a full mapping in hand, so a region never exists half made; on failure
 * they fill problem, close any descriptor they hold and return null. A created region keeps its
 * descriptor until ReleaseDescriptor or the destructor, an adopted one gives it up at once.
 * Control and Data then only compute offsets from the base.
 */
#include "ShmRegion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "ShmRing.h"

namespace zam::proglibs::ipc2 {

namespace {

// F_SEAL_SEAL makes the set final: no seal can be added later. Create sets all three and Adopt
// demands all three.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

unsigned char* Map(int fd, std::size_t size) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
}

// Reads errno, so it has to run before the close on a failure path, which may overwrite it.
std::string Because(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

static_assert(2 * ShmRing::kControlSize <= ShmRegion::kPage, "the control of both rings fits the first page");

ShmRegion::ShmRegion(unsigned char* base, std::size_t ringSize, int fd)
    : base_(base), ringSize_(ringSize), fd_(fd), sync_(SyncOf(fd)) {}

std::shared_ptr<unsigned char> ShmRegion::SyncOf(int fd) {
#if defined(__SANITIZE_THREAD__)
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  static std::mutex lock;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<unsigned char>> keys;
  std::lock_guard<std::mutex> guard(lock);
  // Two mappings of one memfd share device and inode, so both ends in a process find the same key.
  // The map holds it weakly: the key goes with its last region.
  std::weak_ptr<unsigned char>& known = keys[{status.st_dev, status.st_ino}];
  std::shared_ptr<unsigned char> key = known.lock();
  if (!key) {
    key = std::shared_ptr<unsigned char>(new unsigned char[4], std::default_delete<unsigned char[]>());
    known = key;
  }
  return key;
#else
  (void)fd;
  return nullptr;
#endif
}

ShmRegion::~ShmRegion() {
  ::munmap(base_, kPage + 2 * ringSize_);
  ReleaseDescriptor();
}

void ShmRegion::ReleaseDescriptor() {
  // The -1 makes a second call do nothing, as when the destructor follows Adopt.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ShmRegion::Rest() const {
  // On shared memory this only unmaps the pages from this process: nothing of them is lost.
  ::madvise(base_, kPage + 2 * ringSize_, MADV_DONTNEED);
}

unsigned char* ShmRegion::Control(int ring) const { return base_ + ring * ShmRing::kControlSize; }

// With ringLog 12, ring 0 starts at 4096 and ring 1 at 8192, and the region ends at 12288.
unsigned char* ShmRegion::Data(int ring) const { return base_ + kPage + ring * ringSize_; }

std::unique_ptr<ShmRegion> ShmRegion::Create(unsigned int ringLog, std::string& problem) {
  const std::size_t size = SizeOf(ringLog);
  int fd = ::memfd_create("ipc2-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    problem = Because("no shared memory for a lane");
    return nullptr;
  }
  // Sized first: once F_SEAL_GROW is on, ftruncate could no longer extend the empty file.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    problem = Because("the shared memory of a lane cannot be sized and sealed");
    ::close(fd);
    return nullptr;
  }
  unsigned char* base = Map(fd, size);
  if (base == nullptr) {
    problem = Because("the shared memory of a lane cannot be mapped");
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ShmRegion>(new ShmRegion(base, std::size_t{1} << ringLog, fd));
}

std::unique_ptr<ShmRegion> ShmRegion::Adopt(int fd, unsigned int ringLog, std::string& problem) {
  const std::size_t size = SizeOf(ringLog);
  struct stat status {};
  // Seals are checked before the size, because only a sealed file is sure to keep the size that
  // fstat reports.
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    problem = "the memory it passed for a shared-memory lane cannot be sealed (no memfd)";
  } else if ((seals & kSeals) != kSeals) {
    problem = "the memory it passed for a shared-memory lane is not sealed against shrinking and growing";
  } else if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != size) {
    problem = "the memory it passed for a shared-memory lane has " + std::to_string(status.st_size) +
              " bytes, not the " + std::to_string(size) + " agreed on";
  } else if (unsigned char* base = Map(fd, size)) {
    std::unique_ptr<ShmRegion> region(new ShmRegion(base, std::size_t{1} << ringLog, fd));
    // The mapping lives on without the descriptor, which the constructor still needed for SyncOf.
    // Returning here skips the close below, so it is closed just once.
    region->ReleaseDescriptor();
    return region;
  } else {
    problem = Because("the memory it passed for a shared-memory lane cannot be mapped");
  }
  ::close(fd);
  return nullptr;
}

}  // namespace zam::proglibs::ipc2
