#ifndef IPC2_SRC_RUNTIMEDIRECTORY_H
#define IPC2_SRC_RUNTIMEDIRECTORY_H

#include <string>

namespace zam::proglibs::ipc2 {

class TransportSettings;

// RuntimeDirectory: the folder that holds the servers' sockets, one per registration name.
// It must belong to the user of this process and give no rights to anyone else: whoever could
// write there could put a socket of their own in a server's place, and clients would talk to
// it. Both ends therefore check it, the server before it listens and a client before it
// connects through it.
class RuntimeDirectory {
 public:
  // IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<user id>.
  static RuntimeDirectory Of(const TransportSettings& settings);

  explicit RuntimeDirectory(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Creates the folder (mode 0700) when it is missing, then checks it.
  bool Prepare(std::string& problem) const;
  // False with a problem for a folder that is unsafe; false with an empty problem for one that
  // does not exist.
  bool Check(std::string& problem) const;
  // The socket of a registration name; false with a problem for a name that cannot be a file
  // name here or makes the path too long for a socket address.
  bool SocketPath(const std::string& name, std::string& path, std::string& problem) const;
  // The file whose lock a listening server holds for name, for as long as it listens: the
  // kernel drops the lock when the server dies, however it dies, so a socket without a locked
  // name is stale. Only valid for a name that SocketPath accepts.
  std::string LockPath(const std::string& name) const { return path_ + "/." + name + ".lock"; }

 private:
  std::string path_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_RUNTIMEDIRECTORY_H
