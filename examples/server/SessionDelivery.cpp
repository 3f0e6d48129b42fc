#include "SessionDelivery.h"

#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace accounti_server {

using zam::iface::accounti::IClientSession;

namespace {

// A call without result on a lost connection returns quietly, so a lost client shows only in
// its connection. A session that is no proxy lives in this process and cannot be lost.
bool ConnectionLost(const std::shared_ptr<IClientSession>& session) {
  auto proxy = std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(session);
  if (!proxy) return false;
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection = proxy->GetConnectionHandler();
  return !connection || !connection->IsConnected();
}

}  // namespace

struct SessionDelivery::State {
  State(std::shared_ptr<IClientSession> target, std::size_t queueLimit)
      : session(std::move(target)), limit(queueLimit) {}

  const std::shared_ptr<IClientSession> session;
  const std::size_t limit;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Notification> queue;
  std::string gone;
  bool stopping = false;
  bool finished = false;
};

SessionDelivery::SessionDelivery(std::shared_ptr<IClientSession> session, std::size_t queueLimit)
    : session_(session), state_(std::make_shared<State>(std::move(session), queueLimit == 0 ? 1 : queueLimit)) {
  worker_ = std::thread(&SessionDelivery::Deliver, state_);
}

SessionDelivery::~SessionDelivery() { Stop(std::chrono::milliseconds(0)); }

bool SessionDelivery::Enqueue(Notification notification) {
  bool lost = ConnectionLost(state_->session);
  std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->gone.empty() || state_->stopping) return false;
  if (lost) {
    state_->gone = "its connection is lost";
    return false;
  }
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

void SessionDelivery::Stop(std::chrono::milliseconds grace) {
  // A session may end its own delivery from inside a notification: its thread cannot wait for,
  // or join, itself.
  const bool onWorker = worker_.get_id() == std::this_thread::get_id();
  if (onWorker) grace = std::chrono::milliseconds(0);
  bool finished = false;
  std::deque<Notification> dropped;
  {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->changed.notify_all();
    finished = state_->changed.wait_for(guard, grace, [this] { return state_->finished; });
  }
  if (!worker_.joinable()) return;
  if (finished && !onWorker) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

void SessionDelivery::Deliver(const std::shared_ptr<State>& state) {
  for (;;) {
    Notification next;
    {
      std::unique_lock<std::mutex> guard(state->lock);
      state->changed.wait(guard, [&] { return state->stopping || !state->gone.empty() || !state->queue.empty(); });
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
    if (failure.empty() && ConnectionLost(state->session)) failure = "its connection is lost";
    if (!failure.empty()) {
      std::deque<Notification> dropped;
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->gone.empty()) state->gone = failure;
      dropped.swap(state->queue);
      break;
    }
  }
  std::lock_guard<std::mutex> guard(state->lock);
  state->finished = true;
  state->changed.notify_all();
}

}  // namespace accounti_server
