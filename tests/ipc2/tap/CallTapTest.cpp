// The call tap and its monitors: figures, the events' forms, the bounded queue of a monitor, and
// the monitor's door (who may watch, and a monitor that reads nothing).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CallEventText.h"
#include "CallMonitor.h"
#include "CallMonitorEndpoint.h"
#include "CallTap.h"
#include "Eventually.h"
#include "PeerCredentials.h"
#include "ReportCapture.h"
#include "ipc2/ByteStream.h"
#include "ipc2/CallDescriber.h"
#include "ipc2/CallMonitorClient.h"

namespace {

namespace ipc2 = zam::proglibs::ipc2;
using examples_testing::Eventually;
using ipc2::CallTap;

// A request: object id, module id, method id, then the argument bytes.
std::shared_ptr<ipc2::ByteStream> Request(int object, unsigned char module, int method, const std::string& args) {
  // Nine bytes of header come before the arguments, so a request with "abc" is 12 bytes long. The
  // tests of the byte figures count on this size.
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(9 + args.size()));
  unsigned char header[9];
  // Low byte first: object 5 becomes 05 00 00 00. The cast to unsigned comes before the shift, so
  // that a negative id would be cut into its bit pattern without sign bits shifted in.
  for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(static_cast<unsigned int>(object) >> (8 * i));
  header[4] = module;
  for (int i = 0; i < 4; ++i) header[5 + i] = static_cast<unsigned char>(static_cast<unsigned int>(method) >> (8 * i));
  stream->Write(header, 9);
  if (!args.empty()) stream->Write(args.data(), static_cast<unsigned int>(args.size()));
  return stream;
}

std::shared_ptr<ipc2::ByteStream> Reply(const std::string& bytes) {
  // The bytes go in as they are, with no header. That also makes it the way to build a request
  // that is too short, as one test below does.
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(bytes.size()));
  if (!bytes.empty()) stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  return stream;
}

// Method 7 is "Echo.say", one argument shown as its bytes; its result too.
class EchoDescriber : public ipc2::CallDescriber {
 public:
  bool Name(int methodId, std::string& interfaceName, std::string& method) const override {
    if (methodId != 7) return false;
    interfaceName = "Echo";
    method = "say";
    return true;
  }
  std::vector<std::string> Arguments(int, const unsigned char* bytes, std::size_t size) const override {
    // The bytes are handed on unescaped, so quotes and line ends in them are left to the event's
    // form to deal with.
    return {std::string(reinterpret_cast<const char*>(bytes), size)};
  }
  std::string Result(int, const unsigned char* bytes, std::size_t size) const override {
    return std::string(reinterpret_cast<const char*>(bytes), size);
  }
};

// The echo describer under the module "echo" while it lives.
struct EchoModule {
  // Register is static and its entry would outlive the test, so the destructor puts null under the
  // same name. A test that needs names for its calls holds one of these for its whole length.
  EchoModule() { ipc2::CallDescriber::Register("echo", std::make_shared<EchoDescriber>()); }
  ~EchoModule() { ipc2::CallDescriber::Register("echo", nullptr); }
};

// Connection 3 and lane 1 are fixed, and the event lines expected below spell them out. Only the
// user and the process vary between tests.
CallTap::Place PlaceOf(unsigned int uid, int pid) {
  CallTap::Place place;
  place.connection = 3;
  place.lane = 1;
  place.peer.uid = uid;
  place.peer.pid = pid;
  return place;
}

// Takes one call through the tap from its start to its end. Only an answered call hands over its
// reply, so the reply argument has no effect with another outcome, and only a remote error carries
// a text.
void Pass(CallTap& tap, int method, const std::string& args, CallTap::Outcome outcome, const std::string& reply = "") {
  CallTap::Call call(tap, CallTap::Direction::FromPeer, PlaceOf(1000, 42), *Request(5, 1, method, args), false);
  // Held in a local until the function returns, because End gets only the bare pointer.
  std::shared_ptr<ipc2::ByteStream> answer = Reply(reply);
  call.End(outcome, outcome == CallTap::Outcome::Answered ? answer.get() : nullptr,
           outcome == CallTap::Outcome::RemoteError ? "it broke" : "");
}

