/*
 * Turns outside text, times and accounting records into bounded single-line ASCII forms for logs.
 * AppendEscaped decides how one byte is written and EscapedSize how long that is; ShownHead
 * measures with the second and writes with the first, so the two must change together. An Excerpt
 * carries just enough of a text for ShownHead to reach the same result later.
 */
#include "LogText.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace accounti_examples {

namespace {

// gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
// threads.
std::tm UtcParts(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

// Appends c as Escaped writes it; with keepBackslash, as Printable writes it.
void AppendEscaped(std::string& out, char c, bool quote, bool keepBackslash = false) {
  // Unsigned, so that bytes from 0x80 compare as large values and print as two hex digits instead
  // of a sign-extended int.
  unsigned char byte = static_cast<unsigned char>(c);
  if ((c == '\\' && !keepBackslash) || (quote && c == '"')) {
    out += '\\';
    out += c;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (byte < 0x20 || byte >= 0x7f) {
    // Backslash, x, two digits and the closing zero.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
  } else {
    out += c;
  }
}

// The bytes AppendEscaped writes for c.
std::size_t EscapedSize(char c, bool quote) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (c == '\\' || (quote && c == '"') || c == '\n' || c == '\r' || c == '\t') return 2;
  return byte < 0x20 || byte >= 0x7f ? 4 : 1;
}

// Shown of a text of size bytes that begins with head; head holds the whole text, or more than
// most bytes of it: each byte escapes to one byte or more, so the cut falls within head.
std::string ShownHead(const std::string& head, std::size_t size, std::size_t most, bool quote) {
  // First pass: measures only, and stops as soon as the limit is passed, so a long text is not
  // walked to its end. The enclosing quotes are not counted.
  std::size_t escaped = 0;
  for (char c : head) {
    escaped += EscapedSize(c, quote);
    if (escaped > most) break;
  }
  if (escaped <= most) return Escaped(head, quote);
  // Cut: quoted whatever quote says, so that the size after it cannot be read as part of it.
  std::string out = "\"";
  // Second pass: measured again with the double quote escaped, as the cut form is quoted. An
  // escape that does not fit is left out whole: "ab", a line feed and "c" with most 3 give "ab…"
  // (4 bytes), since the line feed would bring the count to 4.
  std::size_t written = 0;
  for (char c : head) {
    written += EscapedSize(c, true);
    if (written > most) break;
    AppendEscaped(out, c, true);
  }
  return out + "\xe2\x80\xa6\" (" + std::to_string(size) + " bytes)";
}

}  // namespace

std::string Escaped(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quote) out += '"';
  for (char c : text) AppendEscaped(out, c, quote);
  if (quote) out += '"';
  return out;
}

std::string Printable(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) AppendEscaped(out, c, false, true);
  return out;
}

std::string Shown(const std::string& text, std::size_t most, bool quote) {
  return ShownHead(text, text.size(), most, quote);
}

Excerpt ExcerptOf(const std::string& text, std::size_t most) {
  // The one byte beyond most is what tells ShownHead that the text was longer. Comparing first
  // also keeps most + 1 from wrapping around when most is the largest size_t.
  return {text.substr(0, most < text.size() ? most + 1 : text.size()), text.size()};
}

std::string Shown(const Excerpt& excerpt, std::size_t most, bool quote) {
  return ShownHead(excerpt.head, excerpt.size, most, quote);
}

std::string UtcTime(std::chrono::system_clock::time_point time) {
  std::tm parts = UtcParts(time);
  // The remainder takes the sign of the count, so a time before 1970 can give a negative one; it
  // is written as 000 rather than with a minus sign inside the field.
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
                                 const zam::iface::accountsettings::AccountingStruct& accounting,
                                 std::size_t mostPerText) {
  auto text = [mostPerText](const std::string& value) { return Shown(value, mostPerText, true); };
  std::ostringstream out;
  out << "user=" << text(submitter.userName) << " host=" << text(submitter.hostName)
      << " application=" << text(submitter.application) << " pid=" << submitter.processId
      << " account=" << text(accounting.accountId) << " document=" << text(accounting.documentName)
      << " pages=" << accounting.pages << " copies=" << accounting.copies << " bytes=" << accounting.bytes;
  return out.str();
}

}  // namespace accounti_examples
