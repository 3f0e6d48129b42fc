/*
 * Writes each notification as one line of text into a list guarded by a mutex, so that a test can
 * compare the content and order of what arrived even if it came on another thread.
 */
#ifndef ACCOUNTI_TESTS_FAKECLIENTSESSION_H
#define ACCOUNTI_TESTS_FAKECLIENTSESSION_H

#include <mutex>
#include <string>
#include <vector>

#include <accounti/IClientSession.h>

namespace testing_support {

// An IClientSession that logs every notification it receives, one line each.
class FakeClientSession : public zam::iface::accounti::IClientSession {
 public:
  void notifyFlag(bool flag) override { Log(std::string("notifyFlag ") + (flag ? "true" : "false")); }
  void notifyAccountingBehavior(zam::iface::accounti::AccountingBehavior behavior) override {
    // Logged as a number, so a value without an enumerator can be compared too: 7 gives
    // "notifyAccountingBehavior 7".
    Log("notifyAccountingBehavior " + std::to_string(static_cast<int>(behavior)));
  }
  void notifyText(const std::string& text) override { Log("notifyText " + text); }
  void notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo& submitter,
                            const zam::iface::accountsettings::AccountingStruct& accounting) override {
    // Three fields stand for both structures, as in "notifyAccountingData alice acc-1 8589934592";
    // a change in the others does not show in the log.
    Log("notifyAccountingData " + submitter.userName + " " + accounting.accountId + " " +
        std::to_string(accounting.bytes));
  }

  // Returns a copy, which later notifications do not alter.
  std::vector<std::string> Notifications() {
    std::lock_guard<std::mutex> guard(lock_);
    return notifications_;
  }

 private:
  void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    notifications_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> notifications_;
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_FAKECLIENTSESSION_H
