#ifndef ACCOUNTI_EXAMPLES_REPORTCOLLECTOR_H
#define ACCOUNTI_EXAMPLES_REPORTCOLLECTOR_H

#include <kiv/trace.h>

#include <mutex>
#include <string>
#include <vector>

#include "ClientOutput.h"

namespace accounti_client {

// ReportCollector: while it lives, the module's reports come here instead of to the process's
// sink, so that the client can turn them into its own messages and exit codes (a lost
// connection shows only as a report). Warnings (a setting that cannot be read) are written to
// output as error lines, one line each; when verbose, every report is, with its id, function
// and source. The previous sink is restored at the end.
// Threads: reports may arrive on any thread; one collector at a time per process.
class ReportCollector {
 public:
  ReportCollector(ClientOutput& output, bool verbose);
  ~ReportCollector();
  ReportCollector(const ReportCollector&) = delete;
  ReportCollector& operator=(const ReportCollector&) = delete;

  // The messages of the fatal reports that came since the last call.
  std::vector<std::string> TakeFatalMessages();

 private:
  std::mutex lock_;
  std::vector<std::string> fatalMessages_;
  ClientOutput& output_;
  const bool verbose_;
  kiv::Sink previous_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_REPORTCOLLECTOR_H
