#include "NotificationHub.h"

#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace accounti_server {

using zam::iface::accounti::IClientSession;

namespace {

const void* ConnectionOf(const std::shared_ptr<IClientSession>& session) {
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
  Reap();
  const void* connection = ConnectionOf(session);
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_) return;
  std::size_t sameConnection = 0;
  for (const auto& delivery : deliveries_) {
    // A gone session may have let go of its object, whose address may be taken again since.
    if (delivery->Session() == session.get() && delivery->GoneReason().empty()) return;
    if (connection != nullptr && delivery->Connection() == connection) ++sameConnection;
  }
  for (const auto& delivery : retiring_) {
    if (connection != nullptr && delivery->Connection() == connection) ++sameConnection;
  }
  if (deliveries_.size() + retiring_.size() >= mostSessions_) {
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
    auto found = std::find_if(deliveries_.begin(), deliveries_.end(), [&](const auto& delivery) {
      return delivery->Session() == session.get() && delivery->GoneReason().empty();
    });
    if (found == deliveries_.end()) return;
    removed = *found;
    deliveries_.erase(found);
  }
  removed->Retire();
  // Its place is free once its thread has ended; a call under way may keep it a little longer.
  if (removed->WaitFinished(kStopGrace)) return;
  std::lock_guard<std::mutex> guard(lock_);
  retiring_.push_back(std::move(removed));
}

void NotificationHub::Publish(const SessionDelivery::Notification& notification) {
  Deliveries all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all = deliveries_;
  }
  bool gone = false;
  for (const auto& delivery : all) gone = !delivery->Enqueue(notification) || gone;
  if (gone) Reap();
}

std::size_t NotificationHub::Count() {
  Reap();
  std::lock_guard<std::mutex> guard(lock_);
  return deliveries_.size();
}

void NotificationHub::Reap() {
  Deliveries dropped;
  Deliveries ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
      if ((*it)->GoneReason().empty()) {
        ++it;
        continue;
      }
      dropped.push_back(*it);
      retiring_.push_back(*it);
      it = deliveries_.erase(it);
    }
    for (auto it = retiring_.begin(); it != retiring_.end();) {
      if (!(*it)->WaitFinished(std::chrono::milliseconds(0))) {
        ++it;
        continue;
      }
      ended.push_back(*it);
      it = retiring_.erase(it);
    }
  }
  for (const auto& delivery : dropped) {
    log_->Event("dropped a client session: " + delivery->GoneReason());
    delivery->Retire();
  }
  // Their threads have ended: joined here, outside the lock, at once.
  ended.clear();
}

void NotificationHub::Stop() {
  Deliveries all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    all.swap(deliveries_);
    all.insert(all.end(), retiring_.begin(), retiring_.end());
    retiring_.clear();
  }
  for (const auto& delivery : all) delivery->Retire();
  // One grace for all, not one each: many stuck clients must not stretch the shutdown.
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (const auto& delivery : all) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!delivery->WaitFinished(std::max(left, std::chrono::milliseconds(0)))) delivery->Abort();
  }
  // Each ends now (a remote call returns once its connection is closed); a session of this
  // process still in a call is left to finish on its own.
  all.clear();
}

}  // namespace accounti_server
