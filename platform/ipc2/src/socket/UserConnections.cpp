/*
 * Counts each user's live sockets per place under one lock: Admit takes a place and hands out a
 * Slot, whose destructor gives it back through Release.
 */
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

std::unique_ptr<UserConnections::Slot> UserConnections::Admit(const std::string& user, Place place,
                                                              bool& firstRefusal) {
  firstRefusal = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Count& count = users_[user].places[static_cast<int>(place)];
    if (count.live >= Limit(place)) {
      firstRefusal = !count.refused;
      count.refused = true;
      return nullptr;
    }
    ++count.live;
  }
  return std::make_unique<Slot>(shared_from_this(), user, place);
}

void UserConnections::Release(const std::string& user, Place place) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = users_.find(user);
  if (it == users_.end()) return;
  Count& count = it->second.places[static_cast<int>(place)];
  if (count.live > 0) --count.live;
  // Falling below the bound rearms firstRefusal: with a limit of 2, a release from 2 to 1 lets the
  // next refusal report itself again.
  if (count.live < Limit(place)) count.refused = false;
  if (it->second.Empty()) users_.erase(it);
}

}  // namespace zam::proglibs::ipc2
