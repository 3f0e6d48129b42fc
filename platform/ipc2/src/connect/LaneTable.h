#ifndef IPC2_SRC_LANETABLE_H
#define IPC2_SRC_LANETABLE_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zam::proglibs::ipc2 {

class SocketConnection;

// LaneTable: the open connections of one server by the key of their hello, so that a further
// socket of the same client can join its connection. A key is a secret of the connection, and
// besides only the process that opened the connection (the same user and process id, from the
// socket's credentials) may join it; a TLS client's, only a socket that proved the same
// certificate subject.
// Threads: any.
class LaneTable {
 public:
  // A fresh random key for connection, opened by the process pid of user uid (or by the TLS
  // client of subject).
  std::string Add(const std::shared_ptr<SocketConnection>& connection, uid_t uid, pid_t pid,
                  const std::string& subject = "");
  // The connection of key that uid's process pid (of subject) may join; else empty, and why in
  // refusal.
  std::shared_ptr<SocketConnection> Find(const std::string& key, uid_t uid, pid_t pid, std::string& refusal,
                                         const std::string& subject = "");

 private:
  struct Entry {
    std::weak_ptr<SocketConnection> connection;
    uid_t uid;
    pid_t pid;
    std::string subject;
  };

  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::size_t sweptSize_ = 0;  // entries left by the last sweep of ended connections
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_LANETABLE_H
