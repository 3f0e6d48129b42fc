// The server's call log: the texts of its lines, and their way to the stream off the calling
// thread: what a blocked stream drops and how the loss is told, what a stop writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlockingStream.h"
#include "CallLog.h"
#include "Eventually.h"
#include "LogText.h"
#include "Refusal.h"

using accounti_server::CallLog;
using accounti_server::Refusal;
using examples_testing::BlockingStream;
using examples_testing::Eventually;

namespace {

constexpr std::size_t kTimeBytes = 24;  // "2024-05-01T09:30:00.123Z"

// A line as written: its priority when the log goes to the journal, the time, and the rest.
struct WrittenLine {
  std::string priority;
  std::string time;
  std::string body;
};

std::vector<WrittenLine> LinesOf(const std::string& text, bool journal) {
  std::vector<WrittenLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t start = journal ? 3 : 0;
    WrittenLine written;
    written.priority = line.substr(0, start);
    written.time = line.substr(start, kTimeBytes);
    written.body = line.size() > start + kTimeBytes + 1 ? line.substr(start + kTimeBytes + 1) : "";
    lines.push_back(written);
  }
  return lines;
}

std::vector<std::string> BodiesOf(const std::string& text) {
  std::vector<std::string> bodies;
  for (const WrittenLine& line : LinesOf(text, false)) bodies.push_back(line.body);
  return bodies;
}

// One line of each kind, its priority, and texts at the edges of the cut.
struct LineCase {
  const char* name;
  std::function<void(CallLog&)> write;
  const char* priority;
  std::string body;
};

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::string kCutMark = "\xe2\x80\xa6\"";

const LineCase kLineCases[] = {
    {"call without a result", [](CallLog& log) { log.Call("S.ping", "", [] {}); }, "<6>", "S.ping() -> done"},
    {"result and argument escaped",
     [](CallLog& log) { log.Call("S.name", "a\nb\x1b[2J", [] { return std::string("x\ty"); }); }, "<6>",
     "S.name(a\\nb\\x1b[2J) -> x\\ty"},
    {"boolean result", [](CallLog& log) { log.Call("S.check", "acc-1", [] { return true; }); }, "<6>",
     "S.check(acc-1) -> 1"},
    {"refusal",
     [](CallLog& log) {
       EXPECT_THROW(log.Call("S.set", "a b", [] { throw Refusal("not an account id\n"); }), Refusal);
     },
     "<4>", "S.set(a b) refused: not an account id\\n"},
    {"failure",
     [](CallLog& log) {
       EXPECT_THROW(log.Call("S.get", "", []() -> int { throw std::runtime_error("the store is closed"); }),
                    std::runtime_error);
     },
     "<3>", "S.get() failed: the store is closed"},
    {"event", [](CallLog& log) { log.Event("dropped a client session: \x07"); }, "<5>",
     "dropped a client session: \\x07"},
    // The edges of the cut: the whole text up to kMostTextBytes escaped, else its beginning
    // and its size, also when escaping is what takes it past.
    {"argument of the most bytes", [](CallLog& log) { log.Call("S.f", std::string(4096, 'a'), [] {}); }, "<6>",
     "S.f(" + std::string(4096, 'a') + ") -> done"},
    {"argument one byte past",
     [](CallLog& log) { log.Call("S.f", std::string(4097, 'a'), [] {}); }, "<6>",
     "S.f(\"" + std::string(4096, 'a') + kCutMark + " (4097 bytes)) -> done"},
    {"argument past by its escapes",
     [](CallLog& log) { log.Call("S.f", std::string(2049, '\n'), [] {}); }, "<6>",
     "S.f(\"" + Repeated("\\n", 2048) + kCutMark + " (2049 bytes)) -> done"},
    {"result of megabytes",
     [](CallLog& log) { log.Call("S.name", "", [] { return std::string(1 << 20, 'r'); }); }, "<6>",
     "S.name() -> \"" + std::string(4096, 'r') + kCutMark + " (1048576 bytes)"},
};

TEST(CallLog, EachKindOfLineHasItsTextAndPriority) {
  for (bool journal : {false, true}) {
    for (const LineCase& c : kLineCases) {
      std::ostringstream out;
      {
        CallLog log(out, false, journal);
        c.write(log);
      }
      std::vector<WrittenLine> lines = LinesOf(out.str(), journal);
      ASSERT_EQ(1u, lines.size()) << c.name << ": " << out.str();
      EXPECT_EQ(journal ? c.priority : "", lines[0].priority) << c.name;
      EXPECT_EQ(c.body, lines[0].body) << c.name;
    }
  }
}

TEST(CallLog, QuietWritesNothing) {
  std::ostringstream out;
  {
    CallLog log(out, true);
    log.Call("S.ping", "", [] {});
    log.Event("an event");
    EXPECT_TRUE(log.Flush(std::chrono::seconds(10)));
  }
  EXPECT_EQ("", out.str());
}

