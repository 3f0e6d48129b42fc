/*
 * Puts a collecting sink in place of kiv's current one for the lifetime of an object. Reports are
 * stored under a mutex, since they may come from several threads, and the readers return copies.
 * Nested captures have to end in reverse order, because each puts back the sink it found.
 */
#ifndef ACCOUNTI_TESTS_REPORTCAPTURE_H
#define ACCOUNTI_TESTS_REPORTCAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include <kiv/trace.h>

namespace testing_support {

// Collects every kiv report made while it lives, and restores the previous sink afterwards.
class ReportCapture {
 public:
  ReportCapture() {
    // Set in the body, when the mutex and the list already exist, so a report that arrives at once
    // finds them ready. The sink keeps this object's address, which is why copying is ruled out
    // below.
    previous_ = kiv::SetSink([this](const kiv::Report& report) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(report);
    });
  }
  ~ReportCapture() { kiv::SetSink(previous_); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<kiv::Report> Reports() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  std::vector<kiv::Report> Fatals() const {
    std::vector<kiv::Report> fatals;
    // Reports takes the lock and returns a copy, so the filtering runs without it.
    for (const kiv::Report& report : Reports()) {
      if (report.kind == kiv::ReportKind::Fatal) fatals.push_back(report);
    }
    return fatals;
  }
  std::vector<std::string> WarningMessages() const {
    std::vector<std::string> messages;
    for (const kiv::Report& report : Reports()) {
      if (report.kind == kiv::ReportKind::Warning) messages.push_back(report.message);
    }
    return messages;
  }
  std::vector<std::string> FatalMessages() const {
    std::vector<std::string> messages;
    for (const kiv::Report& report : Fatals()) messages.push_back(report.message);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<kiv::Report> reports_;
  kiv::Sink previous_;
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_REPORTCAPTURE_H
