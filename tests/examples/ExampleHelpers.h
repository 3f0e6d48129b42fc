#ifndef ACCOUNTI_TESTS_EXAMPLES_EXAMPLEHELPERS_H
#define ACCOUNTI_TESTS_EXAMPLES_EXAMPLEHELPERS_H

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace examples_testing {

// The path with symbolic links resolved, as the server reports its directories.
inline std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "<unresolved " + path + ">";
}

// True for any entry at path, a dangling symbolic link too.
inline bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What one run of a program's body left: its exit code and its two streams.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs body(argc, argv, out, err, extra...) with argv = name, then args.
template <class Body, class... Extra>
Outcome RunProgram(const char* name, std::vector<std::string> args, Body body, Extra&&... extra) {
  args.insert(args.begin(), name);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  int code = body(static_cast<int>(argv.size()), argv.data(), out, err, std::forward<Extra>(extra)...);
  return {code, out.str(), err.str()};
}

}  // namespace examples_testing

#endif  // ACCOUNTI_TESTS_EXAMPLES_EXAMPLEHELPERS_H
