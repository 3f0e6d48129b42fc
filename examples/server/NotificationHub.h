#ifndef ACCOUNTI_EXAMPLES_NOTIFICATIONHUB_H
#define ACCOUNTI_EXAMPLES_NOTIFICATIONHUB_H

#include <accounti/IClientSession.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "CallLog.h"
#include "SessionDelivery.h"

namespace accounti_server {

// NotificationHub: the client sessions that asked for notifications, and the fan-out of each
// change to all of them. Each session has its own SessionDelivery, so Publish never waits for
// a client; a session that is gone (SessionDelivery says when; a remote session's end of
// connection at once) is dropped at the next Publish, Add or Count, with a line in the log.
// Each session costs a thread, so the sessions are bounded: in all, and per connection, so that
// one client cannot take every place (a client that hands over sessions without end would
// otherwise make the server start threads until it fails). A session counts until its thread has
// ended, also after it was dropped or removed while a call to it was still under way.
// Threads: any number at once. The lock covers the lists alone: no client is called, and no
// delivery is waited for, while it is held.
class NotificationHub {
 public:
  static constexpr std::size_t kDefaultQueueLimit = 1024;
  static constexpr std::size_t kMostSessions = 4096;
  static constexpr std::size_t kMostSessionsPerConnection = 64;
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  explicit NotificationHub(std::shared_ptr<CallLog> log, std::size_t queueLimit = kDefaultQueueLimit,
                           std::size_t mostSessions = kMostSessions,
                           std::size_t mostPerConnection = kMostSessionsPerConnection);
  ~NotificationHub();

  // A session already added, or an empty one, is not added again. Throws std::length_error
  // when the server, or the session's connection, has the most sessions it may have, and
  // std::system_error when no thread can be started for it.
  void Add(std::shared_ptr<zam::iface::accounti::IClientSession> session);
  // Waits up to kStopGrace for a call under way to the session to end.
  void Remove(const std::shared_ptr<zam::iface::accounti::IClientSession>& session);
  // Queues notification for every session. Does nothing after Stop.
  void Publish(const SessionDelivery::Notification& notification);
  // The sessions that are not gone.
  std::size_t Count();
  // Ends every delivery and takes no more sessions, within kStopGrace: the connections of
  // remote sessions still in a call after it are closed, so that whatever a client does, the
  // hub has stopped soon after.
  void Stop();

 private:
  using Deliveries = std::vector<std::shared_ptr<SessionDelivery>>;
  // Drops the sessions that are gone, and joins the threads that have ended.
  void Reap();

  std::shared_ptr<CallLog> log_;
  const std::size_t queueLimit_;
  const std::size_t mostSessions_;
  const std::size_t mostPerConnection_;
  std::mutex lock_;
  Deliveries deliveries_;  // the sessions notified
  Deliveries retiring_;    // dropped or removed, their threads not yet ended
  bool stopped_ = false;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_NOTIFICATIONHUB_H
