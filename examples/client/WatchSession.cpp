/*
 * Writes each incoming notification as one line and counts it. The notify methods prepare both a
 * text and a JSON form; Show picks one, writes it and wakes WaitFor. A single lock covers the
 * output pointer and the count.
 */
#include "WatchSession.h"

#include <accounti/ToString.h>

#include "JsonForms.h"
#include "LogText.h"

namespace accounti_client {

using zam::iface::accounti::ToString;

void WatchSession::notifyFlag(bool flag) { Show("notifyFlag", ToString(flag), Json{{"flag", flag}}); }

void WatchSession::notifyAccountingBehavior(zam::iface::accounti::AccountingBehavior behavior) {
  Show("notifyAccountingBehavior", ToString(behavior), Json{{"accountingBehavior", ToString(behavior)}});
}

void WatchSession::notifyText(const std::string& text) {
  // The JSON field gets the raw text because JsonLine does its own escaping; the escaped form
  // would be escaped twice.
  Show("notifyText", accounti_examples::Escaped(text, false), Json{{"text", text}});
}

void WatchSession::notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo& submitter,
                                        const zam::iface::accountsettings::AccountingStruct& accounting) {
  Show("notifyAccountingData", accounti_examples::AccountingRecordText(submitter, accounting),
       Json{{"submitter", JsonOf(submitter)}, {"accounting", JsonOf(accounting)}});
}

void WatchSession::Show(const char* name, const std::string& text, const Json& fields) {
  std::string line;
  if (json_) {
    Json document{{"notification", name}};
    // The fields are added after the name, so "notification" stays the first member.
    document.update(fields);
    line = JsonLine(document);
  } else {
    line = std::string(name) + " " + text;
  }
  {
    // Shown under the lock, so that Detach cannot return while a line is being written.
    std::lock_guard<std::mutex> guard(lock_);
    // After Detach a notification is neither written nor counted.
    if (output_ == nullptr) return;
    output_->Result(line);
    ++received_;
  }
  arrived_.notify_all();
}

void WatchSession::Detach() {
  std::lock_guard<std::mutex> guard(lock_);
  output_ = nullptr;
}

std::size_t WatchSession::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // received_ is a running total that is not reset: after 3 notifications, waiting for one more
  // takes a count of 4. A count already reached returns at once.
  arrived_.wait_for(guard, timeout, [&] { return received_ >= count; });
  return received_;
}

}  // namespace accounti_client
