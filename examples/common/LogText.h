#ifndef ACCOUNTI_EXAMPLES_LOGTEXT_H
#define ACCOUNTI_EXAMPLES_LOGTEXT_H

#include <accountsettings/AccountingStruct.h>
#include <accountsettings/SubmitterInfo.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

// The forms in which the examples write outside text into logs and onto terminals: one record
// stays one line, and no byte of a peer's text reaches a terminal as a control sequence.
namespace accounti_examples {

// text with every byte outside printable ASCII written as \n, \r, \t or \xNN, and the
// backslash doubled; with quote, also the double quote escaped and the whole put in quotes.
std::string Escaped(const std::string& text, bool quote);

// line with every byte outside printable ASCII written as Escaped writes it, and every other
// byte, the backslash too, as it is: for a message that holds texts escaped already (Shown),
// which stay as they are, and outside texts that are not, which can then neither end the line
// nor reach a terminal as a control sequence.
std::string Printable(const std::string& line);

// text as Escaped writes it when that takes at most most bytes; else the escaped beginning
// that fits in most bytes, quoted, then an ellipsis and the size of the whole text:
//   "abc…" (4194304 bytes)
// so that what a peer sends costs a log line a bounded size, and its reader sees the cut.
std::string Shown(const std::string& text, std::size_t most, bool quote = false);

// What Shown reads of a text: its first most + 1 bytes at most, and its size. A text whose
// showing is put off (to another thread) waits in this form, at a bounded size however long it
// is; Shown(ExcerptOf(text, most), most, quote) is Shown(text, most, quote).
struct Excerpt {
  std::string head;
  std::size_t size = 0;
};
Excerpt ExcerptOf(const std::string& text, std::size_t most);
std::string Shown(const Excerpt& excerpt, std::size_t most, bool quote = false);

// "2024-05-01T09:30:00.123Z".
std::string UtcTime(std::chrono::system_clock::time_point time);
// "2024-05-01".
std::string UtcDate(std::chrono::system_clock::time_point time);

// An accounting record, texts quoted with Escaped:
//   user="alice" host="pc1" application="editor" pid=42 account="acc-1" document="report"
//   pages=3 copies=1 bytes=52100
// (one line); each text cut as Shown cuts it past mostPerText bytes.
std::string AccountingRecordText(const zam::iface::accountsettings::SubmitterInfo& submitter,
                                 const zam::iface::accountsettings::AccountingStruct& accounting,
                                 std::size_t mostPerText = std::numeric_limits<std::size_t>::max());

}  // namespace accounti_examples

#endif  // ACCOUNTI_EXAMPLES_LOGTEXT_H
