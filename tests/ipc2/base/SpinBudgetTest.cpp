// The spin budget on its own: what a wait may spin, decided ahead (Grants) or as it comes
// (Next), after spins that ran out, found, or came with part of a frame only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SpinBudget.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;

namespace {

constexpr int kSpinUs = 50;

// The spins the next waits are granted, as a row of 1 (spins) and 0 (skips).
std::string Spins(ipc2::SpinBudget& budget, int waits) {
  std::string spins;
  for (int i = 0; i < waits; ++i) spins += budget.Next().count() > 0 ? '1' : '0';
  return spins;
}

// A caller that has work before a wait asks ahead: a spin granted is the one the wait takes, and
// a refusal is the wait skipped, so that asking ahead neither spends a spin nor skips one more.
TEST(SpinBudget, AWaitAskedAheadIsTheWaitThatComes) {
  const struct {
    const char* name;
    int ranOut;          // spins in a row that ran out first
    std::string grants;  // Grants before each of the next waits, with Next only after a grant
  } kCases[] = {
      {"none ran out", 0, "1111"},
      {"one ran out: one wait skips", 1, "0111"},
      {"two ran out: three waits skip", 2, "0001"},
  };
  for (const auto& c : kCases) {
    ipc2::SpinBudget budget(kSpinUs);
    for (int i = 0; i < c.ranOut; ++i) {
      // The spins between those that ran out.
      while (budget.Next().count() == 0) {
      }
      budget.RanOut();
    }
    std::string grants;
    for (std::size_t i = 0; i < c.grants.size(); ++i) {
      const bool granted = budget.Grants();
      grants += granted ? '1' : '0';
      if (granted) {
        EXPECT_TRUE(budget.Grants()) << c.name << ": a grant asked twice is one";
        EXPECT_EQ(std::chrono::microseconds(kSpinUs), budget.Next()) << c.name;
      }
    }
    EXPECT_EQ(c.grants, grants) << c.name;
  }
}

// A wait that skipped its spin (a park) but had whole-frame news within a spin's length tells the
// budget that the spin would have found them: the waits still to skip are forgiven. News of part
// of a frame counts as one more spin that ran out.
TEST(SpinBudget, NewsWithinASkippedSpinOfAWholeFrameEndsTheBackoff) {
  const struct {
    const char* name;
    bool wholeFrame;
    std::string after;  // the next waits
  } kCases[] = {
      {"a whole frame", true, "1111"},
      {"part of a frame", false, "0000"},
  };
  for (const auto& c : kCases) {
    std::atomic<std::uint64_t> frames{0};
    ipc2::SpinBudget budget(kSpinUs, &frames);
    ASSERT_EQ("1", Spins(budget, 1));
    budget.RanOut();
    ASSERT_EQ("01", Spins(budget, 2));
    budget.RanOut();
    // Three waits to skip now: the first of them had news soon after it began.
    ASSERT_EQ("0", Spins(budget, 1));
    budget.Heard();
    if (c.wholeFrame) frames.fetch_add(1);
    EXPECT_EQ(c.after, Spins(budget, 4)) << c.name;
  }
}

// The share of a paid budget: a refusal asked ahead is a cut back, told once.
TEST(SpinBudget, AShareSpentIsRefusedAheadAndToldOnce) {
  std::atomic<std::uint64_t> frames{0};
  ipc2::SpinBudget budget(kSpinUs, &frames, true);
  for (unsigned int i = 0; i < ipc2::SpinBudget::kSavedSpins; ++i) {
    ASSERT_TRUE(budget.Grants());
    budget.Next();
    budget.Spent(std::chrono::microseconds(kSpinUs));
    budget.Heard();
    frames.fetch_add(1);
  }
  EXPECT_FALSE(budget.Grants()) << "less than a spin saved";
  EXPECT_TRUE(budget.TakeCutBack());
  EXPECT_FALSE(budget.TakeCutBack());
  frames.fetch_add(ipc2::SpinBudget::kFramesPerSpin);
  EXPECT_TRUE(budget.Grants()) << "the frames since paid for one";
}

}  // namespace
