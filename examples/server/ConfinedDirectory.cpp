#include "ConfinedDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace accounti_server {

namespace {

constexpr std::size_t kMaxNameLength = 1024;

std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

void MakeDirectories(const std::string& path) {
  for (std::string::size_type slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create directory " + prefix);
    }
    if (slash == std::string::npos) return;
  }
}

FileDescriptor Refuse(int error) {
  errno = error;
  return FileDescriptor();
}

bool IsSingleRegularFile(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink == 1; }

int OpenFlags(ConfinedDirectory::Access access) {
  switch (access) {
    case ConfinedDirectory::Access::Read:
      return O_RDONLY;
    case ConfinedDirectory::Access::Write:
      return O_WRONLY;
    case ConfinedDirectory::Access::Append:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

ConfinedDirectory::ConfinedDirectory(FileDescriptor fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

std::shared_ptr<ConfinedDirectory> ConfinedDirectory::Open(const std::string& path) {
  if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), "empty directory path");
  MakeDirectories(path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) throw std::system_error(errno, std::generic_category(), "cannot open directory " + path);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot resolve directory " + path);
  }
  return std::shared_ptr<ConfinedDirectory>(new ConfinedDirectory(std::move(fd), resolved));
}

bool ConfinedDirectory::IsConfinedName(const std::string& name) {
  // A zero byte would end the name early for the system, so that "a\0/../../x" reads as "a".
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) return false;
  for (const std::string& part : Components(name)) {
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX) return false;
  }
  return true;
}

FileDescriptor ConfinedDirectory::OpenRegularFile(const std::string& name, Access access) const {
  if (!IsConfinedName(name)) return Refuse(EINVAL);
  std::vector<std::string> parts = Components(name);
  const std::string leaf = parts.back();
  parts.pop_back();

  FileDescriptor walked;
  int at = fd_.Get();
  for (const std::string& part : parts) {
    FileDescriptor next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return FileDescriptor();
    walked = std::move(next);
    at = walked.Get();
  }

  // Looked at before opening, so that nothing but a regular file is ever opened; compared
  // after opening, so that a swap in between is caught.
  struct stat before {};
  if (::fstatat(at, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || access == Access::Read) return FileDescriptor();
    return FileDescriptor(
        ::openat(at, leaf.c_str(), OpenFlags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (S_ISLNK(before.st_mode)) return Refuse(ELOOP);
  if (!IsSingleRegularFile(before)) return Refuse(EINVAL);

  FileDescriptor file(::openat(at, leaf.c_str(), OpenFlags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) return FileDescriptor();
  struct stat after {};
  if (::fstat(file.Get(), &after) != 0) return FileDescriptor();
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || !IsSingleRegularFile(after)) {
    return Refuse(EINVAL);
  }
  int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

bool ConfinedDirectory::RemoveRegularFiles(const Unlinker& unlinker) const {
  // A descriptor of its own for the listing: readdir moves the position of the descriptor.
  int listing = ::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* directory = ::fdopendir(listing);
  if (directory == nullptr) {
    ::close(listing);
    return false;
  }
  // Names first, removal after: whether readdir shows entries that change under it is open.
  std::vector<std::string> files;
  bool complete = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      complete = complete && errno == 0;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(listing, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      complete = complete && errno == ENOENT;  // gone meanwhile: nothing left to remove
      continue;
    }
    if (S_ISREG(status.st_mode)) files.push_back(name);
  }
  for (const std::string& name : files) {
    // Without AT_REMOVEDIR unlinkat cannot take a directory, and on a symbolic link it takes
    // the link, not its target: an entry swapped since the look above is still safe.
    int result = unlinker ? unlinker(listing, name.c_str()) : ::unlinkat(listing, name.c_str(), 0);
    if (result != 0 && errno != ENOENT) complete = false;
  }
  ::closedir(directory);
  return complete;
}

}  // namespace accounti_server