TEST(CallTap, FiguresCountEachMethodWithFailuresAndBytesBothWays) {
  CallTap tap;
  Pass(tap, 7, "abc", CallTap::Outcome::Answered, "xy");
  Pass(tap, 7, "", CallTap::Outcome::RemoteError);
  Pass(tap, 7, "", CallTap::Outcome::Lost);
  Pass(tap, 9, "", CallTap::Outcome::Answered);
  CallTap::Figures figures = tap.Stats();
  // Four calls make two rows, since the figures are kept per method: 7 is expected first with
  // three calls, then 9 with one.
  ASSERT_EQ(2u, figures.methods.size());
  const CallTap::MethodFigures& say = figures.methods[0];
  EXPECT_EQ(7, say.method);
  EXPECT_EQ(1, say.module);
  EXPECT_EQ(3u, say.calls);
  // The remote error and the lost call are the two failures; the answered one is none.
  EXPECT_EQ(2u, say.failures);
  // Requests count with their headers: 9 + 3 bytes for "abc", then 9 for each of the two without
  // arguments.
  EXPECT_EQ(12u + 9u + 9u, say.bytesIn);
  // Just the answered call brought a reply, the two bytes of "xy".
  EXPECT_EQ(2u, say.bytesOut);
  EXPECT_EQ(1u, figures.methods[1].calls);
}

TEST(CallTap, ARefusedRequestIsACallAndARefusalButNoFailure) {
  CallTap tap;
  Pass(tap, 7, "", CallTap::Outcome::Refused);
  Pass(tap, 7, "", CallTap::Outcome::Refused);
  CallTap::Figures figures = tap.Stats();
  ASSERT_EQ(1u, figures.methods.size());
  EXPECT_EQ(2u, figures.methods[0].calls);
  EXPECT_EQ(0u, figures.methods[0].failures);
  // Pass names no quota for its refusals, and they are counted under this one.
  EXPECT_EQ(2u, figures.refusals[static_cast<std::size_t>(CallTap::Quota::ReleasesNotHeld)]);
}

TEST(CallTap, ARequestTooShortForItsMethodCountsNowhere) {
  CallTap tap;
  // Four bytes end before the module and the method, which start at the fifth byte of a header.
  // The call is still ended as usual, and the tap has to leave it out of its figures without
  // failing.
  CallTap::Call call(tap, CallTap::Direction::FromPeer, PlaceOf(1, 1), *Reply("abcd"), false);
  call.End(CallTap::Outcome::Answered, nullptr, "");
  EXPECT_TRUE(tap.Stats().methods.empty());
}

// Durations come from a counter whose rate the tap measured: a known wait reads as about
// itself, not as a multiple of it.
TEST(CallTap, DurationsAreMicrosecondsWhateverTheTimeSource) {
  // Read before the first tick and again after the last, so the steady span encloses the measured
  // one and can serve as its upper bound.
  const auto from = std::chrono::steady_clock::now();
  const std::uint64_t first = CallTap::Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t last = CallTap::Ticks();
  const auto steady = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from);
  const std::uint64_t micros = CallTap::MicrosBetween(first, last);
  // The sleep lasts at least 50 ms; the 5 ms taken off here, and added to the upper bound, leave
  // room for an error in the measured rate.
  EXPECT_GE(micros, 45000u);
  EXPECT_LE(micros, static_cast<std::uint64_t>(steady.count()) + 5000u);
  // The readings are unsigned, so a plain subtraction in this order would wrap round to a huge
  // duration.
  EXPECT_EQ(0u, CallTap::MicrosBetween(last, first)) << "a reading before its start is no time";
}

