#ifndef ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H
#define ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H

#include <istream>
#include <ostream>

#include "ShutdownSignal.h"

namespace accounti_client {

// accounti-client: runs the one command that argv names against the registered server and
// returns its exit code (ClientExit.h). Results go to out in the module's text forms, escaped
// (ClientOutput), or with --json as one JSON document (JsonForms.h); messages and errors go to
// err, one line each. A usage error is one line naming the problem and the --help to read.
// `set KEY=-` reads its value from in (none: refused). `watch` runs until stop is requested
// (when stop is given), its count or timeout is reached, or the connection is lost.
// The module's reports are collected while it runs (ReportCollector), so only one RunClient at
// a time per process.
int RunClient(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
              const accounti_examples::ShutdownSignal* stop = nullptr, std::istream* in = nullptr);

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_CLIENTPROGRAM_H
