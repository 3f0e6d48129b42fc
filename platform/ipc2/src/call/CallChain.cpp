#include "CallChain.h"

namespace zam::proglibs::ipc2 {

// Initial-exec, as the block caches: one load, not a call to find the thread's storage, on
// every call and serve.
__attribute__((tls_model("initial-exec"))) thread_local const CallChain::Scope* CallChain::innermost_ = nullptr;

CallChain::Scope::Scope(const void* channel, std::uint32_t callId)
    : channel_(channel), callId_(callId), outer_(innermost_) {
  innermost_ = this;
}

CallChain::Scope::~Scope() { innermost_ = outer_; }

std::uint32_t CallChain::Current(const void* channel) {
  for (const Scope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
    if (scope->channel_ == channel) return scope->callId_;
  }
  return 0;
}

}  // namespace zam::proglibs::ipc2
