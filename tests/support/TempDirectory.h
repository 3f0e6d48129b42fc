#ifndef ACCOUNTI_TESTS_EXAMPLES_TEMPDIRECTORY_H
#define ACCOUNTI_TESTS_EXAMPLES_TEMPDIRECTORY_H

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace examples_testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything below it at the end.
// Symbolic links inside are removed, never followed.
class TempDirectory {
 public:
  TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/accounti-examples-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    ::nftw(
        path_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes content to the file name below the directory, creating its directory.
  void Write(const std::string& name, const std::string& content) const {
    std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos) MakeDirectory(name.substr(0, slash));
    std::ofstream(*this / name, std::ios::binary | std::ios::trunc) << content;
  }
  void MakeDirectory(const std::string& name) const {
    std::string::size_type slash = 0;
    do {
      slash = name.find('/', slash + 1);
      ::mkdir((*this / name.substr(0, slash)).c_str(), 0700);
    } while (slash != std::string::npos);
  }
  // The content of the file name, or "<missing>".
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // True for any entry, a dangling symbolic link too.
  bool Exists(const std::string& name) const {
    struct stat status {};
    return ::lstat((*this / name).c_str(), &status) == 0;
  }

 private:
  std::string path_;
};

}  // namespace examples_testing

#endif  // ACCOUNTI_TESTS_EXAMPLES_TEMPDIRECTORY_H
