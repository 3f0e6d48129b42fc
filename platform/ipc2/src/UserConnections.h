#ifndef IPC2_SRC_USERCONNECTIONS_H
#define IPC2_SRC_USERCONNECTIONS_H

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace zam::proglibs::ipc2 {

// UserConnections: how many connections each user has open to one server, against the quota
// IPC2_CONNECTIONS_PER_USER. A user who opens connections without end would otherwise take every
// descriptor and thread of the server from everyone else.
// Threads: any. Slots may outlive the listener: each keeps the table alive.
class UserConnections : public std::enable_shared_from_this<UserConnections> {
 public:
  // One admitted connection; giving it up (destroying it) frees the user's place.
  class Slot {
   public:
    Slot(std::shared_ptr<UserConnections> table, uid_t uid) : table_(std::move(table)), uid_(uid) {}
    ~Slot() { table_->Release(uid_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    const std::shared_ptr<UserConnections> table_;
    const uid_t uid_;
  };

  explicit UserConnections(unsigned int limit) : limit_(limit) {}

  // A slot for one more connection of uid, or empty when uid has the most it may have; then
  // firstRefusal tells whether this is the first refusal since the user was last below it.
  std::unique_ptr<Slot> Admit(uid_t uid, bool& firstRefusal);
  unsigned int Limit() const { return limit_; }

 private:
  struct User {
    unsigned int live = 0;
    bool refused = false;
  };

  void Release(uid_t uid);

  const unsigned int limit_;
  std::mutex lock_;
  std::unordered_map<uid_t, User> users_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_USERCONNECTIONS_H
