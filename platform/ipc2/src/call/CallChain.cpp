/*
 * Finds a channel's call by walking the thread's linked scopes outward.
 */
#include "CallChain.h"

namespace zam::proglibs::ipc2 {

std::uint32_t CallChain::Current(const void* channel) {
  for (const Scope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
    // Scopes of other channels may lie in between.
    if (scope->channel_ == channel) return scope->callId_;
  }
  return 0;
}

}  // namespace zam::proglibs::ipc2
