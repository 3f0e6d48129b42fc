#include "CallLog.h"

#include <chrono>

#include "LogText.h"

namespace accounti_server {

void CallLog::Write(const char* priority, const std::string& line) {
  if (quiet_) return;
  std::string text = (journal_ ? priority : "") + accounti_examples::UtcTime(std::chrono::system_clock::now()) + " " +
                     line + "\n";
  std::lock_guard<std::mutex> guard(lock_);
  out_ << text << std::flush;
}

}  // namespace accounti_server
