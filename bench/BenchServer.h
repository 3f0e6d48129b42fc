#ifndef ACCOUNTI_BENCH_BENCHSERVER_H
#define ACCOUNTI_BENCH_BENCHSERVER_H

// BenchServer: an IAccountService whose methods do nothing, so that what a call through it
// costs is the runtime's alone; Serve registers one in this process (a forked child) and
// keeps it until the process ends. ConnectWithin: a client's connection to it, tried until
// the child has registered.
#include <accounti/accounti.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace accounti_bench {

namespace accounti = zam::iface::accounti;

class BenchSession : public accounti::IServerSession {
 public:
  void ping() override {}
  void setAccountingData(const zam::iface::accountsettings::SubmitterInfo&,
                         const zam::iface::accountsettings::AccountingStruct&) override {}
  accounti::DeleteResult deleteAccountLogFiles() override { return accounti::DELETERESULT_NO_ERROR; }
  void setAccountingBehavior(accounti::AccountingBehavior) override {}
  accounti::AccountingBehavior getAccountingBehavior() override { return accounti::ACCOUNTINGBEHAVIOR_FIXED; }
  void setVerificationLevel(bool) override {}
  bool getVerificationLevel() override { return true; }
  void setAccountId(const std::string&) override {}
  std::string getAccountId() override { return std::string(64, 'a'); }
  bool checkAccountId(const std::string&) override { return true; }
  std::string getAccountName(const std::string& id) override { return id; }
  accounti::Result getAccountidFile(const std::string&) override { return accounti::RESULT_NO_ERROR; }
  accounti::Result setAccountidFile(const std::string&) override { return accounti::RESULT_NO_ERROR; }
  std::string getAccountingLogDirectory() override { return "/tmp"; }
};

class BenchSettings : public accounti::ISettings {
 public:
  BenchSettings() {
    for (int i = 0; i < 100; ++i) {
      accounti::SettingItem item;
      item.setKey("key." + std::to_string(i));
      item.setValue("value of setting " + std::to_string(i));
      items_.push_back(item);
    }
  }
  std::vector<accounti::SettingItem> getSetting(const accounti::SettingKeys&) override { return items_; }
  void setSetting(const std::vector<accounti::SettingItem>&) override {}
  accounti::PossibleValues getPossibleValues(const std::string&) override { return accounti::PossibleValues(); }

 private:
  std::vector<accounti::SettingItem> items_;
};

class BenchServer : public accounti::IAccountService {
 public:
  static void Serve() {
    auto server = std::make_shared<BenchServer>();
    RegisterServer(server);
    pause();  // until the parent ends the child
  }
  std::shared_ptr<accounti::IServerSession> registerClient(const std::string&) override { return session_; }
  void addClientSession(std::shared_ptr<accounti::IClientSession>) override {}
  void removeClientSession(std::shared_ptr<accounti::IClientSession>) override {}
  std::shared_ptr<accounti::ISettings> getSettingsServer(const std::string&) override { return settings_; }

 private:
  std::shared_ptr<BenchSession> session_ = std::make_shared<BenchSession>();
  std::shared_ptr<BenchSettings> settings_ = std::make_shared<BenchSettings>();
};

inline std::shared_ptr<accounti::IAccountService> ConnectWithin(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto service = accounti::IAccountService::Connect()) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace accounti_bench

#endif  // ACCOUNTI_BENCH_BENCHSERVER_H
