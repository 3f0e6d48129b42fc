#ifndef ACCOUNTI_BENCH_BENCHSERVER_H
#define ACCOUNTI_BENCH_BENCHSERVER_H

#include <accounti/accounti.h>
#include <ipc2/Connector.h>
#include <kiv/trace.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"

namespace accounti_bench {

namespace accounti = zam::iface::accounti;

// The objects the benchmark programs serve. Their methods do no work of their own, so that a
// measured call costs only the module and its transport. BenchServer is the root object; its
// registerClient hands every client the same BenchSession unless a derived server says otherwise.
// Threads: any number of serving threads may call them at once; nothing in them changes after
// construction. The client helpers below block only the calling thread.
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

// getSetting answers with 100 items of about 30 bytes each, whatever the keys.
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
  // Makes server the root object of every connection made to this process from now on.
  static void Register(std::shared_ptr<BenchServer> server) { RegisterServer(std::move(server)); }
  // Registers one in this process (a forked child) and keeps it until the process ends.
  static void Serve() {
    Register(std::make_shared<BenchServer>());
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

// A client's connection to the server, tried until a forked child has registered it. A try
// before that fails as one to a server that is not there, which is expected here: its report is
// kept back (it was printed in every run), and every other report, and the last try's, written.
inline std::shared_ptr<accounti::IAccountService> ConnectWithin(std::chrono::seconds limit) {
  auto held = std::make_shared<std::vector<kiv::Report>>();
  auto lock = std::make_shared<std::mutex>();
  kiv::Sink previous = kiv::SetSink([held, lock](const kiv::Report& report) {
    std::lock_guard<std::mutex> guard(*lock);
    held->push_back(report);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<accounti::IAccountService> service;
  while (!service) {
    service = accounti::IAccountService::Connect();
    const bool last = std::chrono::steady_clock::now() >= deadline;
    const bool notThereYet = !service && zam::proglibs::ipc2::Connector::LastConnectFailure().kind ==
                                             zam::proglibs::ipc2::ConnectFailure::Kind::NoServer;
    std::vector<kiv::Report> reports;
    {
      std::lock_guard<std::mutex> guard(*lock);
      reports.swap(*held);
    }
    if (!notThereYet || last) {
      for (const kiv::Report& report : reports) {
        if (previous) {
          previous(report);
        } else {
          std::fprintf(stderr, "%s\n", kiv::FormatReport(report).c_str());
        }
      }
    }
    if (last) break;
    if (!service) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kiv::SetSink(previous);
  return service;
}

// The mean of a block of count pings on a BenchSession, in microseconds; empty when the
// connection was lost. A ping's void result cannot tell a lost connection, so one call with a
// result follows the block, untimed: a BenchSession answers it with true, a lost one with false.
inline std::optional<double> PingBlockMeanMicros(accounti::IServerSession& session, int count) {
  auto ping = [&session] {
    session.ping();
    return true;
  };
  std::optional<double> micros = BlockMeanMicros(ping, count);
  if (!session.getVerificationLevel()) return std::nullopt;
  return micros;
}

// Blocks of count raw round trips and of count pings on session in turn, each block timed, one
// pair per iteration: on a machine whose speed drifts from one second to the next, only measures
// taken side by side compare. Counters, named by the caller: the medians of the blocks' mean
// round trips in microseconds, and of the ratio ping over raw within each pair.
template <class RawRoundTrip>
void PingBesideRaw(benchmark::State& state, accounti::IServerSession& session, RawRoundTrip rawRoundTrip, int count,
                   const char* rawName, const char* pingName, const char* ratioName) {
  SideBySide measured;
  for (auto _ : state) {
    std::optional<double> raw = BlockMeanMicros(rawRoundTrip, count);
    if (!raw) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    std::optional<double> ping = PingBlockMeanMicros(session, count);
    if (!ping) {
      state.SkipWithError("the server is gone");
      return;
    }
    measured.Add(*raw, *ping, *ping / *raw);
  }
  measured.Report(state, rawName, pingName, ratioName);
}

}  // namespace accounti_bench

#endif  // ACCOUNTI_BENCH_BENCHSERVER_H
