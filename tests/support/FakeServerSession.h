/*
 * Implements a server session on plain public fields: setters store what the matching getters
 * return, and a test may set the answers itself or look at what was stored. Calls are also
 * appended to a list in the order they came, with the argument text where a single value was
 * passed. The methods are virtual, so a derived session can add behaviour, such as waiting, and
 * then hand over to these.
 */
#ifndef ACCOUNTI_TESTS_FAKESERVERSESSION_H
#define ACCOUNTI_TESTS_FAKESERVERSESSION_H

#include <mutex>
#include <string>
#include <vector>

#include <accounti/IServerSession.h>

namespace testing_support {

// An IServerSession that keeps what it is given and answers with what a test set. Every call is
// logged by name, with its arguments where it has some.
class FakeServerSession : public zam::iface::accounti::IServerSession {
 public:
  using AccountingBehavior = zam::iface::accounti::AccountingBehavior;
  using DeleteResult = zam::iface::accounti::DeleteResult;
  using Result = zam::iface::accounti::Result;

  void ping() override { Log("ping"); }
  void setAccountingData(const zam::iface::accountsettings::SubmitterInfo& s,
                         const zam::iface::accountsettings::AccountingStruct& a) override {
    // Appends to the list directly instead of through Log, which takes the same non-recursive
    // mutex and would block here.
    std::lock_guard<std::mutex> guard(lock);
    submitter = s;
    accounting = a;
    calls.push_back("setAccountingData");
  }
  // The comma operator logs first and then yields the field as the result; the other one-line
  // getters work the same way.
  DeleteResult deleteAccountLogFiles() override { return Log("deleteAccountLogFiles"), deleteResult; }
  void setAccountingBehavior(AccountingBehavior value) override {
    Log("setAccountingBehavior " + std::to_string(static_cast<int>(value)));
    behavior = value;
  }
  AccountingBehavior getAccountingBehavior() override { return Log("getAccountingBehavior"), behavior; }
  void setVerificationLevel(bool value) override {
    Log(std::string("setVerificationLevel ") + (value ? "true" : "false"));
    level = value;
  }
  bool getVerificationLevel() override { return Log("getVerificationLevel"), level; }
  void setAccountId(const std::string& value) override {
    Log("setAccountId " + value);
    accountId = value;
  }
  std::string getAccountId() override { return Log("getAccountId"), accountId; }
  // Compares with the id stored last, whether by setAccountId or by the test; FakeAccountService
  // starts it as "id of " plus the client's name.
  bool checkAccountId(const std::string& value) override { return Log("checkAccountId " + value), value == accountId; }
  std::string getAccountName(const std::string& value) override {
    // The name returned does not depend on the id asked for, which appears only in the log.
    return Log("getAccountName " + value), accountName;
  }
  // Reading and setting the file share fileResult, so one assignment in a test decides both
  // answers.
  Result getAccountidFile(const std::string& value) override { return Log("getAccountidFile " + value), fileResult; }
  Result setAccountidFile(const std::string& value) override { return Log("setAccountidFile " + value), fileResult; }
  std::string getAccountingLogDirectory() override { return Log("getAccountingLogDirectory"), logDirectory; }

  // A copy, so a test can go through it while further calls are logged.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }

  std::mutex lock;
  std::vector<std::string> calls;
  zam::iface::accountsettings::SubmitterInfo submitter;
  zam::iface::accountsettings::AccountingStruct accounting;
  DeleteResult deleteResult = zam::iface::accounti::DELETERESULT_NO_ERROR;
  AccountingBehavior behavior = zam::iface::accounti::ACCOUNTINGBEHAVIOR_UNKNOWN;
  bool level = false;
  std::string accountId;
  std::string accountName;
  Result fileResult = zam::iface::accounti::RESULT_NO_ERROR;
  std::string logDirectory;

 private:
  void Log(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_FAKESERVERSESSION_H
