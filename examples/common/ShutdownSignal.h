#ifndef ACCOUNTI_EXAMPLES_SHUTDOWNSIGNAL_H
#define ACCOUNTI_EXAMPLES_SHUTDOWNSIGNAL_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace accounti_examples {

// ShutdownSignal: a one-way flag that a program waits on until it should stop. Set by
// SIGINT/SIGTERM once WatchProcessSignals has run, or by Request (tests set it directly).
// Threads: any thread may request or wait at once; waiting holds no lock of anyone else.
class ShutdownSignal {
 public:
  void Request();
  bool Requested() const;
  // True once requested; false when timeout passed first.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
};

// Turns SIGINT and SIGTERM into signal.Request(); a second one ends the process at once with
// 128 + the signal number, for a shutdown that hangs. Call at the top of main, before any
// thread starts: the signals are blocked in the caller and so in every thread started later,
// and one thread of its own takes them. signal must live until the process ends.
void WatchProcessSignals(ShutdownSignal& signal);

}  // namespace accounti_examples

#endif  // ACCOUNTI_EXAMPLES_SHUTDOWNSIGNAL_H