TEST(CallTap, PercentilesAreTheBoundsOfTheBucketsThatHoldThem) {
  struct Case {
    const char* label;
    std::vector<std::pair<unsigned int, std::uint64_t>> buckets;  // bucket, calls
    std::uint64_t maxUs;
    double share;
    std::uint64_t expected;
  };
  // A percentile is the upper bound of the bucket its call falls in, but no more than maxUs. With
  // 98 calls in bucket 3 and 2 in bucket 10, the 99th of 100 is in bucket 10 and reads as the
  // maximum, 900. With 99 and 1 it is still in bucket 3 and reads as 8.
  const Case kCases[] = {
      {"one call", {{3, 1}}, 5, 0.5, 5},  // bucket 3 ends at 8, but nothing took more than 5
      {"median in the lower bucket", {{3, 6}, {10, 4}}, 900, 0.5, 8},
      {"p99 in the upper bucket", {{3, 98}, {10, 2}}, 900, 0.99, 900},
      {"p99 just inside the lower", {{3, 99}, {10, 1}}, 900, 0.99, 8},
      {"the last bucket holds the rest", {{CallTap::kBuckets - 1, 1}}, 1ull << 40, 0.5, 1ull << 40},
  };
  for (const Case& c : kCases) {
    CallTap::MethodFigures figures;
    for (auto [bucket, calls] : c.buckets) {
      figures.buckets[bucket] = calls;
      // The total has to agree with the buckets, as a share is taken of all the calls.
      figures.calls += calls;
    }
    figures.maxUs = c.maxUs;
    EXPECT_EQ(c.expected, figures.Percentile(c.share)) << c.label;
  }
}

TEST(CallMonitor, AFullQueueLosesEventsAndSaysHowManyAfterThoseItKept) {
  // Room for two events; the bound on bytes is far too large to matter here, so the count alone
  // decides what is lost.
  ipc2::CallMonitor monitor(2, 1 << 20);
  for (int i = 0; i < 5; ++i) {
    auto event = std::make_shared<CallTap::Event>();
    event->method = i;
    monitor.Offer(event);
  }
  ipc2::CallMonitor::EventPointer event;
  // Starts at a value that no step expects, so a Next that left it untouched would show.
  std::uint64_t lost = 99;
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ(0, event->method);
  EXPECT_EQ(0u, lost);
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ(1, event->method);
  // Events 2, 3 and 4 found the queue full. Their number comes with the last event kept, which
  // puts the gap where it belongs in the order of the calls.
  EXPECT_EQ(3u, lost);
  // With nothing queued and 0 as its last argument, Next returns false and does not wait for an
  // event.
  EXPECT_FALSE(monitor.Next(event, lost, 0));
  monitor.Offer(std::make_shared<CallTap::Event>());
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ(0u, lost) << "told once";
}

TEST(CallMonitor, EventsPastItsBytesAreLostAsThosePastItsCount) {
  const std::size_t base = sizeof(CallTap::Event);
  // An event is reckoned at its own size plus its texts. The first takes base + 100 and leaves
  // base + 50: too little for the second of 100, exactly enough for the one of 50. The count of
  // 100 is not reached, so each loss here is due to the bytes.
  ipc2::CallMonitor monitor(100, 2 * base + 150);
  for (std::size_t size : {100u, 100u, 50u, 1000000u}) {
    auto event = std::make_shared<CallTap::Event>();
    event->arguments.assign(size, 'a');
    monitor.Offer(event);
  }
  ipc2::CallMonitor::EventPointer event;
  std::uint64_t lost = 0;
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ(100u, event->arguments.size());
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ(50u, event->arguments.size()) << "the second of 100 did not fit, one of 50 did";
  EXPECT_EQ(2u, lost) << "and one alone larger than the bound";
  // Taken events give their bytes back.
  auto again = std::make_shared<CallTap::Event>();
  again->arguments.assign(100, 'b');
  // Fits only because both earlier events were taken: with them still queued, no bytes would be
  // left.
  monitor.Offer(again);
  ASSERT_TRUE(monitor.Next(event, lost, 0));
  EXPECT_EQ("b", event->arguments.substr(0, 1));
}

TEST(CallEventText, RequestLinesAreParsedOrRefusedWithTheReason) {
  struct Case {
    const char* line;
    bool ok;
    const char* problem;
  };
  // A filter is first judged by its form, then by its key and value: "method=" has a known key but
  // no value, while "colour=red" is well formed with a key that does not exist. A sign makes a pid
  // no number, so -1 is refused like x.
  const Case kCases[] = {
      {"monitor json", true, ""},
      {"stats text", true, ""},
      {"monitor text interface=Echo method=say pid=4 uid=0", true, ""},
      {"", false, "a request starts with monitor or stats"},
      {"watch json", false, "a request starts with monitor or stats"},
      {"monitor json pid=x", false, "pid is a number: x"},
      {"monitor json pid=-1", false, "pid is a number: -1"},
      {"monitor json colour=red", false, "no such filter: colour"},
      {"monitor json method=", false, "a filter is key=value: method="},
  };
  for (const Case& c : kCases) {
    // Made anew for each row, so that no filter of an earlier line is carried into the next.
    ipc2::CallEventText::Request request;
    std::string problem;
    EXPECT_EQ(c.ok, ipc2::CallEventText::Parse(c.line, request, problem)) << c.line;
    EXPECT_EQ(c.problem, problem) << c.line;
  }
}

