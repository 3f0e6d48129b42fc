#ifndef ACCOUNTI_EXAMPLES_RUNTIMEDIROPTION_H
#define ACCOUNTI_EXAMPLES_RUNTIMEDIROPTION_H

#include <CLI/CLI.hpp>
#include <string>

namespace accounti_examples {

// --runtime-dir DIR of both programs: the runtime folder of this process, where the server
// makes its socket and a client looks for it. It is what IPC2_RUNTIME_DIR says, taking
// precedence over it: UseRuntimeDir sets that variable for the process, which the runtime
// reads at each registration and each connect (and which processes started later inherit).
// purpose says what the program does with the folder, for the help.
CLI::Option* AddRuntimeDirOption(CLI::App& app, std::string& dir, const std::string& purpose);
// Nothing for an empty dir (the option was not given). Call it before the program registers or
// connects, while it has no other thread that reads the environment.
void UseRuntimeDir(const std::string& dir);

}  // namespace accounti_examples

#endif  // ACCOUNTI_EXAMPLES_RUNTIMEDIROPTION_H
