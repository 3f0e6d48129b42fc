/*
 * Checks reports from the call that makes them to the sink that receives them. A report takes two
 * steps: kiv_sds_fatal, kiv_sds_warning or kiv_trc_msg returns a handle for the message, then
 * kiv_sds_log or kiv_trc_log takes that handle, adds path, line, function and module, and delivers
 * the result. Tests that need the delivered reports create a ReportCapture first and read them
 * back through Reports(). The trace level, the verbose choice and the sink outlive a test, so a
 * test that changes one puts the earlier value back.
 */
#include <kiv/trace.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReportCapture.h"

using testing_support::ReportCapture;

TEST(Trace, FatalReportIsDeliveredWholeByItsLogCall) {
  ReportCapture capture;
  // The argument itself holds a %s: formatting the finished text a second time would look for an
  // argument that does not exist.
  void* handle = kiv_sds_fatal(1, 11504, "Value is not a Result: %s", "x%sy");
  EXPECT_TRUE(capture.Reports().empty()) << "a report is delivered only when completed";
  kiv_sds_log("src\\accounti_toString.cpp", 42, "zam::iface::accounti::FromString", "ACCOUNTI", handle);
  auto reports = capture.Reports();
  // This has to be an ASSERT, since reports[0] below is out of range when nothing was delivered.
  ASSERT_EQ(1u, reports.size());
  const kiv::Report& report = reports[0];
  EXPECT_EQ(kiv::ReportKind::Fatal, report.kind);
  EXPECT_EQ(1, report.severity);
  EXPECT_EQ(11504, report.message_id);
  EXPECT_EQ("Value is not a Result: x%sy", report.message) << "an argument is never read as a format";
  EXPECT_EQ("src\\accounti_toString.cpp", report.path);
  EXPECT_EQ(42, report.line);
  EXPECT_EQ("zam::iface::accounti::FromString", report.function);
  EXPECT_EQ("ACCOUNTI", report.module);
}

TEST(Trace, AWarningIsDeliveredAndWrittenAsAWarning) {
  ReportCapture capture;
  // Level 0 turns traces off, which shows that warnings do not depend on the level.
  int previous = kiv::SetTraceLevel(0);
  kiv_sds_log("TransportSettings.cpp", 7, "zam::proglibs::ipc2::TransportSettings::FromEnvironment", "IPC2",
              kiv_sds_warning(11504, "%s=%s is not a number; the default is used", "IPC2_LANES", "many"));
  // Restored before the ASSERT, because a failing ASSERT leaves the test at once and would keep
  // level 0 for the tests after it.
  kiv::SetTraceLevel(previous);
  auto reports = capture.Reports();
  ASSERT_EQ(1u, reports.size()) << "never gated";
  EXPECT_EQ(kiv::ReportKind::Warning, reports[0].kind);
  // kiv_sds_warning takes no severity, unlike kiv_sds_fatal with its first argument; the report
  // carries 2 by itself.
  EXPECT_EQ(2, reports[0].severity);
  EXPECT_EQ("IPC2 warning: IPC2_LANES=many is not a number; the default is used",
            kiv::FormatReport(reports[0], false));
  EXPECT_EQ(
      "IPC2 WARNING severity=2 id=11504 zam::proglibs::ipc2::TransportSettings::FromEnvironment "
      "(TransportSettings.cpp:7): IPC2_LANES=many is not a number; the default is used",
      kiv::FormatReport(reports[0], true));
}

TEST(Trace, TraceMessageAndLevels) {
  ReportCapture capture;
  int previous = kiv::SetTraceLevel(0);
  EXPECT_EQ(0, trace_enabled(1));
  EXPECT_EQ(0, trace_enabled(2));
  kiv::SetTraceLevel(2);
  EXPECT_NE(0, trace_enabled(1));
  EXPECT_NE(0, trace_enabled(2));
  EXPECT_EQ(0, trace_enabled(3));
  // The level is an upper bound: at 2, levels 1 and 2 are enabled and 3 is not. Level 0 means off,
  // so asking for it gives 0 although 0 is below 2.
  EXPECT_EQ(0, trace_enabled(0));
  // An empty message still makes a report, so a trace can mark that a function was entered.
  kiv_trc_log("src\\accountiConnector.cpp", 7, "f", "ACCOUNTI", kiv_trc_msg(""));
  kiv::SetTraceLevel(previous);
  auto reports = capture.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(kiv::ReportKind::Trace, reports[0].kind);
  EXPECT_EQ("", reports[0].message);
  EXPECT_EQ(7, reports[0].line);
}

TEST(Trace, NullHandleAndNullTextsAreHarmless) {
  ReportCapture capture;
  kiv_sds_log("p", 1, "f", "m", nullptr);
  kiv_trc_log(nullptr, 1, nullptr, nullptr, kiv_trc_msg(nullptr));
  auto reports = capture.Reports();
  // The null handle delivers nothing, so the one report comes from kiv_trc_log. Its empty path
  // confirms this, as the other call passed "p".
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("", reports[0].path);
}

TEST(Trace, SetSinkReturnsThePreviousAndEmptyRestoresTheDefault) {
  std::atomic<int> first{0};
  // The sink refers to the local counter first, so it must be replaced before this test ends.
  kiv::Sink original = kiv::SetSink([&first](const kiv::Report&) { ++first; });
  kiv::Sink mine = kiv::SetSink(nullptr);
  ASSERT_TRUE(static_cast<bool>(mine));
  // Calling the returned function directly shows that it is the sink set above: the counter goes
  // from 0 to 1.
  mine(kiv::Report{});
  EXPECT_EQ(1, first.load());
  kiv::Sink restored = kiv::SetSink(original);
  EXPECT_FALSE(static_cast<bool>(restored)) << "the default sink is given back as an empty function";
}