TEST(CallEventText, JsonTextsAreAsciiWithEveryOtherByteEscaped) {
  struct Case {
    const char* label;
    // A std::string and not a plain pointer, because the row of controls holds a zero byte, at
    // which a pointer's text would end. That row gives its length, 6, for the same reason.
    std::string text;
    std::string json;
  };
  const Case kCases[] = {
      {"plain", "ab c", "\"ab c\""},
      {"quote and backslash", "a\"b\\", "\"a\\\"b\\\\\""},
      {"controls", std::string("\n\t\r\x01\x7f\0", 6), "\"\\n\\t\\r\\u0001\\u007f\\u0000\""},
      {"two bytes", "\xc3\xa9", "\"\\u00e9\""},
      {"three bytes", "\xe2\x82\xac", "\"\\u20ac\""},
      {"past the first plane", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"a stray byte", "a\xff" "b", "\"a\\ufffdb\""},
      {"a character cut off", "\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"an overlong form", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"no lead byte of four", "\xf5\x80", "\"\\ufffd\\ufffd\""},
      // Written \u0008 and \u000c by hand once; the library writes them short, as the client does.
      {"backspace and form feed", "\b\f\x1f", "\"\\b\\f\\u001f\""},
      // The library alone would make one U+FFFD of a cut-off character: each of its bytes makes one.
      {"a character cut off before text", "\xe2\x82" "A", "\"\\ufffd\\ufffdA\""},
      {"four bytes cut off", "\xf0\x9f\x98", "\"\\ufffd\\ufffd\\ufffd\""},
      {"continuation bytes alone", "\x80\xbf", "\"\\ufffd\\ufffd\""},
      {"an overlong form of three", "\xe0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"C1 controls", "\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},
      {"the last before the surrogates, of the first plane, of all", "\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\"\\ud7ff\\uffff\\udbff\\udfff\""},
      {"quotes and backslashes around a stray byte", "\"\\\xff\\\"", "\"\\\"\\\\\\ufffd\\\\\\\"\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.json, ipc2::CallEventText::Quote(c.text)) << c.label;
}

TEST(CallEventText, AnEventIsOneJsonLineWithItsCallDescribed) {
  EchoModule echo;
  CallTap tap;
  // Module ids count from 1 in this list: "echo" is module 1, and module 2, used at the end of the
  // test, has no name.
  tap.SetModules({"echo"});
  CallTap::Event event;
  // Microseconds since the epoch: the last six digits, 123456, are the fraction of the second in
  // the lines expected below.
  event.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1766520000123456));
  event.place = PlaceOf(1000, 42);
  event.hasHeader = true;
  event.objectId = 5;
  event.module = 1;
  event.method = 7;
  // Quotes and a line end tell the two forms apart: JSON escapes them and stays one line, while
  // the text form shows them as they are, so its event runs over two lines here.
  event.arguments = "hi \"you\"\n";
  event.result = "ok";
  // Set by hand, but in keeping with the call: 9 bytes of header and 9 of arguments in, the 2 of
  // "ok" out.
  event.bytesIn = 18;
  event.bytesOut = 2;
  event.durationUs = 31;
  ipc2::CallEventText::Request json;
  json.form = ipc2::CallEventText::Form::Json;
  EXPECT_EQ("{\"time\":\"2025-12-23T20:00:00.123456Z\",\"kind\":\"call\",\"direction\":\"in\",\"uid\":1000,\"pid\":42,"
            "\"connection\":3,\"lane\":1,\"object\":5,\"interface\":\"Echo\",\"method\":\"say\","
            "\"arguments\":[\"hi \\\"you\\\"\\n\"],\"result\":\"ok\",\"outcome\":\"ok\",\"error\":\"\","
            "\"bytesIn\":18,\"bytesOut\":2,\"durationUs\":31}\n",
            ipc2::CallEventText::Event(event, tap, json));
  // A request left at its defaults asks for the text form and filters nothing. In the line below,
  // the first ok is the result and the second the outcome.
  ipc2::CallEventText::Request text;
  EXPECT_EQ("2025-12-23T20:00:00.123456Z call in uid 1000 pid 42 connection 3 lane 1 Echo#5.say(hi \"you\"\n) -> ok ok "
            "[18 B in, 2 B out, 31 us]\n",
            ipc2::CallEventText::Event(event, tap, text));
  // A client of another host shows its certificate's subject, and no user of this machine.
  event.place.peer = ipc2::CallerIdentity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, "CN=host1,O=Site"};
  // The user id of all ones is shown as -1 and not as a large unsigned number. The subject appears
  // only with such a peer: the line expected above for a local one has no such key.
  EXPECT_THAT(ipc2::CallEventText::Event(event, tap, json),
              ::testing::HasSubstr("\"uid\":-1,\"pid\":0,\"subject\":\"CN=host1,O=Site\",\"connection\":3"));
  EXPECT_THAT(ipc2::CallEventText::Event(event, tap, text),
              ::testing::HasSubstr(" call in tls \"CN=host1,O=Site\" connection 3 lane 1 Echo#5.say("));
  // A module without a describer shows its ids.
  event.module = 2;
  // Without a describer the argument list is empty; the bytes themselves are not shown.
  EXPECT_THAT(ipc2::CallEventText::Event(event, tap, json),
              ::testing::HasSubstr("\"interface\":\"module 2\",\"method\":\"method 7\",\"arguments\":[]"));
}

