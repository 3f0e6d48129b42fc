#include "LaneTable.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "Hello.h"
#include "SocketConnection.h"

namespace zam::proglibs::ipc2 {

namespace {

std::string RandomKey() {
  std::string key(Hello::kKeySize, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::getrandom(&key[got], key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for a connection key");
    got += static_cast<std::size_t>(n);
  }
  return key;
}

}  // namespace

std::string LaneTable::Add(const std::shared_ptr<SocketConnection>& connection, uid_t uid, pid_t pid,
                           const std::string& subject) {
  std::string key = RandomKey();
  std::lock_guard<std::mutex> guard(lock_);
  // Connections that ended leave their keys; they go as new ones come, in a sweep each time
  // the table has doubled since the last, so that a connect costs no walk of every other.
  if (entries_.size() >= 2 * sweptSize_ + 64) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      entry = entry->second.connection.expired() ? entries_.erase(entry) : std::next(entry);
    }
    sweptSize_ = entries_.size();
  }
  entries_[key] = Entry{connection, uid, pid, subject};
  return key;
}

std::shared_ptr<SocketConnection> LaneTable::Find(const std::string& key, uid_t uid, pid_t pid,
                                                  std::string& refusal, const std::string& subject) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(key);
  std::shared_ptr<SocketConnection> connection;
  if (found != entries_.end()) connection = found->second.connection.lock();
  if (!connection || !connection->IsConnected()) {
    refusal = "it asks to join a connection that is not open here";
    return nullptr;
  }
  if (found->second.uid != uid || found->second.pid != pid || found->second.subject != subject) {
    refusal = "it asks to join a connection of another process";
    return nullptr;
  }
  return connection;
}

}  // namespace zam::proglibs::ipc2
