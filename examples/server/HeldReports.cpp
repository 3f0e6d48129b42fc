#include "HeldReports.h"

namespace accounti_server {

HeldReports::HeldReports() {
  previous_ = kiv::SetSink([this](const kiv::Report& report) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.push_back(report);
  });
}

HeldReports::~HeldReports() { Release(); }

void HeldReports::Release(const std::string& told) {
  std::vector<kiv::Report> held;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (released_) return;
    released_ = true;
  }
  kiv::SetSink(previous_);
  {
    // A report that came while the sink changed hands is here by now.
    std::lock_guard<std::mutex> guard(lock_);
    held.swap(held_);
  }
  // Delivered through kiv again, so that they reach the sink the process has, the default one too.
  for (const kiv::Report& report : held) {
    const char* module = report.module.c_str();
    switch (report.kind) {
      case kiv::ReportKind::Fatal:
        if (!told.empty() && !report.message.empty() && told.find(report.message) != std::string::npos) break;
        kiv_sds_log(report.path.c_str(), report.line, report.function.c_str(), module,
                    kiv_sds_fatal(report.severity, report.message_id, "%s", report.message.c_str()));
        break;
      case kiv::ReportKind::Warning:
        kiv_sds_log(report.path.c_str(), report.line, report.function.c_str(), module,
                    kiv_sds_warning(report.message_id, "%s", report.message.c_str()));
        break;
      case kiv::ReportKind::Trace:
        kiv_trc_log(report.path.c_str(), report.line, report.function.c_str(), module,
                    kiv_trc_msg(report.message.c_str()));
        break;
    }
  }
}

}  // namespace accounti_server