TEST(CallEventText, OnlyTheEndLineIsTakenForTheServersEnd) {
  EchoModule echo;
  CallTap tap;
  tap.SetModules({"echo"});
  CallTap::Event event;
  event.hasHeader = true;
  event.module = 1;
  event.method = 7;
  event.result = "ok";
  ipc2::CallEventText::Request text;
  ipc2::CallEventText::Request json;
  json.form = ipc2::CallEventText::Form::Json;
  // IsEnd takes a line without its line end, while the texts made here finish with one.
  auto line = [](std::string withNewline) { return withNewline.substr(0, withNewline.size() - 1); };
  EXPECT_TRUE(ipc2::CallMonitorClient::IsEnd(line(ipc2::CallEventText::End(ipc2::CallEventText::Form::Text))));
  EXPECT_TRUE(ipc2::CallMonitorClient::IsEnd(line(ipc2::CallEventText::End(ipc2::CallEventText::Form::Json))));
  // A client's text that mimics the end line leaves an event an event.
  event.arguments = "x";
  // Here the phrase of the end line stands inside a result. In both forms the event has more text
  // around it, and that has to keep it from being taken for the end.
  event.result = "1 end: the server stopped";
  event.outcome = CallTap::Outcome::Answered;
  // Besides events, these cover an escaped "kind":"end" inside a JSON value, the lines that tell
  // of losses, a refusal that quotes the phrase, the phrase with nothing before it, and an empty
  // line.
  const std::string mimics[] = {
      line(ipc2::CallEventText::Event(event, tap, text)),
      line(ipc2::CallEventText::Event(event, tap, json)),
      "{\"time\":\"x\",\"kind\":\"call\",\"result\":\",\\\"kind\\\":\\\"end\\\"}\"}",
      line(ipc2::CallEventText::Lost(3, ipc2::CallEventText::Form::Text)),
      line(ipc2::CallEventText::Lost(3, ipc2::CallEventText::Form::Json)),
      "refused: end: the server stopped",
      " end: the server stopped",
      "",
  };
  for (const std::string& mimic : mimics) EXPECT_FALSE(ipc2::CallMonitorClient::IsEnd(mimic)) << mimic;
}

