/*
 * Maps names to registrations under one mutex; Find returns a copy, so no caller holds a reference
 * into the map.
 */
#include "ServerRegistry.h"

namespace zam::proglibs::ipc2 {

ServerRegistry& ServerRegistry::Instance() {
  // Never destroyed, so it stays usable while other static objects are torn down.
  static ServerRegistry* const registry = new ServerRegistry;
  return *registry;
}

bool ServerRegistry::Register(const std::string& name, Registration registration) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  // Only another owner that is still alive blocks a name; an expired one is replaced.
  if (it != registrations_.end() && it->second.ownerAddress != registration.ownerAddress &&
      !it->second.owner.expired()) {
    return false;
  }
  registrations_[name] = std::move(registration);
  return true;
}

void ServerRegistry::Unregister(const std::string& name, const Connector* owner) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  // A late call from a replaced owner must not erase its successor's entry.
  if (it != registrations_.end() && it->second.ownerAddress == owner) registrations_.erase(it);
}

std::optional<ServerRegistry::Registration> ServerRegistry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registrations_.find(name);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zam::proglibs::ipc2
