#ifndef ACCOUNTI_EXAMPLES_CALLLOG_H
#define ACCOUNTI_EXAMPLES_CALLLOG_H

#include <accounti/ToString.h>

#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>

namespace accounti_server {

// CallLog: the server's log, one line per call that reaches it and one per event, on the
// stream it is given (stderr in the program):
//   2024-05-01T09:30:00.123Z ServerSession[alice].setAccountId(acc-1) -> done
//   2024-05-01T09:30:00.125Z ServerSession[alice].getAccountidFile(../x) -> RESULT_READ_ERROR
//   2024-05-01T09:30:00.130Z Settings.getSetting([a]) failed: the store is closed
// Results are in the module's text forms; every line is passed through Escaped, so a client's
// text cannot break a line or reach a terminal as a control sequence. Quiet drops call and
// event lines alike.
// Threads: any number at once; the lock covers the write of one line and nothing else.
class CallLog {
 public:
  CallLog(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

  // Runs body, writes the line of the call "what(arguments) -> result", and returns body's
  // result. An exception from body is logged as "failed: <what>" and thrown on.
  template <class Body>
  auto Call(const std::string& what, const std::string& arguments, Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        Write(what + "(" + arguments + ") -> done");
      } else {
        Result result = body();
        Write(what + "(" + arguments + ") -> " + zam::iface::accounti::ToString(result));
        return result;
      }
    } catch (const std::exception& error) {
      Write(what + "(" + arguments + ") failed: " + error.what());
      throw;
    }
  }

  void Event(const std::string& text) { Write(text); }

 private:
  void Write(const std::string& line);

  std::ostream& out_;
  const bool quiet_;
  std::mutex lock_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_CALLLOG_H
