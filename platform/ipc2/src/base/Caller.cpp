#include "ipc2/Caller.h"

namespace zam::proglibs::ipc2 {

namespace {

// The innermost request this thread serves; scopes nest as callbacks do. Initial-exec: set and
// reset for every request served, so one load rather than a call to find the thread's storage.
__attribute__((tls_model("initial-exec"))) thread_local const CallerIdentity* current = nullptr;

}  // namespace

std::optional<CallerIdentity> Caller::Current() {
  if (current == nullptr) return std::nullopt;
  return *current;
}

Caller::Scope::Scope(const CallerIdentity& identity) : previous_(current) { current = &identity; }

Caller::Scope::~Scope() { current = previous_; }

}  // namespace zam::proglibs::ipc2
