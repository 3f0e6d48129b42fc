#ifndef ACCOUNTI_FUZZ_FUZZSUPPORT_H
#define ACCOUNTI_FUZZ_FUZZSUPPORT_H

#include <cstdio>

#include <kiv/trace.h>

// What every fuzz target shares: a check whose failure is a finding, and quiet reports.

// A broken invariant is a finding: name it on stderr, then stop the way a crash does, so that the
// fuzzer keeps the input as a reproducer and a replay fails.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                                       \
    }                                                                                         \
  } while (false)

namespace fuzz_support {

// Bad bytes make fatal reports by design; millions of them on stderr would only slow the search.
inline void SilenceReports() {
  static const bool silenced = (kiv::SetSink([](const kiv::Report&) {}), true);
  (void)silenced;
}

}  // namespace fuzz_support

#endif  // ACCOUNTI_FUZZ_FUZZSUPPORT_H
