/*
 * Keeps the state that the stubs and sessions of one process share, and lets threads wait for each
 * other through it. One mutex guards the counters, flags, sessions and reports, and one condition
 * variable serves every kind of wait, so each change wakes all waiters and each checks its own
 * condition again.
 */
#include "PeerState.h"

#include "BlockingSession.h"

namespace transport_test {

void PeerState::Event(const std::string& name) {
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++events_[name];
    // Copied under the lock but called after it is released, so that the callback may use this
    // object without deadlock.
    tell = onEvent;
  }
  changed_.notify_all();
  if (tell) tell(name);
}

bool PeerState::WaitForEvent(const std::string& name, int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return events_[name] >= count; });
}

int PeerState::Events(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  return events_[name];
}

bool PeerState::Block(std::chrono::milliseconds timeout) {
  // Comes before the lock is taken, because Event locks the same non-recursive mutex. A Release
  // that slips in between is not lost: released_ stays true, and later calls return at once too.
  Event("block");
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return released_; });
}

void PeerState::Release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
  }
  changed_.notify_all();
}

bool PeerState::Rendezvous(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // The round tells this meeting from the next. With n = 2 the first caller notes round 0 and
  // waits; the second resets inside_ to 0, raises met_ to 1 and wakes it.
  int round = met_;
  if (++inside_ == n) {
    inside_ = 0;
    ++met_;
    changed_.notify_all();
    return true;
  }
  bool met = changed_.wait_for(guard, timeout, [&] { return met_ != round; });
  // A caller that gives up takes itself out, or the next round would count it.
  if (!met) --inside_;
  return met;
}

std::shared_ptr<zam::iface::accounti::IServerSession> PeerState::Session(int index) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only a weak reference is kept, so a session lives as long as its users hold it and is made
  // anew after that.
  std::shared_ptr<zam::iface::accounti::IServerSession> session = sessions_[index].lock();
  if (!session) {
    auto made = std::make_shared<BlockingSession>(*this);
    made->accountId = "session " + std::to_string(index);
    session = made;
    sessions_[index] = session;
  }
  return session;
}

int PeerState::LiveSessions() {
  std::lock_guard<std::mutex> guard(lock_);
  int live = 0;
  for (const auto& entry : sessions_) live += entry.second.expired() ? 0 : 1;
  return live;
}

void PeerState::AddReport(const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  reports_.push_back(message);
}

std::string PeerState::Reports() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text;
  for (const std::string& report : reports_) text += report + "\n";
  return text;
}

}  // namespace transport_test
