#include "LogText.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace accounti_examples {

namespace {

std::tm UtcParts(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string Escaped(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quote) out += '"';
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string UtcTime(std::chrono::system_clock::time_point time) {
  std::tm parts = UtcParts(time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis < 0 ? 0 : millis));
  return text;
}

std::string UtcDate(std::chrono::system_clock::time_point time) {
  std::tm parts = UtcParts(time);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

std::string AccountingRecordText(const zam::iface::accountsettings::SubmitterInfo& submitter,
                                 const zam::iface::accountsettings::AccountingStruct& accounting) {
  std::ostringstream out;
  out << "user=" << Escaped(submitter.userName, true) << " host=" << Escaped(submitter.hostName, true)
      << " application=" << Escaped(submitter.application, true) << " pid=" << submitter.processId
      << " account=" << Escaped(accounting.accountId, true) << " document=" << Escaped(accounting.documentName, true)
      << " pages=" << accounting.pages << " copies=" << accounting.copies << " bytes=" << accounting.bytes;
  return out.str();
}

}  // namespace accounti_examples
