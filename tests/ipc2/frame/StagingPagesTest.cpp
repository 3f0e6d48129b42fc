/*
 * Checks a page buffer pool by its effect on memory as well as by its counters: which slabs are
 * mapped, which pages are resident and what a buffer holds when handed out. The tests take enough
 * buffers to fill slabs, give them back in a chosen order, and compare Slabs() and Taken() with
 * what mincore says of the addresses. The last test does this from eight threads, where marks
 * written into the buffers show whether two threads were given the same one.
 */
#include "StagingPages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace zam::proglibs::ipc2 {
namespace {

constexpr std::size_t kPerSlab = StagingPages::kBuffersPerSlab;

// Whether the first page at buffer is resident; -1 when it is not mapped at all.
int Resident(const unsigned char* buffer) {
  unsigned char state = 0;
  if (::mincore(const_cast<unsigned char*>(buffer), static_cast<std::size_t>(::getpagesize()), &state) != 0) {
    // mincore reports an unmapped range as ENOMEM. Any other failure gives -2, so the unmapping
    // test, which counts only -1, does not take it for a slab let go. The address is asked about,
    // not read, so a pointer into an unmapped slab may be passed.
    return errno == ENOMEM ? -1 : -2;
  }
  return state & 1;
}

std::vector<unsigned char*> TakeMany(StagingPages& pages, std::size_t count) {
  std::vector<unsigned char*> taken;
  for (std::size_t i = 0; i < count; ++i) taken.push_back(pages.Take());
  return taken;
}

TEST(StagingPages, BuffersAreDistinctWholePagesAndASlabHoldsItsCount) {
  StagingPages pages;
  std::vector<unsigned char*> taken = TakeMany(pages, kPerSlab);
  EXPECT_EQ(pages.Slabs(), 1u);
  std::set<unsigned char*> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), kPerSlab);
  for (unsigned char* buffer : taken) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % static_cast<std::uintptr_t>(::getpagesize()), 0u);
    std::memset(buffer, 0xA5, StagingPages::kBufferSize);  // all of it is ours (asan, a fault otherwise)
  }
  taken.push_back(pages.Take());
  EXPECT_EQ(pages.Slabs(), 2u) << "one past a slab's count maps another";
  EXPECT_EQ(distinct.count(taken.back()), 0u);
  EXPECT_EQ(pages.Taken(), kPerSlab + 1);
  for (unsigned char* buffer : taken) pages.Give(buffer);
  EXPECT_EQ(pages.Taken(), 0u);
}

TEST(StagingPages, AGivenBufferLeavesResidentMemoryAndComesBackZeroed) {
  StagingPages pages;
  unsigned char* first = pages.Take();
  unsigned char* kept = pages.Take();  // holds the slab
  std::memset(first, 0x5A, StagingPages::kBufferSize);
  ASSERT_EQ(Resident(first), 1);
  pages.Give(first);
  EXPECT_EQ(Resident(first), 0) << "a freed buffer's pages go back to the system";
  unsigned char* again = pages.Take();
  EXPECT_EQ(again, first) << "a freed buffer is reused";
  for (std::size_t i = 0; i < StagingPages::kBufferSize; ++i) ASSERT_EQ(again[i], 0) << "byte " << i;
  pages.Give(again);
  pages.Give(kept);
}

TEST(StagingPages, SlabsEmptyBeyondTheKeptAreUnmapped) {
  struct Case {
    std::size_t keptEmpty;
    std::size_t slabsTaken;
  };
  for (const Case& c : {Case{0, 1}, Case{0, 3}, Case{1, 1}, Case{1, 3}, Case{2, 3}}) {
    SCOPED_TRACE("keptEmpty " + std::to_string(c.keptEmpty) + ", slabs " + std::to_string(c.slabsTaken));
    StagingPages pages(c.keptEmpty);
    std::vector<unsigned char*> taken = TakeMany(pages, kPerSlab * c.slabsTaken);
    ASSERT_EQ(pages.Slabs(), c.slabsTaken);
    // Every slab but the last one given back from keeps one buffer: nothing is unmapped yet.
    for (std::size_t i = 0; i < taken.size(); ++i) {
      // The first buffer of each slab is held back, which relies on buffers coming out slab by
      // slab. With keptEmpty 1 and three slabs, Slabs() stays 3 after this loop; the next loop
      // empties the slabs in turn until min(1, 3) = 1 is left and two of the first addresses are
      // unmapped.
      if (i % kPerSlab != 0) pages.Give(taken[i]);
    }
    EXPECT_EQ(pages.Slabs(), c.slabsTaken) << "a slab with a buffer taken stays";
    for (std::size_t i = 0; i < taken.size(); i += kPerSlab) pages.Give(taken[i]);
    const std::size_t kept = std::min(c.keptEmpty, c.slabsTaken);
    EXPECT_EQ(pages.Slabs(), kept);
    std::size_t unmapped = 0;
    for (std::size_t i = 0; i < taken.size(); i += kPerSlab) unmapped += Resident(taken[i]) == -1 ? 1 : 0;
    EXPECT_EQ(unmapped, c.slabsTaken - kept) << "the slabs let go are unmapped";
  }
}

TEST(StagingPages, ThreadsTakeAndGiveAtOnceWithoutSharingABuffer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  constexpr std::size_t kHeld = 20;  // per thread: together they spread over several slabs
  StagingPages pages;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the main thread reads them after the joins, so
  // plain ints are enough.
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pages, &faults, t] {
      // Marks run from 1 to 8. None is zero, so a mark left in a reused buffer fails the zero
      // check, and no two threads share one, so another thread's write shows.
      const auto mark = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<unsigned char*> held = TakeMany(pages, kHeld);
        for (unsigned char* buffer : held) {
          if (buffer[0] != 0 || buffer[StagingPages::kBufferSize - 1] != 0) ++faults[t];
          buffer[0] = mark;
          buffer[StagingPages::kBufferSize - 1] = mark;
        }
        std::this_thread::yield();
        for (unsigned char* buffer : held) {
          if (buffer[0] != mark || buffer[StagingPages::kBufferSize - 1] != mark) ++faults[t];
          pages.Give(buffer);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t << " found another's bytes";
  EXPECT_EQ(pages.Taken(), 0u);
  EXPECT_EQ(pages.Slabs(), 1u) << "all free: only the kept empty slab stays";
}

}  // namespace
}  // namespace zam::proglibs::ipc2
