#ifndef ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H
#define ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H

#include <functional>
#include <memory>
#include <string>

#include "FileDescriptor.h"

namespace accounti_server {

// ConfinedDirectory: a directory held open by descriptor, and the files below it reached only
// through that descriptor, so that names that come from clients cannot leave it.
// A name is relative, made of components that are not empty, "." or ".."; every component is
// opened with O_NOFOLLOW, so a symbolic link anywhere on the way is refused (also one that
// points back inside: telling those apart would need the string checks that races defeat).
// Only regular files with a single hard link are opened: a device or a FIFO could block or act
// on opening, and a second link could be a way to a file outside.
// Threads: any number at once; the object only reads its descriptor.
class ConfinedDirectory {
 public:
  enum class Access { Read, Write, Append };
  // Removes the entry name of the directory given by descriptor; returns 0 or -1 with errno,
  // as unlinkat does. Tests put a failing one in its place.
  using Unlinker = std::function<int(int directoryFd, const char* name)>;

  // Opens path, creating it and its missing parents with mode 0700. Throws std::system_error
  // naming the path when that fails.
  static std::shared_ptr<ConfinedDirectory> Open(const std::string& path);

  // The absolute path, symbolic links resolved, as it was at Open.
  const std::string& Path() const { return path_; }

  static bool IsConfinedName(const std::string& name);

  // The file name below the directory, opened for access; Write and Append create a missing
  // file with mode 0600 and never truncate. An invalid descriptor, with errno set, for a name
  // that IsConfinedName refuses, a symbolic link on the way, anything but a regular file with
  // one link, and every failure of the system.
  FileDescriptor OpenRegularFile(const std::string& name, Access access) const;

  // Removes the regular files directly in the directory and nothing else: subdirectories
  // (and what is in them), symbolic links (and their targets) and other entries stay. True
  // when every regular file went; a failure does not stop the others from being removed.
  bool RemoveRegularFiles(const Unlinker& unlinker = Unlinker()) const;

 private:
  ConfinedDirectory(FileDescriptor fd, std::string path);

  FileDescriptor fd_;
  std::string path_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H
