#ifndef IPC2_SRC_CALLCHAIN_H
#define IPC2_SRC_CALLCHAIN_H

#include <cstdint>

namespace zam::proglibs::ipc2 {

// CallChain: which incoming calls the current thread is serving, per connection, innermost
// last. A request that a thread sends on a connection while it serves a call from that same
// connection names that call as its chain, so that the peer runs it on the thread that waits
// for the call's reply. Nested calls therefore stay on one thread per process at any depth, as
// they do in process, and a lock the caller holds around a call is still its own in the
// callback.
// Threads: each thread has its own chain; nothing is shared.
class CallChain {
 public:
  // Marks the current thread as serving callId of channel until the scope ends.
  class Scope {
   public:
    // Inline: set and reset for every request served.
    Scope(const void* channel, std::uint32_t callId) : channel_(channel), callId_(callId), outer_(innermost_) {
      innermost_ = this;
    }
    ~Scope() { innermost_ = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CallChain;
    const void* channel_;
    std::uint32_t callId_;
    const Scope* outer_;
  };

  // The call of channel that the current thread serves innermost, 0 for none.
  static std::uint32_t Current(const void* channel);

 private:
  // Initial-exec, as the block caches: one load, not a call to find the thread's storage, on
  // every call and serve; defined here, so that no user calls a function to initialise it.
  __attribute__((tls_model("initial-exec"))) static inline thread_local const Scope* innermost_ = nullptr;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLCHAIN_H
