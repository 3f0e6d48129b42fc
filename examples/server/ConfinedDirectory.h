#ifndef ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H
#define ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // Append also reads (pread), so that an appender can see how the file ends.
  enum class Access { Read, Write, Append };
  // Removes the entry name of the directory given by descriptor; returns 0 or -1 with errno,
  // as unlinkat does. Tests put a failing one in its place.
  using Unlinker = std::function<int(int directoryFd, const char* name)>;
  // Says whether the entry name is one to remove.
  using NameFilter = std::function<bool(const std::string& name)>;
  // A directory as the system knows it, whatever the path it was reached by.
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity& other) const { return device == other.device && inode == other.inode; }
  };
  // Directories that a name may not lead into (the directory itself included when it is one).
  using Avoided = std::vector<Identity>;

  // Opens path, creating it and its missing parents with mode 0700. Throws std::system_error
  // naming the path when that fails.
  static std::shared_ptr<ConfinedDirectory> Open(const std::string& path);

  // The absolute path, symbolic links resolved, as it was at Open.
  const std::string& Path() const { return path_; }
  Identity Id() const { return id_; }

  static bool IsConfinedName(const std::string& name);

  // The file name below the directory, opened for access; Write and Append create a missing
  // file with mode 0600 and never truncate. An invalid descriptor, with errno set, for a name
  // that IsConfinedName refuses, a symbolic link on the way, a directory on the way that is
  // one of avoided (EACCES), anything but a regular file with one link, and every failure of
  // the system.
  FileDescriptor OpenRegularFile(const std::string& name, Access access, const Avoided& avoided = Avoided()) const;

  // Puts content in the file name, whole or not at all, even across a crash: it is written to a
  // new file temporaryPrefix + random letters beside it (mode 0600), synced, renamed over name
  // and the directory synced, so that name always holds its old content or the new one. The
  // names OpenRegularFile refuses are refused here too, and so is a name that is there but is
  // no regular file with one link (a link inside would be replaced, not followed, but a
  // refusal says more). False, with errno set, when it failed: name then holds its old content
  // (or the new one, when only the sync after the rename failed).
  bool ReplaceRegularFile(const std::string& name, const std::string& content, const std::string& temporaryPrefix,
                          const Avoided& avoided = Avoided()) const;

  // Removes the regular files directly in the directory whose names chosen takes, and nothing
  // else: other files, subdirectories (and what is in them), symbolic links (and their
  // targets) and other entries stay. True when every chosen file went; a failure does not stop
  // the others from being removed.
  bool RemoveRegularFiles(const NameFilter& chosen, const Unlinker& unlinker = Unlinker()) const;

 private:
  ConfinedDirectory(FileDescriptor fd, std::string path, Identity id);
  // The directory that holds the last component of name, walked to without following a link
  // and entering none of avoided; leaf is set to that last component. Invalid, with errno set,
  // when that fails.
  FileDescriptor OpenParent(const std::string& name, const Avoided& avoided, std::string& leaf) const;

  FileDescriptor fd_;
  std::string path_;
  Identity id_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_CONFINEDDIRECTORY_H
