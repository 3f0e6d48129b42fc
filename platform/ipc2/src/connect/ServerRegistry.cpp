/*
 * Keeps registrations and their problems in three maps under one lock, all keyed by name.
 * Ownership is decided by comparing ownerAddress, and whether a holder still lives by its weak
 * listener, so an abandoned name can be taken over without an Unregister.
 */
#include "ServerRegistry.h"

namespace zam::proglibs::ipc2 {

ServerRegistry& ServerRegistry::Instance() {
  static ServerRegistry* const registry = new ServerRegistry;
  return *registry;
}

bool ServerRegistry::Register(const std::string& name, Registration registration) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  // The same owner may replace its own entry, and an expired holder gives way to anyone.
  if (it != registrations_.end() && it->second.ownerAddress != registration.ownerAddress &&
      !it->second.listener.expired()) {
    return false;
  }
  registrations_[name] = std::move(registration);
  failures_.erase(name);
  broken_.erase(name);
  return true;
}

void ServerRegistry::Unregister(const std::string& name, const void* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  // An owner whose name was taken over must not remove its successor's entry.
  if (it != registrations_.end() && it->second.ownerAddress == owner) {
    registrations_.erase(it);
    broken_.erase(name);
  }
}

std::optional<ServerRegistry::Registration> ServerRegistry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  if (it == registrations_.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock, even after the entry is erased.
  return it->second;
}

void ServerRegistry::Failed(const std::string& name, std::string problem) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_[name] = std::move(problem);
}

void ServerRegistry::Broken(const std::string& name, const void* owner, std::string problem) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  if (it != registrations_.end() && it->second.ownerAddress == owner) broken_[name] = std::move(problem);
}

std::string ServerRegistry::Problem(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  // A live holder hides another's failure: if B fails to register a name A holds, this stays empty
  // until A is gone, then gives B's problem.
  if (it != registrations_.end() && !it->second.listener.expired()) {
    auto broken = broken_.find(name);
    return broken == broken_.end() ? std::string() : broken->second;
  }
  auto failure = failures_.find(name);
  return failure == failures_.end() ? std::string("not registered") : failure->second;
}

}  // namespace zam::proglibs::ipc2
