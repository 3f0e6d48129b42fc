#ifndef ACCOUNTI_EXAMPLES_CALLLOG_H
#define ACCOUNTI_EXAMPLES_CALLLOG_H

#include <accounti/ToString.h>

#include <cstddef>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>

#include "LogText.h"
#include "Refusal.h"

namespace accounti_server {

// CallLog: the server's log, one line per call that reaches it and one per event, on the
// stream it is given (stderr in the program):
//   2024-05-01T09:30:00.123Z ServerSession[alice].setAccountId(acc-1) -> done
//   2024-05-01T09:30:00.125Z ServerSession[alice].getAccountidFile(../x) -> RESULT_READ_ERROR
//   2024-05-01T09:30:00.127Z ServerSession[alice].setAccountId(a b) refused: not an account id (...)
//   2024-05-01T09:30:00.130Z Settings.getSetting([a]) failed: the store is closed
// Results are in the module's text forms. A line costs a bounded size whatever a client sends:
// what names the call in the server's own words (a session's label holds its name as Shown
// writes it); arguments, results, reasons and events are outside text, or grow with it, and
// each is written as Shown writes it, cut past kMostTextBytes, so that a client's text can
// neither break a line nor reach a terminal as a control sequence. Quiet drops every line.
// Journal: when the log goes to the journal, each line begins with the priority the journal
// reads: <6> a call done, <5> an event, <4> a refusal, <3> a failure.
// Threads: any number at once; the lock covers the write of one line and nothing else.
class CallLog {
 public:
  static constexpr std::size_t kMostTextBytes = 4096;

  CallLog(std::ostream& out, bool quiet, bool journal = false) : out_(out), quiet_(quiet), journal_(journal) {}

  // Runs body, writes the line of the call "what(arguments) -> result", and returns body's
  // result. A Refusal from body is logged as "refused: <why>", any other exception as
  // "failed: <what>"; both are thrown on.
  template <class Body>
  auto Call(const std::string& what, const std::string& arguments, Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        Write(kInfo, Head(what, arguments) + " -> done");
      } else {
        Result result = body();
        Write(kInfo, Head(what, arguments) + " -> " + Shown(zam::iface::accounti::ToString(result)));
        return result;
      }
    } catch (const Refusal& refusal) {
      Write(kWarning, Head(what, arguments) + " refused: " + Shown(refusal.what()));
      throw;
    } catch (const std::exception& error) {
      Write(kError, Head(what, arguments) + " failed: " + Shown(error.what()));
      throw;
    }
  }

  void Event(const std::string& text) { Write(kNotice, Shown(text)); }

  // text as it goes into a line: escaped, and cut past kMostTextBytes.
  static std::string Shown(const std::string& text) { return accounti_examples::Shown(text, kMostTextBytes); }

 private:
  static std::string Head(const std::string& what, const std::string& arguments) {
    return what + "(" + Shown(arguments) + ")";
  }
  // The journal's priorities (syslog's levels).
  static constexpr char kError[] = "<3>";
  static constexpr char kWarning[] = "<4>";
  static constexpr char kNotice[] = "<5>";
  static constexpr char kInfo[] = "<6>";

  void Write(const char* priority, const std::string& line);

  std::ostream& out_;
  const bool quiet_;
  const bool journal_;
  std::mutex lock_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_CALLLOG_H
