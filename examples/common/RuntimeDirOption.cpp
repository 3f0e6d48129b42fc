/*
 * Ties a command-line option to an environment variable: parsing only fills the caller's string,
 * and the variable changes when UseRuntimeDir is then called with that string.
 */
#include "RuntimeDirOption.h"

#include <cstdlib>

namespace accounti_examples {

CLI::Option* AddRuntimeDirOption(CLI::App& app, std::string& dir, const std::string& purpose) {
  return app
      .add_option("--runtime-dir", dir,
                  purpose +
                      "; takes precedence over IPC2_RUNTIME_DIR [default: $IPC2_RUNTIME_DIR, else "
                      "$XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-UID]")
      ->type_name("DIR")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string { return text.empty() ? "a runtime folder needs a name" : ""; }, ""));
}

void UseRuntimeDir(const std::string& dir) {
  // The 1 makes setenv replace a value already in the environment.
  if (!dir.empty()) ::setenv("IPC2_RUNTIME_DIR", dir.c_str(), 1);
}

}  // namespace accounti_examples
