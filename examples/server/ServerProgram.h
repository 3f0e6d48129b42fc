#ifndef ACCOUNTI_EXAMPLES_SERVERPROGRAM_H
#define ACCOUNTI_EXAMPLES_SERVERPROGRAM_H

#include <ostream>

#include "ShutdownSignal.h"

namespace accounti_server {

// The exit codes of accounti-server.
enum ServerExit : int {
  kServerStopped = 0,      // ran and stopped on request, or printed --help / --version
  kServerStartFailed = 1,  // the data directory, the store or the log directory failed
  kServerUsage = 2,        // bad arguments
};

// accounti-server: parses argv, starts a ServerInstance, serves until stop is requested, then
// stops it. --help and --version go to out; the log, and every error, to err.
int RunServer(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
              const accounti_examples::ShutdownSignal& stop);
// The same, for the program's main: logStalled is set when err took nothing of the log for the
// stop's whole bound. The instance is then left behind with its log's writer stuck in a write,
// and the process must end without touching err again (std::_Exit), as even the standard
// streams' last flush would wait for that writer. The program's main ends with std::_Exit in
// any case, so that nothing after the stop waits for a client.
int RunServerProcess(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
                     const accounti_examples::ShutdownSignal& stop, bool& logStalled);

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SERVERPROGRAM_H