TEST(CallEventText, FiltersLeaveOutEventsThatDoNotMatchEveryOne) {
  EchoModule echo;
  CallTap tap;
  tap.SetModules({"echo"});
  CallTap::Event event;
  event.place = PlaceOf(1000, 42);
  event.hasHeader = true;
  event.module = 1;
  event.method = 7;
  struct Case {
    const char* line;
    bool shown;
  };
  // Filters are joined by "and": the last row has the right interface but the wrong user, and is
  // left out. A method may be given alone or with its interface in front, in which case both have
  // to match.
  const Case kCases[] = {
      {"monitor json", true},
      {"monitor json interface=Echo", true},
      {"monitor json interface=Other", false},
      {"monitor json method=say", true},
      {"monitor json method=Echo.say", true},
      {"monitor json method=Other.say", false},
      {"monitor json pid=42 uid=1000", true},
      {"monitor json pid=43", false},
      {"monitor json interface=Echo uid=0", false},
  };
  for (const Case& c : kCases) {
    ipc2::CallEventText::Request request;
    std::string problem;
    ASSERT_TRUE(ipc2::CallEventText::Parse(c.line, request, problem)) << c.line;
    // An event that is filtered out comes back as an empty text, not as an error.
    EXPECT_EQ(c.shown, !ipc2::CallEventText::Event(event, tap, request).empty()) << c.line;
  }
}

