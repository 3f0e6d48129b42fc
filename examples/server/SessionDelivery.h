#ifndef ACCOUNTI_EXAMPLES_SESSIONDELIVERY_H
#define ACCOUNTI_EXAMPLES_SESSIONDELIVERY_H

#include <accounti/IClientSession.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace accounti_server {

// SessionDelivery: the way to one client session: a queue and a thread of its own that makes
// the calls, so that a slow or stuck client holds up nobody but itself. Notifications reach
// the session in the order they were queued.
// Gone: a session whose call threw, whose connection is lost after a call or before a queue,
// or whose queue is full, is gone for good; Enqueue then refuses and GoneReason says why.
// Threads: any thread may queue, look or stop at once. No lock is held during a call.
// Lifetime: the thread keeps what it needs; after a Stop whose grace ran out, a call still in
// progress finishes on its own and then lets go of the session.
class SessionDelivery {
 public:
  using Notification = std::function<void(zam::iface::accounti::IClientSession&)>;

  SessionDelivery(std::shared_ptr<zam::iface::accounti::IClientSession> session, std::size_t queueLimit);
  ~SessionDelivery();  // Stop with no grace
  SessionDelivery(const SessionDelivery&) = delete;
  SessionDelivery& operator=(const SessionDelivery&) = delete;

  const std::shared_ptr<zam::iface::accounti::IClientSession>& Session() const { return session_; }

  // False when the session is gone, or went now because its queue is full or its connection
  // is lost; the notification is then dropped.
  bool Enqueue(Notification notification);
  // Empty while the session is not gone.
  std::string GoneReason() const;

  // Ends delivery: queued notifications are dropped, a call in progress is waited for up to
  // grace. Later calls do nothing.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  static void Deliver(const std::shared_ptr<State>& state);

  std::shared_ptr<zam::iface::accounti::IClientSession> session_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SESSIONDELIVERY_H
