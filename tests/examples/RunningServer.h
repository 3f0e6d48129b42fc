#ifndef ACCOUNTI_TESTS_EXAMPLES_RUNNINGSERVER_H
#define ACCOUNTI_TESTS_EXAMPLES_RUNNINGSERVER_H

#include <memory>
#include <sstream>
#include <string>

#include "ServerInstance.h"
#include "TempDirectory.h"

namespace examples_testing {

// The example server registered in this process, on a data directory of its own, with the
// known account acc-1 named Alice. Its log is read with StopAndLog, once nothing writes.
class RunningServer {
 public:
  explicit RunningServer(bool quiet = false,
                         accounti_server::SubmitterCheck check = accounti_server::SubmitterCheck::Log) {
    options_.dataDirectory = temp / "data";
    options_.accounts = {{"acc-1", "Alice"}};
    options_.quiet = quiet;
    options_.submitterCheck = check;
    instance = accounti_server::ServerInstance::Start(options_, log_);
  }

  std::string StopAndLog() {
    instance->Stop();
    return log_.str();
  }
  const accounti_server::ServerOptions& Options() const { return options_; }

  TempDirectory temp;

 private:
  // Before the instance, which writes its last line when it goes.
  std::ostringstream log_;
  accounti_server::ServerOptions options_;

 public:
  std::unique_ptr<accounti_server::ServerInstance> instance;
};

}  // namespace examples_testing

#endif  // ACCOUNTI_TESTS_EXAMPLES_RUNNINGSERVER_H