TEST(CallMonitorEndpoint, OnlyTheServersOwnUserAndRootMayWatch) {
  struct Case {
    uid_t peer;
    uid_t owner;
    bool allowed;
  };
  // The rule is not symmetric: root may watch the server of user 1000, but user 1000 may not watch
  // one that root runs.
  const Case kCases[] = {{1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {1000, 0, false}};
  for (const Case& c : kCases) {
    ipc2::PeerCredentials peer;
    peer.uid = c.peer;
    EXPECT_EQ(c.allowed, ipc2::CallMonitorEndpoint::MayWatch(peer, c.owner)) << c.peer << " of " << c.owner;
  }
}

// A folder of its own for the endpoint's socket, removed at the end.
class EndpointFolder {
 public:
  EndpointFolder() {
    // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the six
    // X's.
    char name[] = "/tmp/ipc2-monitor.XXXXXX";
    path_ = ::mkdtemp(name);
  }
  // The tests declare the folder before the endpoint, so the endpoint is destroyed first and its
  // socket is out of use by the time the folder goes.
  ~EndpointFolder() { std::system(("rm -rf " + path_).c_str()); }
  std::string Socket() const { return path_ + "/.echo.monitor"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The caller owns the descriptor it gets and closes it; after a failed connect there is none to
// close, only -1.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the field, which was zeroed above, so the path keeps its terminating zero.
  // A longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What comes from fd (a socket or a pipe) until it closes, or for at most ten seconds.
std::string ReadAll(int fd) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    // Waits in steps of 100 ms, so that the deadline is looked at even when nothing comes.
    if (::poll(&watch, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // The other end's close (0) and an error both end the text. The caller cannot tell either from
    // the deadline by the text alone.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(CallMonitorEndpoint, AnotherUserIsRefusedWithALineAndAReport) {
  EndpointFolder folder;
  testing_support::ReportCapture reports;
  auto tap = std::make_shared<CallTap>();
  std::string problem;
  // As root, a child that becomes another user knocks; else this process knocks at the door of a
  // server that a made-up user runs.
  const bool root = ::geteuid() == 0;
  // Either way the one who knocks is neither the owner nor root, the two users that MayWatch lets
  // in.
  const uid_t owner = root ? 0 : ::geteuid() + 1;
  auto endpoint = ipc2::CallMonitorEndpoint::Start(folder.Socket(), "echo", tap, owner, problem);
  ASSERT_TRUE(endpoint) << problem;
  std::string answer;
  if (root) {
    // mkdtemp makes a folder that only its owner can enter, and a connect needs write access to
    // the socket. Without both changes the child would fail in Dial and not get as far as the
    // refusal under test.
    ASSERT_EQ(0, ::chmod(folder.Path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(folder.Socket().c_str(), 0666));
    int pipes[2];
    ASSERT_EQ(0, ::pipe(pipes));
    // The child leaves through _exit on each path, so it runs none of the parent's destructors,
    // which would remove the folder, and none of the tests that follow.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipes[0]);
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int fd = Dial(folder.Socket());
      if (fd < 0) ::_exit(3);
      ::send(fd, "monitor json\n", 13, MSG_NOSIGNAL);
      std::string text = ReadAll(fd);
      if (::write(pipes[1], text.data(), text.size()) < 0) ::_exit(4);
      ::_exit(0);
    }
    ::close(pipes[1]);
    // The parent's own copy of the write end is closed by now, so the child's exit ends the pipe.
    // Were it open, ReadAll would wait out its ten seconds.
    answer = ReadAll(pipes[0]);
    ::close(pipes[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code names the step that failed: 2 the change of user, 3 the connect, 4 the write
    // to the pipe.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    int fd = Dial(folder.Socket());
    ASSERT_GE(fd, 0);
    ::send(fd, "monitor json\n", 13, MSG_NOSIGNAL);
    answer = ReadAll(fd);
    ::close(fd);
  }
  const std::string peer = root ? "65534" : std::to_string(::geteuid());
  EXPECT_EQ("refused: user " + peer + " may not watch the calls of this server\n", answer);
  EXPECT_FALSE(tap->Watched());
  ASSERT_EQ(1u, reports.FatalMessages().size());
  // The group and the process differ from run to run and are matched as numbers; both users are
  // known and compared exactly.
  EXPECT_THAT(reports.FatalMessages()[0],
              ::testing::MatchesRegex("The server echo refused a call monitor from user " + peer +
                                      ", group [0-9]+, process [0-9]+: only user " + std::to_string(owner) +
                                      " and root may watch its calls"));
}

TEST(CallMonitorEndpoint, AMonitorThatReadsNothingLosesEventsAndIsToldWhenItReads) {
  EchoModule echo;
  EndpointFolder folder;
  auto tap = std::make_shared<CallTap>();
  tap->SetModules({"echo"});
  std::string problem;
  auto endpoint = ipc2::CallMonitorEndpoint::Start(folder.Socket(), "echo", tap, ::geteuid(), problem);
  ASSERT_TRUE(endpoint) << problem;
  int fd = Dial(folder.Socket());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(13, ::send(fd, "monitor json\n", 13, MSG_NOSIGNAL));
  // The send returns before the endpoint has read the request, and calls that pass before the
  // monitor is attached would not reach it.
  ASSERT_TRUE(Eventually([&] { return tap->Watched(); }));
  // Far more than the queue and the socket hold: each call goes on without waiting for the
  // monitor (were it to wait, this would never end).
  const std::string args(200, 'a');
  // Each request is 209 bytes, so the calls come to about 4 MB even before they are written as
  // JSON.
  for (int i = 0; i < 20000; ++i) Pass(*tap, 7, args, CallTap::Outcome::Answered, "ok");
  std::string seen;
  // What is read is gathered in one string, since a line may be split between two reads. The
  // receive itself does not block; the waiting is left to Eventually.
  ASSERT_TRUE(Eventually([&] {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) seen.append(chunk, static_cast<std::size_t>(n));
    return seen.find("\"kind\":\"lost\"") != std::string::npos;
  }));
  const std::size_t at = seen.find("\"kind\":\"lost\",\"count\":");
  ASSERT_NE(std::string::npos, at);
  // 22 is the length of the text searched for, so the number is read from just after the colon, up
  // to the first character that is no digit.
  EXPECT_GT(std::atoll(seen.c_str() + at + 22), 0);
  EXPECT_THAT(seen, ::testing::StartsWith("{\"time\":"));
  ::close(fd);
  // The monitor's end detaches it.
  EXPECT_TRUE(Eventually([&] { return !tap->Watched(); }));
}

TEST(CallMonitorEndpoint, WatchersAreBoundedInNumberAndInWhatTheyMayAsk) {
  EndpointFolder folder;
  auto tap = std::make_shared<CallTap>();
  std::string problem;
  auto endpoint = ipc2::CallMonitorEndpoint::Start(folder.Socket(), "echo", tap, ::geteuid(), problem);
  ASSERT_TRUE(endpoint) << problem;
  std::vector<int> watchers;
  // The descriptors are kept open in the list, because a watcher that closes gives up its place.
  for (unsigned int i = 0; i < ipc2::CallMonitorEndpoint::kMostSessions; ++i) {
    int fd = Dial(folder.Socket());
    ASSERT_GE(fd, 0);
    ::send(fd, "monitor json\n", 13, MSG_NOSIGNAL);
    watchers.push_back(fd);
  }
  // All have to be attached before one more knocks, or that one might still find room.
  ASSERT_TRUE(Eventually([&] { return tap->Stats().monitors == ipc2::CallMonitorEndpoint::kMostSessions; }));
  int tooMany = Dial(folder.Socket());
  ASSERT_GE(tooMany, 0);
  ::send(tooMany, "monitor json\n", 13, MSG_NOSIGNAL);
  EXPECT_EQ("refused: 8 monitors watch this server already\n", ReadAll(tooMany));
  ::close(tooMany);
  for (int fd : watchers) ::close(fd);
  // The places have to be free again before the next part, whose requests would otherwise be
  // refused for the number of watchers and not for what they ask.
  ASSERT_TRUE(Eventually([&] { return tap->Stats().monitors == 0; }));
  // With room again: a request that does not read is refused, and one that never comes (or
  // never ends its line) is closed after its time.
  struct Case {
    const char* label;
    std::string request;  // empty: sends nothing
    std::string answer;
  };
  // Only a whole line that does not parse gets an answer. The other three are closed without a
  // word, and the 300 bytes have no line end either.
  const Case kRequests[] = {
      {"no such request", "watch everything\n", "refused: a request starts with monitor or stats\n"},
      {"no request", "", ""},
      {"a line without its end", "monitor json", ""},
      {"a line past its size", std::string(300, 'm'), ""},
  };
  for (const Case& c : kRequests) {
    int fd = Dial(folder.Socket());
    ASSERT_GE(fd, 0) << c.label;
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(c.answer, ReadAll(fd)) << c.label;
    // ReadAll ends at the endpoint's close, not at its own deadline.
    char byte = 0;
    // A receive that does not block gives 0 once the other end has closed, but -1 while it is open
    // and silent, which tells the close from ReadAll's deadline.
    EXPECT_EQ(0, ::recv(fd, &byte, 1, MSG_DONTWAIT)) << c.label << ": closed by the endpoint";
    ::close(fd);
  }
  EXPECT_FALSE(tap->Watched());
}

TEST(CallMonitorEndpoint, AnEndpointThatStopsTellsEachMonitorInItsForm) {
  for (const char* request : {"monitor text\n", "monitor json\n"}) {
    EndpointFolder folder;
    auto tap = std::make_shared<CallTap>();
    std::string problem;
    auto endpoint = ipc2::CallMonitorEndpoint::Start(folder.Socket(), "echo", tap, ::geteuid(), problem);
    ASSERT_TRUE(endpoint) << problem;
    int fd = Dial(folder.Socket());
    ASSERT_GE(fd, 0);
    ::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
    ASSERT_TRUE(Eventually([&] { return tap->Watched(); }));
    // Stops the endpoint while the monitor is attached. The client's end stays open, so the last
    // line can still be read from it.
    endpoint.reset();
    std::string text = ReadAll(fd);
    ::close(fd);
    ASSERT_FALSE(text.empty()) << request;
    EXPECT_EQ('\n', text.back());
    // No call was passed to this tap, so the end line is all the monitor may receive.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_TRUE(ipc2::CallMonitorClient::IsEnd(text.substr(0, text.size() - 1))) << text;
  }
}

TEST(CallMonitorEndpoint, StatsAreSentWholeAndTheStreamEnds) {
  EchoModule echo;
  EndpointFolder folder;
  auto tap = std::make_shared<CallTap>();
  tap->SetModules({"echo"});
  // Passed before the endpoint exists: the figures are the tap's own, and count calls that no
  // monitor saw.
  Pass(*tap, 7, "x", CallTap::Outcome::Answered);
  std::string problem;
  auto endpoint = ipc2::CallMonitorEndpoint::Start(folder.Socket(), "echo", tap, ::geteuid(), problem);
  ASSERT_TRUE(endpoint) << problem;
  int fd = Dial(folder.Socket());
  ASSERT_GE(fd, 0);
  ::send(fd, "stats json\n", 11, MSG_NOSIGNAL);
  // No close is needed from this side: the endpoint ends the stream after the figures, and ReadAll
  // returns at that.
  std::string text = ReadAll(fd);
  ::close(fd);
  // One call with 9 bytes of header and 1 of argument gives 10 in. Its reply is empty, so it is
  // answered with 0 bytes out and no failure.
  EXPECT_THAT(text, ::testing::HasSubstr("\"methods\":[{\"interface\":\"Echo\",\"method\":\"say\",\"calls\":1,"
                                         "\"failures\":0,\"bytesIn\":10,\"bytesOut\":0,"));
  EXPECT_THAT(text, ::testing::EndsWith("}]}\n"));
}

}  // namespace
