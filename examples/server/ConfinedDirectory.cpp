#include "ConfinedDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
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

// Refuses a directory that is one of avoided; fd is open on it.
bool IsAvoided(int fd, const ConfinedDirectory::Avoided& avoided) {
  if (avoided.empty()) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return true;
  return std::find(avoided.begin(), avoided.end(), ConfinedDirectory::Identity{status.st_dev, status.st_ino}) !=
         avoided.end();
}

// Looks at the entry leaf of the directory at: true when it is missing, or a regular file with
// one link; false, with errno set, for anything else.
bool IsMissingOrSingleRegularFile(int at, const char* leaf) {
  struct stat status {};
  if (::fstatat(at, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!IsSingleRegularFile(status)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A new file, prefix and random letters, made in the directory at with mode 0600; name is set
// to its name.
FileDescriptor CreateTemporary(int at, const std::string& prefix, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 12; ++i) name += kLetters[pick(random)];
    FileDescriptor file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Valid() || errno != EEXIST) return file;
  }
  return Refuse(EEXIST);
}

int OpenFlags(ConfinedDirectory::Access access) {
  switch (access) {
    case ConfinedDirectory::Access::Read:
      return O_RDONLY;
    case ConfinedDirectory::Access::Write:
      return O_WRONLY;
    case ConfinedDirectory::Access::Append:
      return O_RDWR | O_APPEND;  // read too: an appender looks at how the file ends
  }
  return O_RDONLY;
}

}  // namespace

ConfinedDirectory::ConfinedDirectory(FileDescriptor fd, std::string path, Identity id)
    : fd_(std::move(fd)), path_(std::move(path)), id_(id) {}

std::shared_ptr<ConfinedDirectory> ConfinedDirectory::Open(const std::string& path) {
  if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), "empty directory path");
  MakeDirectories(path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) throw std::system_error(errno, std::generic_category(), "cannot open directory " + path);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot resolve directory " + path);
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot look at directory " + path);
  }
  return std::shared_ptr<ConfinedDirectory>(
      new ConfinedDirectory(std::move(fd), resolved, Identity{status.st_dev, status.st_ino}));
}

bool ConfinedDirectory::IsConfinedName(const std::string& name) {
  // A zero byte would end the name early for the system, so that "a\0/../../x" reads as "a".
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) return false;
  for (const std::string& part : Components(name)) {
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX) return false;
  }
  return true;
}

FileDescriptor ConfinedDirectory::OpenParent(const std::string& name, const Avoided& avoided, std::string& leaf) const {
  if (!IsConfinedName(name)) return Refuse(EINVAL);
  std::vector<std::string> parts = Components(name);
  leaf = parts.back();
  parts.pop_back();

  FileDescriptor at(::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return FileDescriptor();
  if (IsAvoided(at.Get(), avoided)) return Refuse(EACCES);
  for (const std::string& part : parts) {
    FileDescriptor next(::openat(at.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return FileDescriptor();
    // Looked at by identity, so that no path to an avoided directory leads into it.
    if (IsAvoided(next.Get(), avoided)) return Refuse(EACCES);
    at = std::move(next);
  }
  return at;
}

FileDescriptor ConfinedDirectory::OpenRegularFile(const std::string& name, Access access,
                                                  const Avoided& avoided) const {
  std::string leaf;
  FileDescriptor parent = OpenParent(name, avoided, leaf);
  if (!parent.Valid()) return FileDescriptor();
  const int at = parent.Get();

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

bool ConfinedDirectory::ReplaceRegularFile(const std::string& name, const std::string& content,
                                           const std::string& temporaryPrefix, const Avoided& avoided) const {
  std::string leaf;
  FileDescriptor parent = OpenParent(name, avoided, leaf);
  if (!parent.Valid() || !IsMissingOrSingleRegularFile(parent.Get(), leaf.c_str())) return false;

  std::string temporary;
  FileDescriptor file = CreateTemporary(parent.Get(), temporaryPrefix, temporary);
  if (!file.Valid()) return false;
  // Synced before the rename: else a crash could leave the new name on a file whose bytes never
  // reached the disk.
  bool written = WriteAll(file.Get(), content.data(), content.size()) && ::fsync(file.Get()) == 0 &&
                 ::close(file.Release()) == 0;
  // renameat takes the entry name as it is, a link that appeared meanwhile too, and never
  // writes through it: nothing outside can change.
  if (!written || ::renameat(parent.Get(), temporary.c_str(), parent.Get(), leaf.c_str()) != 0) {
    int error = errno;
    ::unlinkat(parent.Get(), temporary.c_str(), 0);
    errno = error;
    return false;
  }
  // The rename itself is kept only once the directory is synced.
  return ::fsync(parent.Get()) == 0;
}

bool ConfinedDirectory::RemoveRegularFiles(const NameFilter& chosen, const Unlinker& unlinker) const {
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
    if (name == "." || name == ".." || !chosen(name)) continue;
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
