/*
 * Counts live connections per user and place under one lock: Admit takes a place and hands it out
 * as a Slot, whose destruction returns it through Release.
 */
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

std::unique_ptr<UserConnections::Slot> UserConnections::Admit(uid_t uid, Place place, bool& firstRefusal) {
  firstRefusal = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Count& count = users_[uid].places[static_cast<int>(place)];
    if (count.live >= Limit(place)) {
      // At a limit of 2, the third Admit sets this true and a fourth false, until Release drops
      // live below 2.
      firstRefusal = !count.refused;
      count.refused = true;
      return nullptr;
    }
    ++count.live;
  }
  return std::make_unique<Slot>(shared_from_this(), uid, place);
}

void UserConnections::Release(uid_t uid, Place place) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  Count& count = it->second.places[static_cast<int>(place)];
  if (count.live > 0) --count.live;
  if (count.live < Limit(place)) count.refused = false;
  // Must come last: count refers into the entry erased here.
  if (it->second.Empty()) users_.erase(it);
}

}  // namespace zam::proglibs::ipc2
