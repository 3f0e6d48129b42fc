#ifndef ACCOUNTI_TESTS_EXAMPLES_EVENTUALLY_H
#define ACCOUNTI_TESTS_EXAMPLES_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace examples_testing {

// Looks at condition until it holds, for ten seconds at most; the result is the last look.
// For what another thread delivers: the bound only keeps a failing test from hanging.
template <class Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace examples_testing

#endif  // ACCOUNTI_TESTS_EXAMPLES_EVENTUALLY_H
