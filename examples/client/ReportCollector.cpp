/*
 * Takes over the process's report sink for its own lifetime and keeps the messages of fatal
 * reports until TakeFatalMessages collects them.
 */
#include "ReportCollector.h"

namespace accounti_client {

ReportCollector::ReportCollector(ClientOutput* echo) : echo_(echo) {
  previous_ = kiv::SetSink([this](const kiv::Report& report) {
    if (echo_ != nullptr) echo_->ErrorLine(kiv::FormatReport(report));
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