TEST(Trace, ConcurrentReportsAreNeitherLostNorMixed) {
  ReportCapture capture;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The number i travels twice, in the message here and as the line in the next call. If two
        // threads' reports were mixed, the two values could differ.
        void* handle = kiv_sds_fatal(1, 11504, "thread %d report %d", t, i);
        kiv_sds_log("p", i, "f", "m", handle);
      }
    });
  }
  // Joining first ensures that all 8 * 200 = 1600 reports have been made before they are counted.
  for (auto& thread : threads) thread.join();
  auto reports = capture.Reports();
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), reports.size());
  for (const auto& report : reports) {
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(report.message.c_str(), "thread %d report %d", &t, &i));
    EXPECT_EQ(report.line, i) << "each report keeps its own fields";
  }
}

// A report is one calm line by default (a failed connect once read "ACCOUNTI FATAL severity=1
// id=11504 ..." for a normal condition); the verbose line names everything.
TEST(Trace, LinesAreCalmUnlessVerbose) {
  struct LineCase {
    const char* label;
    kiv::ReportKind kind;
    int severity;
    std::string message;
    std::string detail;
    const char* calm;
    const char* verbose;
  };
  // The calm line has module, kind and message, with a detail added in parentheses; the verbose
  // one adds severity, id, function and place. With an empty message the calm trace shows the
  // function instead, and the verbose line ends after the place without a colon.
  const LineCase kLines[] = {
      {"an error", kiv::ReportKind::Fatal, 1, "Unsupported method", "", "ACCOUNTI error: Unsupported method",
       "ACCOUNTI FATAL severity=1 id=11504 zam::iface::accounti::ServerSessionStub::Receive "
       "(src\\ServerSessionStub.cpp:12): Unsupported method"},
      {"an error and where it looked", kiv::ReportKind::Fatal, 1, "No connection to the server registered as ACCOUNTI",
       "looked for it at /run/x/ACCOUNTI",
       "ACCOUNTI error: No connection to the server registered as ACCOUNTI (looked for it at /run/x/ACCOUNTI)",
       "ACCOUNTI FATAL severity=1 id=11504 zam::iface::accounti::ServerSessionStub::Receive "
       "(src\\ServerSessionStub.cpp:12): No connection to the server registered as ACCOUNTI (looked for it at "
       "/run/x/ACCOUNTI)"},
      {"a warning", kiv::ReportKind::Warning, 2, "IPC2_LANES=many is not a number", "",
       "ACCOUNTI warning: IPC2_LANES=many is not a number",
       "ACCOUNTI WARNING severity=2 id=11504 zam::iface::accounti::ServerSessionStub::Receive "
       "(src\\ServerSessionStub.cpp:12): IPC2_LANES=many is not a number"},
      {"an entry trace names its function", kiv::ReportKind::Trace, 0, "", "",
       "ACCOUNTI trace: zam::iface::accounti::ServerSessionStub::Receive",
       "ACCOUNTI TRACE severity=0 id=11504 zam::iface::accounti::ServerSessionStub::Receive "
       "(src\\ServerSessionStub.cpp:12)"},
  };
  for (const LineCase& c : kLines) {
    kiv::Report report;
    report.kind = c.kind;
    report.severity = c.severity;
    report.message_id = 11504;
    report.message = c.message;
    report.detail = c.detail;
    report.path = "src\\ServerSessionStub.cpp";
    report.line = 12;
    report.function = "zam::iface::accounti::ServerSessionStub::Receive";
    report.module = "ACCOUNTI";
    EXPECT_EQ(c.calm, kiv::FormatReport(report, false)) << c.label;
    EXPECT_EQ(c.verbose, kiv::FormatReport(report, true)) << c.label;
    // Without a second argument FormatReport follows SetVerbose, so both settings are tried and
    // the earlier one is put back before the next case.
    const bool previous = kiv::SetVerbose(false);
    EXPECT_EQ(c.calm, kiv::FormatReport(report)) << c.label << ": the process's choice";
    kiv::SetVerbose(true);
    EXPECT_EQ(c.verbose, kiv::FormatReport(report)) << c.label << ": the process's choice";
    kiv::SetVerbose(previous);
  }
}

TEST(Trace, ADetailGoesWithTheReportsOfItsScopeAndThreadOnly) {
  ReportCapture capture;
  auto report = [](const char* message) {
    kiv_sds_log("p", 1, "f", "m", kiv_sds_fatal(1, 11504, "%s", message));
  };
  report("before");
  {
    kiv::ScopedDetail outer("outer");
    report("in outer");
    {
      kiv::ScopedDetail inner("inner");
      report("in inner");
      // The join keeps inner alive while the other thread reports and fixes the order of the
      // reports. The expected detail is empty because a ScopedDetail belongs to the thread that
      // made it.
      std::thread([&report] { report("another thread"); }).join();
    }
    report("in outer again");
  }
  report("after");
  std::vector<std::string> seen;
  // Message and detail are joined into one text, such as "in inner=inner", so a single comparison
  // checks order, count and pairing. The inner detail replaces the outer one, which returns when
  // the inner scope ends.
  for (const kiv::Report& made : capture.Reports()) seen.push_back(made.message + "=" + made.detail);
  const std::vector<std::string> expected = {"before=", "in outer=outer", "in inner=inner", "another thread=",
                                             "in outer again=outer", "after="};
  EXPECT_EQ(expected, seen);
}
