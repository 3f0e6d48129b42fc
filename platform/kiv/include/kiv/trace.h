// kiv: the trace and diagnostics facility.
//
// A report is made of two calls: kiv_trc_msg, kiv_sds_fatal or kiv_sds_warning begins it and
// returns a handle;
// kiv_trc_log or kiv_sds_log completes it with where it comes from and delivers it as one
// report to the sink. A handle is consumed by exactly one *_log call; a null handle is ignored.
//
// Threads: every function may be called from any thread at once. Reports reach the sink whole;
// the default sink writes one line per report to stderr and never interleaves two lines.
//
// Levels: trace_enabled(level) is true for 1 <= level <= N, where N is the value of the
// environment variable KIV_TRACE_LEVEL read at first use (unset, empty or 0: nothing is
// traced). Fatal reports and warnings are never gated. A warning tells of something that was
// put right on the spot (a setting that cannot be read, for which its default is used); a fatal
// report, of an operation that failed.
//
// Lines: the default sink writes a report as one calm line, "ACCOUNTI error: <message>"
// ("warning" for a warning, "trace" for a trace), with the report's detail (where it looked, as
// a ScopedDetail gave it) in parentheses after the message. Verbose lines add the kind, severity,
// message id, function, path and line; they are written when the environment variable
// KIV_VERBOSE, read at first use, is set to anything but empty or 0 (or after SetVerbose).
//
// Formats are printf formats written by code; outside text is only ever passed as an argument.
#ifndef KIV_TRACE_H
#define KIV_TRACE_H

#define KIV_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

KIV_API int trace_enabled(int level);
KIV_API void* kiv_trc_msg(const char* text);
KIV_API void kiv_trc_log(const char* path, int line, const char* function, const char* module, void* handle);
KIV_API void* kiv_sds_fatal(int severity, int message_id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
KIV_API void kiv_sds_log(const char* path, int line, const char* function, const char* module, void* handle);
// Begins a warning (severity 2), completed by kiv_sds_log as a fatal report is.
KIV_API void* kiv_sds_warning(int message_id, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <string>

namespace kiv {

enum class ReportKind { Trace, Fatal, Warning };

// One delivered report, as a sink receives it.
struct Report {
  using Kind = ReportKind;
  ReportKind kind = ReportKind::Trace;
  int severity = 0;
  int message_id = 0;
  std::string message;  // formatted
  std::string path;
  int line = 0;
  std::string function;
  std::string module;
  std::string detail;  // beside the message, from the ScopedDetail of the completing thread; may be empty
};

using Sink = std::function<void(const Report&)>;

// Replaces the process's sink and returns the previous one; an empty function restores the
// default stderr sink (and the default is returned as an empty function). The sink is called
// without any kiv lock held and may be called from several threads at once.
KIV_API Sink SetSink(Sink sink);

// Overrides the traced level (the KIV_TRACE_LEVEL value) and returns the previous one.
KIV_API int SetTraceLevel(int level);

// Makes the default sink's lines verbose or calm (the KIV_VERBOSE value) and returns the
// previous choice.
KIV_API bool SetVerbose(bool verbose);

// The one line that the default sink writes for a report, without the line feed: calm or
// verbose as chosen for the process, or as asked.
KIV_API std::string FormatReport(const Report& report);
KIV_API std::string FormatReport(const Report& report, bool verbose);

// ScopedDetail: while it lives, every report completed on the constructing thread carries
// detail (Report::detail), for a caller that knows more about a condition than the code making
// its report, whose message is fixed: where a connection was looked for. Scopes nest; the
// innermost one's detail is taken. Destroyed on the thread that made it, in reverse order.
class KIV_API ScopedDetail {
 public:
  explicit ScopedDetail(std::string detail);
  ~ScopedDetail();
  ScopedDetail(const ScopedDetail&) = delete;
  ScopedDetail& operator=(const ScopedDetail&) = delete;

 private:
  std::string detail_;
  const std::string* outer_;
};

}  // namespace kiv

#endif  // __cplusplus
#endif  // KIV_TRACE_H
