/*
 * Checks how kiv reports are built in two steps: a message call formats the text and returns a
 * handle, and the log call that takes the handle adds path, line, function and module and delivers
 * the report to the sink. Tests of delivery put a ReportCapture in place first and compare the
 * fields it collected. The sink and the trace level outlive a single test, so a test that changes
 * either one puts the old value back.
 */
#include <kiv/trace.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReportCapture.h"

using testing_support::ReportCapture;

TEST(Trace, FatalReportIsDeliveredWholeByItsLogCall) {
  ReportCapture capture;
  // The argument itself contains "%s". Formatted once it stays "x%sy"; a second pass over the
  // finished text would look for an argument that does not exist.
  void* handle = kiv_sds_fatal(1, 11504, "Value is not a Result: %s", "x%sy");
  EXPECT_TRUE(capture.Reports().empty()) << "a report is delivered only when completed";
  kiv_sds_log("src\\accounti_toString.cpp", 42, "zam::iface::accounti::FromString", "ACCOUNTI", handle);
  auto reports = capture.Reports();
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
  // Level 0 switches traces off, so a warning that still arrives shows that warnings do not depend
  // on the level.
  int previous = kiv::SetTraceLevel(0);
  kiv_sds_log("TransportSettings.cpp", 7, "zam::proglibs::ipc2::TransportSettings::FromEnvironment", "IPC2",
              kiv_sds_warning(11504, "%s=%s is not a number; the default is used", "IPC2_LANES", "many"));
  kiv::SetTraceLevel(previous);
  auto reports = capture.Reports();
  ASSERT_EQ(1u, reports.size()) << "never gated";
  EXPECT_EQ(kiv::ReportKind::Warning, reports[0].kind);
  EXPECT_EQ(2, reports[0].severity);
  EXPECT_EQ(
      "IPC2 WARNING severity=2 id=11504 zam::proglibs::ipc2::TransportSettings::FromEnvironment "
      "(TransportSettings.cpp:7): IPC2_LANES=many is not a number; the default is used",
      kiv::FormatReport(reports[0]));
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
  // With level 2 set, 1 and 2 are enabled, 3 lies above the level, and 0 does not count as an
  // enabled level.
  EXPECT_EQ(0, trace_enabled(0));
  kiv_trc_log("src\\accountiConnector.cpp", 7, "f", "ACCOUNTI", kiv_trc_msg(""));
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // carry level 2 into later tests.
  kiv::SetTraceLevel(previous);
  auto reports = capture.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(kiv::ReportKind::Trace, reports[0].kind);
  EXPECT_EQ("", reports[0].message);
  EXPECT_EQ(7, reports[0].line);
}

TEST(Trace, NullHandleAndNullTextsAreHarmless) {
  ReportCapture capture;
  // The null handle delivers nothing, while the null texts in the next call still give a report,
  // with an empty path. That is why two log calls leave one report.
  kiv_sds_log("p", 1, "f", "m", nullptr);
  kiv_trc_log(nullptr, 1, nullptr, nullptr, kiv_trc_msg(nullptr));
  auto reports = capture.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("", reports[0].path);
}

TEST(Trace, SetSinkReturnsThePreviousAndEmptyRestoresTheDefault) {
  std::atomic<int> first{0};
  // This sink refers to a local variable, so it must be out of place before the test returns; the
  // next line already takes it out and gets it back as a callable function.
  kiv::Sink original = kiv::SetSink([&first](const kiv::Report&) { ++first; });
  kiv::Sink mine = kiv::SetSink(nullptr);
  ASSERT_TRUE(static_cast<bool>(mine));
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
        void* handle = kiv_sds_fatal(1, 11504, "thread %d report %d", t, i);
        // The loop index goes into both the message and the line number, so a report that mixed
        // the fields of two calls would show a mismatch below.
        kiv_sds_log("p", i, "f", "m", handle);
      }
    });
  }
  // All threads have to finish before the count is taken: 8 threads with 200 reports each make
  // 1600.
  for (auto& thread : threads) thread.join();
  auto reports = capture.Reports();
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kEach), reports.size());
  for (const auto& report : reports) {
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(report.message.c_str(), "thread %d report %d", &t, &i));
    EXPECT_EQ(report.line, i) << "each report keeps its own fields";
  }
}

TEST(Trace, DefaultLineNamesEverything) {
  kiv::Report report;
  report.kind = kiv::ReportKind::Fatal;
  report.severity = 1;
  report.message_id = 11504;
  report.message = "Unsupported method";
  report.path = "src\\ServerSessionStub.cpp";
  report.line = 12;
  report.function = "zam::iface::accounti::ServerSessionStub::Receive";
  report.module = "ACCOUNTI";
  EXPECT_EQ(
      "ACCOUNTI FATAL severity=1 id=11504 zam::iface::accounti::ServerSessionStub::Receive "
      "(src\\ServerSessionStub.cpp:12): Unsupported method",
      kiv::FormatReport(report));
}
