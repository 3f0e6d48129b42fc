// What a server tells of the clients its descriptor limit holds.
#include <gtest/gtest.h>

#include "DescriptorLimit.h"

namespace ipc2 = zam::proglibs::ipc2;

namespace {

// Checks the arithmetic behind the text: the descriptors left, limit minus inUse, are divided by
// the cost of a client and rounded down. With 1,024 and 25, 999 are left, and at 2 each they hold
// 499. With 80 in use of 64 the answer is 0; rlim_t is unsigned, so a plain subtraction would wrap
// to a huge count.
TEST(DescriptorLimit, TellsTheClientsTheDescriptorsLeftHoldAtTheirCostEach) {
  const struct {
    rlim_t limit;
    rlim_t inUse;
    const char* text;
    // Rows that leave this out take the constant, so their texts, which say 2 per idle client,
    // hold only while it is 2.
    unsigned int each = ipc2::DescriptorLimit::kPerIdleClient;
  } kCases[] = {
      {20000, 20,
       "The server ACCOUNTI can hold about 9,990 clients: 20,000 descriptors at most, 20 in use, 2 per idle client"},
      {1024, 25,
       "The server ACCOUNTI can hold about 499 clients: 1,024 descriptors at most, 25 in use, 2 per idle client"},
      {1048576, 1000,
       "The server ACCOUNTI can hold about 523,788 clients: 1,048,576 descriptors at most, 1,000 in use, 2 per idle "
       "client"},
      {999, 0, "The server ACCOUNTI can hold about 499 clients: 999 descriptors at most, 0 in use, 2 per idle client"},
      {64, 64, "The server ACCOUNTI can hold about 0 clients: 64 descriptors at most, 64 in use, 2 per idle client"},
      {64, 80, "The server ACCOUNTI can hold about 0 clients: 64 descriptors at most, 80 in use, 2 per idle client"},
      // Lanes in shared memory: one socket each.
      {20000, 20,
       "The server ACCOUNTI can hold about 19,980 clients: 20,000 descriptors at most, 20 in use, 1 per idle client",
       1},
      {64, 80, "The server ACCOUNTI can hold about 0 clients: 64 descriptors at most, 80 in use, 1 per idle client", 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.text, ipc2::DescriptorLimit::Capacity("ACCOUNTI", c.limit, c.inUse, c.each))
        << c.limit << " " << c.inUse << " " << c.each;
  }
}

}  // namespace
