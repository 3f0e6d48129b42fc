#ifndef ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H
#define ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H

#include <ostream>

#include "ShutdownSignal.h"

namespace accounti_client {

// accounti-client: runs the one command that argv names against the registered server and
// returns its exit code (ClientExit.h). Results go to out in the module's text forms, messages
// and errors to err. `watch` runs until stop is requested (when stop is given), its count or
// timeout is reached, or the connection is lost.
// The module's reports are collected while it runs (ReportCollector), so only one RunClient at
// a time per process.
int RunClient(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
              const accounti_examples::ShutdownSignal* stop = nullptr);

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H
