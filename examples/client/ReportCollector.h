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
// connection shows only as a report). With echo, each report is also written there as the
// default sink would write it, as an error line. The previous sink is restored at the end.
// Threads: reports may arrive on any thread; one collector at a time per process.
class ReportCollector {
 public:
  explicit ReportCollector(ClientOutput* echo);
  ~ReportCollector();
  ReportCollector(const ReportCollector&) = delete;
  ReportCollector& operator=(const ReportCollector&) = delete;

  // The messages of the fatal reports that came since the last call.
  std::vector<std::string> TakeFatalMessages();

 private:
  std::mutex lock_;
  std::vector<std::string> fatalMessages_;
  ClientOutput* echo_;
  kiv::Sink previous_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_REPORTCOLLECTOR_H
