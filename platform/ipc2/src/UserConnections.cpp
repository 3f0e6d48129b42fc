#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

std::unique_ptr<UserConnections::Slot> UserConnections::Admit(uid_t uid, bool& firstRefusal) {
  firstRefusal = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    User& user = users_[uid];
    if (user.live >= limit_) {
      firstRefusal = !user.refused;
      user.refused = true;
      return nullptr;
    }
    ++user.live;
  }
  return std::make_unique<Slot>(shared_from_this(), uid);
}

void UserConnections::Release(uid_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  if (it->second.live > 0) --it->second.live;
  if (it->second.live < limit_) it->second.refused = false;
  if (it->second.live == 0) users_.erase(it);
}

}  // namespace zam::proglibs::ipc2
