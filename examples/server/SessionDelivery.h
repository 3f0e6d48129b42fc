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
// Gone: a session whose call threw, whose connection ended (the runtime says so at once), or
// whose queue is full, is gone for good; Enqueue then refuses and GoneReason says why.
// Lifetime: the thread holds the session only while it runs: once it has finished (gone, or
// retired) the session, and with it a remote client's connection, is let go at once. The
// object itself only stands for the thread until it is joined, so that every thread a client
// causes is counted by the hub until it has ended.
// Threads: any thread may queue, look, retire or wait at once. No lock is held during a call.
class SessionDelivery {
 public:
  using Notification = std::function<void(zam::iface::accounti::IClientSession&)>;

  // Throws std::system_error when no thread can be started.
  SessionDelivery(std::shared_ptr<zam::iface::accounti::IClientSession> session, std::size_t queueLimit);
  // Retires; waits for the thread, after closing a remote session's connection if it is still in
  // a call; a call into this process that never returns is left to finish on its own.
  ~SessionDelivery();
  SessionDelivery(const SessionDelivery&) = delete;
  SessionDelivery& operator=(const SessionDelivery&) = delete;

  // Which session and which connection (none for a session of this process) this is; for
  // comparison only, as the session may be gone.
  const void* Session() const { return session_; }
  const void* Connection() const { return connection_; }

  // False when the session is gone, or went now because its queue is full or its connection
  // is lost; the notification is then dropped.
  bool Enqueue(Notification notification);
  // Empty while the session is not gone.
  std::string GoneReason() const;

  // Ends delivery: queued notifications are dropped and the thread ends after the call in
  // progress, if any. Never waits.
  void Retire();
  // Waits up to grace for the thread to end; true once it has (also on the thread itself, which
  // cannot wait for itself: false there).
  bool WaitFinished(std::chrono::milliseconds grace);
  // Closes a remote session's connection, so that a call in progress returns at once; false
  // for a session of this process.
  bool Abort();

 private:
  struct State;
  static void Deliver(const std::shared_ptr<State>& state);

  const void* session_;
  const void* connection_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SESSIONDELIVERY_H
