/*
 * Picks a data directory from the environment, passing over a variable that is unset, empty or
 * relative, down to a fixed path.
 */
#include "ServerOptions.h"

#include <cstdlib>

namespace accounti_server {

std::string DefaultDataDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/accounti";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/accounti";
  return "/var/lib/accounti";
}

}  // namespace accounti_server
