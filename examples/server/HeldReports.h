#ifndef ACCOUNTI_EXAMPLES_HELDREPORTS_H
#define ACCOUNTI_EXAMPLES_HELDREPORTS_H

#include <kiv/trace.h>

#include <mutex>
#include <string>
#include <vector>

namespace accounti_server {

// HeldReports: while the server starts, the reports of the runtime and the module are kept
// instead of written, so that a start that fails says why once, in the server's own "cannot
// start" line, and not also in the report that told the same first. Release hands them on.
// Threads: reports may arrive on any thread; one at a time per process, as it takes the
// process's sink.
class HeldReports {
 public:
  HeldReports();
  // Releases what is still held, every report.
  ~HeldReports();
  HeldReports(const HeldReports&) = delete;
  HeldReports& operator=(const HeldReports&) = delete;

  // Gives the process its sink back and delivers to it each report held, in the order they
  // came, but the fatal reports whose message the text told already. Later calls do nothing.
  void Release(const std::string& told = std::string());

 private:
  std::mutex lock_;
  std::vector<kiv::Report> held_;
  kiv::Sink previous_;
  bool released_ = false;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_HELDREPORTS_H
