#include "NotificationHub.h"

#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace accounti_server {

using zam::iface::accounti::IClientSession;

namespace {

// The connection a session is reached over; none for a session of this process.
const zam::proglibs::ipc2::ConnectionHandler* ConnectionOf(const std::shared_ptr<IClientSession>& session) {
  auto proxy = std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(session);
  return proxy ? proxy->GetConnectionHandler().get() : nullptr;
}

}  // namespace

NotificationHub::NotificationHub(std::shared_ptr<CallLog> log, std::size_t queueLimit, std::size_t mostSessions,
                                 std::size_t mostPerConnection)
    : log_(std::move(log)),
      queueLimit_(queueLimit),
      mostSessions_(mostSessions),
      mostPerConnection_(mostPerConnection) {}

NotificationHub::~NotificationHub() { Stop(); }

void NotificationHub::Add(std::shared_ptr<IClientSession> session) {
  if (!session) return;
  const zam::proglibs::ipc2::ConnectionHandler* connection = ConnectionOf(session);
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_) return;
  std::size_t sameConnection = 0;
  for (const auto& delivery : deliveries_) {
    if (delivery->Session() == session) return;
    if (ConnectionOf(delivery->Session()) == connection) ++sameConnection;
  }
  if (deliveries_.size() >= mostSessions_) {
    throw std::length_error("the server already has " + std::to_string(mostSessions_) +
                            " client sessions, the most it takes");
  }
  if (sameConnection >= mostPerConnection_) {
    throw std::length_error("this connection already has " + std::to_string(mostPerConnection_) +
                            " client sessions, the most one connection may have");
  }
  deliveries_.push_back(std::make_shared<SessionDelivery>(std::move(session), queueLimit_));
}

void NotificationHub::Remove(const std::shared_ptr<IClientSession>& session) {
  std::shared_ptr<SessionDelivery> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = std::find_if(deliveries_.begin(), deliveries_.end(),
                              [&](const auto& delivery) { return delivery->Session() == session; });
    if (found == deliveries_.end()) return;
    removed = *found;
    deliveries_.erase(found);
  }
  removed->Stop(kStopGrace);
}

NotificationHub::Deliveries NotificationHub::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  return deliveries_;
}

void NotificationHub::Publish(const SessionDelivery::Notification& notification) {
  Deliveries gone;
  for (const auto& delivery : Snapshot()) {
    if (!delivery->Enqueue(notification)) gone.push_back(delivery);
  }
  Drop(gone);
}

std::size_t NotificationHub::Count() {
  Deliveries gone;
  for (const auto& delivery : Snapshot()) {
    if (!delivery->GoneReason().empty()) gone.push_back(delivery);
  }
  Drop(gone);
  std::lock_guard<std::mutex> guard(lock_);
  return deliveries_.size();
}

void NotificationHub::Drop(const Deliveries& gone) {
  if (gone.empty()) return;
  // Two callers may find the same session gone; the one that takes it out reports it.
  Deliveries dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& delivery : gone) {
      auto found = std::find(deliveries_.begin(), deliveries_.end(), delivery);
      if (found == deliveries_.end()) continue;
      deliveries_.erase(found);
      dropped.push_back(delivery);
    }
  }
  for (const auto& delivery : dropped) {
    log_->Event("dropped a client session: " + delivery->GoneReason());
    // No grace: a stuck call must not hold up the caller that found it gone.
    delivery->Stop(std::chrono::milliseconds(0));
  }
}

void NotificationHub::Stop() {
  Deliveries all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    all.swap(deliveries_);
  }
  // One grace for all, not one each: many stuck clients must not stretch the shutdown.
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (const auto& delivery : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    delivery->Stop(std::max(left, std::chrono::milliseconds(0)));
  }
}

}  // namespace accounti_server