// The time of a line is that of the call, not of its writing, which here comes later.
TEST(CallLog, ALineCarriesTheTimeOfItsCall) {
  BlockingStream stream;
  CallLog log(stream, false);
  std::string before = accounti_examples::UtcTime(std::chrono::system_clock::now());
  log.Call("S.ping", "", [] {});
  std::string after = accounti_examples::UtcTime(std::chrono::system_clock::now());
  // The clock moves past the call's millisecond before anything is written.
  ASSERT_TRUE(Eventually([&] { return accounti_examples::UtcTime(std::chrono::system_clock::now()) > after; }));
  stream.Release();
  ASSERT_TRUE(log.Flush(std::chrono::seconds(10)));
  std::vector<WrittenLine> lines = LinesOf(stream.Text(), false);
  ASSERT_EQ(1u, lines.size());
  EXPECT_LE(before, lines[0].time);
  EXPECT_GE(after, lines[0].time);
}

// While the stream blocks, the writer holds one line in its write and the queue takes what its
// length leaves; the rest is dropped at once, counted, and told after the lines kept.
struct DropCase {
  const char* name;
  std::size_t queueLimit;
  int handedWhileBlocked;
  std::vector<std::string> written;
};

const DropCase kDropCases[] = {
    {"a queue of one", 1, 1, {"0", "1 log line was dropped: the log could not keep up", "after"}},
    {"a queue of two", 2, 4, {"0", "1", "3 log lines were dropped: the log could not keep up", "after"}},
};

TEST(CallLog, ABlockedStreamDropsAndCountsWhatTheQueueCannotHoldAndStallsNoCaller) {
  for (const DropCase& c : kDropCases) {
    BlockingStream stream;
    CallLog log(stream, false, false, c.queueLimit);
    log.Event("0");
    ASSERT_TRUE(Eventually([&] { return stream.Entered(); })) << c.name;

    std::atomic<bool> handed{false};
    std::thread caller([&] {
      for (int i = 1; i <= c.handedWhileBlocked; ++i) log.Event(std::to_string(i));
      handed = true;
    });
    EXPECT_TRUE(Eventually([&] { return handed.load(); })) << c.name << ": a caller waited for the stream";
    EXPECT_FALSE(log.Flush(std::chrono::milliseconds(20))) << c.name << ": a flush is bounded";
    EXPECT_EQ(static_cast<std::uint64_t>(c.handedWhileBlocked + 1 - static_cast<int>(c.queueLimit)),
              log.DroppedLines())
        << c.name;

    stream.Release();
    caller.join();
    ASSERT_TRUE(log.Flush(std::chrono::seconds(10))) << c.name;
    log.Event("after");
    ASSERT_TRUE(log.Flush(std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(c.written, BodiesOf(stream.Text())) << c.name << ": the loss is told once, where it was";
  }
}

// Short lines are bounded by the queue's length; a hostile client's long texts by their bytes,
// long before the length.
TEST(CallLog, LongLinesAreBoundedByTheirBytesBeforeTheQueuesLength) {
  BlockingStream stream;
  CallLog log(stream, false, false, 100000);
  log.Event("first");
  ASSERT_TRUE(Eventually([&] { return stream.Entered(); }));
  const int calls = 1000;
  const std::string huge(8192, 'x');
  for (int i = 0; i < calls; ++i) log.Call("S.name", huge, [&] { return huge; });
  std::uint64_t dropped = log.DroppedLines();
  // A line keeps about 8 KiB of its two texts: the bound takes about 500.
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(calls));

  stream.Release();
  ASSERT_TRUE(log.Flush(std::chrono::seconds(10)));
  std::vector<std::string> bodies = BodiesOf(stream.Text());
  ASSERT_EQ(static_cast<std::size_t>(calls) - dropped + 2, bodies.size());
  EXPECT_EQ(std::to_string(dropped) + " log lines were dropped: the log could not keep up", bodies.back());
}

// What was handed before a stop is written: from several threads at once, each thread's lines
// in its order.
TEST(CallLog, EveryLineHandedBeforeTheEndIsWrittenInEachThreadsOrder) {
  const int threads = 4;
  const int perThread = 1000;  // together within the queue's length: none may be dropped
  std::ostringstream out;
  {
    CallLog log(out, false);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&log, t] {
        for (int i = 0; i < perThread; ++i) {
          log.Call("T" + std::to_string(t) + ".call", std::to_string(i), [] {});
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
  }
  std::vector<int> next(threads, 0);
  std::size_t count = 0;
  for (const std::string& body : BodiesOf(out.str())) {
    ++count;
    ASSERT_EQ('T', body[0]) << body;
    int t = body[1] - '0';
    ASSERT_TRUE(t >= 0 && t < threads) << body;
    EXPECT_EQ("T" + std::to_string(t) + ".call(" + std::to_string(next[t]) + ") -> done", body);
    ++next[t];
  }
  EXPECT_EQ(static_cast<std::size_t>(threads * perThread), count);
}

}  // namespace
