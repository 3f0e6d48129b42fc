#include "ReportCollector.h"

namespace accounti_client {

ReportCollector::ReportCollector(ClientOutput& output, bool verbose) : output_(output), verbose_(verbose) {
  previous_ = kiv::SetSink([this](const kiv::Report& report) {
    // A warning is a setting the user gave that was not taken: they hear of it, verbose or not.
    if (verbose_) {
      output_.ErrorLine(kiv::FormatReport(report, true));
    } else if (report.kind == kiv::ReportKind::Warning) {
      output_.ErrorLine(kiv::FormatReport(report, false));
    }
    if (report.kind != kiv::ReportKind::Fatal) return;
    std::lock_guard<std::mutex> guard(lock_);
    fatalMessages_.push_back(report.message);
  });
}

ReportCollector::~ReportCollector() { kiv::SetSink(previous_); }

std::vector<std::string> ReportCollector::TakeFatalMessages() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> taken;
  // The swap empties the member under the lock, so no message is handed out twice.
  taken.swap(fatalMessages_);
  return taken;
}

}  // namespace accounti_client
