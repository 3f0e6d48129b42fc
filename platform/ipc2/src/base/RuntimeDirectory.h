#ifndef IPC2_SRC_RUNTIMEDIRECTORY_H
#define IPC2_SRC_RUNTIMEDIRECTORY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace zam::proglibs::ipc2 {

class TransportSettings;

// RuntimeDirectory: the folder that holds the servers' sockets, one per registration name.
// Whoever could write there could put a socket of their own in a server's place, and clients
// would talk to it. Both ends therefore check it, the server before it listens and a client
// before it connects through it.
//
// The server's folder belongs to its user. Without an allowed group nobody else has any right
// on it (0700); with one, that group may enter it and nothing more (0710, the folder's group
// being the allowed group), so that its members reach the sockets (0660, same group).
//
// A client accepts a folder that nobody but its owner may write to, owned by its own user, or,
// for a folder named by IPC2_RUNTIME_DIR, by root or by the owner of the server's socket in it:
// only that owner (or root) can then have put the socket there. The default folders are per
// user, and another user's folder is never taken for one's own.
class RuntimeDirectory {
 public:
  // IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<user id>.
  static RuntimeDirectory Of(const TransportSettings& settings);

  // named: the folder was chosen by IPC2_RUNTIME_DIR, and may be shared with other users.
  explicit RuntimeDirectory(std::string path, bool named = false) : path_(std::move(path)), named_(named) {}

  const std::string& Path() const { return path_; }
  // The server's side: creates the folder (mode 0700) when it is missing; with group, gives a
  // folder of this user to that group with mode 0710. Then checks it (CheckForServer).
  bool Prepare(std::optional<gid_t> group, std::string& problem) const;
  // False with a problem for a folder that the server may not listen in; false with an empty
  // problem for one that does not exist.
  bool CheckForServer(std::optional<gid_t> group, std::string& problem) const;
  // The client's side, before it connects to socketPath in this folder: false with a problem for
  // an unsafe folder, false with an empty problem for one that does not exist.
  bool CheckForClient(const std::string& socketPath, std::string& problem) const;
  // The socket of a registration name; false with a problem for a name that cannot be a file
  // name here or makes the path too long for a socket address.
  bool SocketPath(const std::string& name, std::string& path, std::string& problem) const;
  // The file whose lock a listening server holds for name, for as long as it listens: the
  // kernel drops the lock when the server dies, however it dies, so a socket without a locked
  // name is stale. Only valid for a name that SocketPath accepts.
  std::string LockPath(const std::string& name) const { return path_ + "/." + name + ".lock"; }
  // The socket of the call monitor of the server listening under name (CallMonitorEndpoint),
  // hidden as the lock is, so that it can never be taken for a registration's socket.
  std::string MonitorPath(const std::string& name) const { return path_ + "/." + name + ".monitor"; }

 private:
  // lstat of the folder itself; false with a problem unless it is a folder (a symbolic link in
  // its place could point anywhere), with an empty one when it does not exist.
  bool Examine(struct stat& status, std::string& problem) const;

  std::string path_;
  bool named_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_RUNTIMEDIRECTORY_H
