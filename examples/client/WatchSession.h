#ifndef ACCOUNTI_EXAMPLES_WATCHSESSION_H
#define ACCOUNTI_EXAMPLES_WATCHSESSION_H

#include <accounti/IClientSession.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "ClientOutput.h"
#include "JsonForms.h"

namespace accounti_client {

// WatchSession: the IClientSession that `watch` hands the server. Each notification becomes
// one result line, in the module's text forms where it has them, texts escaped (LogText.h):
//   notifyFlag 1
//   notifyAccountingBehavior ACCOUNTINGBEHAVIOR_FIXED
//   notifyText [SettingItem; key=a; value=b]
//   notifyAccountingData user="alice" host="pc1" application="editor" pid=42 account="acc-1" ...
// or, with json, one JSON object (JsonForms.h) naming the notification:
//   {"notification":"notifyFlag","flag":true}
//   {"notification":"notifyAccountingBehavior","accountingBehavior":"ACCOUNTINGBEHAVIOR_FIXED"}
//   {"notification":"notifyText","text":"[SettingItem; key=a; value=b]"}
//   {"notification":"notifyAccountingData","submitter":{...},"accounting":{...}}
// Threads: notifications arrive on the runtime's threads, waiting happens on the command's.
// Lifetime: the server may hold the session after the watch; Detach before output goes, and
// later notifications are dropped.
class WatchSession final : public zam::iface::accounti::IClientSession {
 public:
  WatchSession(ClientOutput& output, bool json) : output_(&output), json_(json) {}

  void notifyFlag(bool flag) override;
  void notifyAccountingBehavior(zam::iface::accounti::AccountingBehavior behavior) override;
  void notifyText(const std::string& text) override;
  void notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo& submitter,
                            const zam::iface::accountsettings::AccountingStruct& accounting) override;

  // Waits until at least count notifications have come, or timeout has passed; returns how
  // many have come.
  std::size_t WaitFor(std::size_t count, std::chrono::milliseconds timeout);
  // Waits for a notification being shown, then drops every later one.
  void Detach();

 private:
  // The notification as a text line, or as a JSON object with its name and fields.
  void Show(const char* name, const std::string& text, const Json& fields);

  std::mutex lock_;
  ClientOutput* output_;
  const bool json_;
  std::condition_variable arrived_;
  std::size_t received_ = 0;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_WATCHSESSION_H
