#ifndef ACCOUNTI_EXAMPLES_CALLLOG_H
#define ACCOUNTI_EXAMPLES_CALLLOG_H

#include <accounti/MethodInfo.h>
#include <accounti/ProxyBase.h>
#include <accounti/ToString.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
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
// Results are in the module's text forms; references never as addresses (ReferenceText). A line costs a bounded size whatever a client sends:
// what names the call in the server's own words (a session's label holds its name as Shown
// writes it); arguments, results, reasons and events are outside text, or grow with it, and
// each is written as Shown writes it, cut past kMostTextBytes, so that a client's text can
// neither break a line nor reach a terminal as a control sequence. Quiet drops every line.
// Journal: when the log goes to the journal, each line begins with the priority the journal
// reads: <6> a call done, <5> an event, <4> a refusal or lost lines, <3> a failure.
// Writing: a call's thread only hands the parts of its line, and the time, to a queue, and
// returns; the log's own writer thread escapes them, formats the time and writes the lines in
// the order they were handed, so the reply never waits for the stream. A line that finds the
// log idle is written at once; one that follows a write within kGatherTime waits for the rest
// of that time (or until the queue is half full), so that a stream of calls costs one write
// per batch and no wake-up per call. The queue holds at
// most queueLimit lines and kMostHeldBytes (lines being written included); a line that finds
// it full is dropped and counted, never waited for, and once the writer has caught up it
// writes "N log lines were dropped: the log could not keep up" where they would have been.
// Threads: any number at once. The lock covers the queue and its counts, never the stream:
// a stream that blocks stalls the writer alone. Flush waits, within a bound, for the lines
// handed before it. The destructor writes what is queued and then ends the writer: the
// stream must outlive the log.
class CallLog {
 public:
  static constexpr std::size_t kMostTextBytes = 4096;
  static constexpr std::size_t kDefaultQueueLimit = 4096;
  // Normal lines are far below a kilobyte, those of a hostile client's texts about 9 KiB:
  // the queue's length bounds the first, this the second.
  static constexpr std::size_t kMostHeldBytes = 4 << 20;
  static constexpr std::chrono::milliseconds kGatherTime{20};

  // queueLimit: the lines that may wait, at least 1.
  CallLog(std::ostream& out, bool quiet, bool journal = false, std::size_t queueLimit = kDefaultQueueLimit);
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Runs body, hands over the line of the call "what(arguments) -> result", and returns body's
  // result. A Refusal from body is logged as "refused: <why>", any other exception as
  // "failed: <what>"; both are thrown on. The result is written in its text form (ToString).
  template <class Body>
  auto Call(const std::string& what, const std::string& arguments, Body&& body) -> decltype(body()) {
    return Call(what, arguments, std::forward<Body>(body),
                [](const auto& result) { return zam::iface::accounti::ToString(result); });
  }
  // The same, with the result's text from resultText(result): for a reference, which ToString
  // would write as an address.
  template <class Body, class ResultText>
  auto Call(const std::string& what, const std::string& arguments, Body&& body, ResultText&& resultText)
      -> decltype(body()) {
    using Result = decltype(body());
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        Hand(kInfo, &what, arguments, " -> done", std::string());
      } else {
        Result result = body();
        if (!quiet_) Hand(kInfo, &what, arguments, " -> ", resultText(result));
        return result;
      }
    } catch (const Refusal& refusal) {
      Hand(kWarning, &what, arguments, " refused: ", refusal.what());
      throw;
    } catch (const std::exception& error) {
      Hand(kError, &what, arguments, " failed: ", error.what());
      throw;
    }
  }

  void Event(const std::string& text) { Hand(kNotice, nullptr, std::string(), "", text); }
  // "Interface.method": a method of the module as its call describer and the monitor name it,
  // from the constants generated with the method ids (accounti/<Interface>Methods.h).
  static std::string MethodName(const char* typeName, const zam::iface::accounti::MethodInfo& method) {
    return std::string(typeName) + "." + method.name;
  }
  // A reference to a client's object (a proxy) as the call monitor writes it: its interface and
  // the id the client gave it, "ClientSession#1"; an object of this process by its interface
  // alone, and an empty reference as "none". Never its address.
  template <class I>
  static std::string ReferenceText(const char* interfaceName, const std::shared_ptr<I>& reference) {
    if (!reference) return "none";
    const auto* proxy = dynamic_cast<const zam::iface::accounti::ProxyBase*>(reference.get());
    return proxy != nullptr ? std::string(interfaceName) + "#" + std::to_string(proxy->GetObjectId()) : interfaceName;
  }

  // Waits until every line handed before the call is written (or counted as dropped, and that
  // count written), for most at the longest; false when the time ran out first.
  bool Flush(std::chrono::milliseconds most);

  // The lines dropped since the log began.
  std::uint64_t DroppedLines() const;

  // text as it goes into a line: escaped, and cut past kMostTextBytes.
  static std::string Shown(const std::string& text) { return accounti_examples::Shown(text, kMostTextBytes); }

 private:
  // A line as it waits: the parts a call handed over, raw, at a bounded size.
  struct Line {
    const char* priority;
    std::chrono::system_clock::time_point time;
    bool call;  // "what(arguments)joint" before the tail; an event is its tail alone
    std::string what;
    accounti_examples::Excerpt arguments;
    const char* joint;
    accounti_examples::Excerpt tail;

    std::size_t Bytes() const { return sizeof(Line) + what.size() + arguments.head.size() + tail.head.size(); }
  };

  // The journal's priorities (syslog's levels).
  static constexpr char kError[] = "<3>";
  static constexpr char kWarning[] = "<4>";
  static constexpr char kNotice[] = "<5>";
  static constexpr char kInfo[] = "<6>";

  // Queues the line, or counts it as dropped; never waits for the writer. what is null for an
  // event.
  void Hand(const char* priority, const std::string* what, const std::string& arguments, const char* joint,
            const std::string& tail);
  // Half the queue's bound taken: the writer is not to wait.
  bool Crowded() const;
  void AppendLine(std::string& text, const char* priority, std::chrono::system_clock::time_point time,
                  const std::string& line) const;
  // The writer thread's loop.
  void Write();

  std::ostream& out_;
  const bool quiet_;
  const bool journal_;
  const std::size_t queueLimit_;

  mutable std::mutex lock_;
  std::condition_variable queued_;   // a line waits in queue_, or the writer is to end
  std::condition_variable written_;  // the writer has written another batch
  std::deque<Line> queue_;
  std::size_t heldLines_ = 0;  // in queue_ and being written
  std::size_t heldBytes_ = 0;
  std::uint64_t handed_ = 0;       // lines handed over, queued or dropped
  std::uint64_t done_ = 0;         // of those, the first done_ are written or reported dropped
  std::uint64_t dropped_ = 0;      // dropped and not yet reported
  std::uint64_t droppedInAll_ = 0;
  bool idle_ = false;  // the writer sleeps until a line comes
  int flushes_ = 0;    // Flush calls waiting
  bool ending_ = false;
  // Last: it starts once everything it reads is made.
  std::thread writer_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_CALLLOG_H
