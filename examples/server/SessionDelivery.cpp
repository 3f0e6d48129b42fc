/*
 * Feeds one client session from a queue by way of a dedicated thread. Enqueue puts notifications
 * into the shared State, and Deliver takes them out one at a time and calls the session with no
 * lock held. A reason in gone, or the stopping flag set by Retire, ends the loop. One condition
 * variable serves both the thread's wait for work and WaitFinished's wait for the thread, so
 * changes are announced with notify_all. The object and its thread each hold the State, which lets
 * a detached thread outlive the object.
 */
#include "SessionDelivery.h"

#include <ipc2/CloseListener.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace accounti_server {

using zam::iface::accounti::IClientSession;
namespace ipc2 = zam::proglibs::ipc2;

namespace {

// The connection a session is reached over; none for a session of this process.
std::shared_ptr<ipc2::ConnectionHandler> ConnectionOf(const std::shared_ptr<IClientSession>& session) {
  auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(session);
  return proxy ? proxy->GetConnectionHandler() : nullptr;
}

constexpr char kConnectionLost[] = "its connection is lost";

}  // namespace

// Told by the runtime when the session's connection ends, so that the thread ends and lets the
// session go then, not at the next notification.
struct SessionDelivery::State : ipc2::CloseListener {
  State(std::shared_ptr<IClientSession> target, std::size_t queueLimit)
      : session(std::move(target)), limit(queueLimit) {}

  void ConnectionClosed() override {
    std::lock_guard<std::mutex> guard(lock);
    // The first reason stays: a close that follows a failed call does not replace it.
    if (gone.empty()) gone = kConnectionLost;
    changed.notify_all();
  }

  std::shared_ptr<IClientSession> session;  // the thread's, until it ends
  const std::size_t limit;
  // Weak, so that this state does not keep the connection alive once the session is let go.
  std::weak_ptr<ipc2::ConnectionHandler> connection;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Notification> queue;
  // Doubles as the flag: non-empty means gone, and it is never cleared.
  std::string gone;
  bool stopping = false;
  bool finished = false;
};

SessionDelivery::SessionDelivery(std::shared_ptr<IClientSession> session, std::size_t queueLimit)
    : session_(session.get()), connection_(nullptr) {
  std::shared_ptr<ipc2::ConnectionHandler> connection = ConnectionOf(session);
  connection_ = connection.get();
  // A limit of 0 becomes 1, as with 0 every notification would find the queue full.
  state_ = std::make_shared<State>(std::move(session), queueLimit == 0 ? 1 : queueLimit);
  state_->connection = connection;
  worker_ = std::thread(&SessionDelivery::Deliver, state_);
  if (connection) connection->AddCloseListener(state_);
}

SessionDelivery::~SessionDelivery() {
  Retire();
  if (!worker_.joinable()) return;
  // True when a notification running on the thread destroys the object; joining there would be a
  // thread waiting for itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // the thread ends right after what it is doing now
    return;
  }
  // The zero wait only looks whether the thread is done. Otherwise Abort closes a remote
  // connection so that the join can end; for a local session it returns false and the thread is
  // detached, living on with its own hold on the State.
  if (WaitFinished(std::chrono::milliseconds(0)) || Abort()) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

bool SessionDelivery::Enqueue(Notification notification) {
  // Asked before the lock is taken, so the runtime is not called under it. Being declared before
  // the guard, this hold is also released after the unlock.
  std::shared_ptr<ipc2::ConnectionHandler> connection = state_->connection.lock();
  // For a local session connection_ is null and the empty weak pointer is normal, not a loss.
  bool lost = connection_ != nullptr && (!connection || !connection->IsConnected());
  std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->gone.empty() || state_->stopping) return false;
  if (lost) {
    state_->gone = kConnectionLost;
    state_->changed.notify_all();
    return false;
  }
  // With a limit of 3, a fourth waiting notification ends the session. The one being delivered has
  // left the queue and does not count.
  if (state_->queue.size() >= state_->limit) {
    state_->gone = "it fell " + std::to_string(state_->queue.size()) + " notifications behind";
    state_->changed.notify_all();
    return false;
  }
  state_->queue.push_back(std::move(notification));
  state_->changed.notify_all();
  return true;
}

std::string SessionDelivery::GoneReason() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->gone;
}

void SessionDelivery::Retire() {
  // Declared before the guard, so that whatever the dropped notifications captured is destroyed
  // after the unlock.
  std::deque<Notification> dropped;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->changed.notify_all();
}

bool SessionDelivery::WaitFinished(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> guard(state_->lock);
  if (worker_.get_id() == std::this_thread::get_id()) return false;
  return state_->changed.wait_for(guard, grace, [this] { return state_->finished; });
}

bool SessionDelivery::Abort() {
  std::shared_ptr<ipc2::ConnectionHandler> connection = state_->connection.lock();
  if (connection_ == nullptr) return false;
  // A connection already gone has returned every call under way.
  if (connection) connection->Close();
  return true;
}

void SessionDelivery::Deliver(const std::shared_ptr<State>& state) {
  for (;;) {
    Notification next;
    {
      std::unique_lock<std::mutex> guard(state->lock);
      state->changed.wait(guard, [&] { return state->stopping || !state->gone.empty() || !state->queue.empty(); });
      // Ending goes before waiting work: what is still queued is dropped below.
      if (state->stopping || !state->gone.empty()) break;
      next = std::move(state->queue.front());
      state->queue.pop_front();
    }
    std::string failure;
    try {
      next(*state->session);
    } catch (const std::exception& error) {
      failure = std::string("its call failed: ") + error.what();
    } catch (...) {
      failure = "its call failed";
    }
    std::shared_ptr<ipc2::ConnectionHandler> connection = state->connection.lock();
    // A call that returned normally still counts as failed when the connection is down afterwards.
    if (failure.empty() && connection && !connection->IsConnected()) failure = kConnectionLost;
    connection.reset();
    if (!failure.empty()) {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->gone.empty()) state->gone = failure;
      break;
    }
  }
  // The session goes now, outside every lock: for a remote one, its release and the last hold on
  // its connection.
  std::deque<Notification> dropped;
  std::shared_ptr<IClientSession> session;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    dropped.swap(state->queue);
    session.swap(state->session);
  }
  session.reset();
  dropped.clear();
  // Set last, so that a true from WaitFinished means the session has been released as well.
  std::lock_guard<std::mutex> guard(state->lock);
  state->finished = true;
  state->changed.notify_all();
}

}  // namespace accounti_server
