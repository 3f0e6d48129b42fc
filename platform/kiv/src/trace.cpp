/*
 * Builds fatal, warning and trace reports in two steps and hands each to a process-wide sink, or
 * to stderr when none is set. A first C call puts the message into a heap record and returns it as
 * an opaque handle; a second adds source position, module and the thread's current detail,
 * delivers the report and frees the record. Trace level and verbosity start from environment
 * variables and can be swapped at run time. Details nest per thread, while the sink is shared
 * under a lock.
 */
#include "kiv/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>

namespace kiv {
namespace {

int ReadLevelFromEnvironment() {
  const char* text = std::getenv("KIV_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long level = std::strtol(text, &end, 10);
  // Any trailing character rejects the whole text, so "2x" gives 0, as does "-1"; "5000" passes
  // here and is capped to 1000.
  if (*end != '\0' || level < 0) return 0;
  return level > 1000 ? 1000 : static_cast<int>(level);
}

std::atomic<int>& TraceLevel() {
  // The environment is read once, on first use; after that only SetTraceLevel changes the value.
  static std::atomic<int> level{ReadLevelFromEnvironment()};
  return level;
}

bool ReadVerboseFromEnvironment() {
  const char* text = std::getenv("KIV_VERBOSE");
  return text != nullptr && *text != '\0' && std::strcmp(text, "0") != 0;
}

std::atomic<bool>& Verbose() {
  static std::atomic<bool> verbose{ReadVerboseFromEnvironment()};
  return verbose;
}

// The detail of this thread's innermost ScopedDetail, or null.
thread_local const std::string* innermostDetail = nullptr;

void WriteToStderr(const Report& report) {
  // One fwrite per report under a lock, so that concurrent reports never share a line.
  static std::mutex* const lock = new std::mutex;
  std::string line = FormatReport(report);
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(*lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The sink is process-wide state; it is never destroyed so that reports made during static
// destruction of other libraries still have somewhere to go.
struct SinkSlot {
  std::mutex lock;
  std::shared_ptr<const Sink> sink;
};

SinkSlot& Slot() {
  static SinkSlot* const slot = new SinkSlot;
  return *slot;
}

void Deliver(const Report& report) {
  // The sink runs outside the lock on a shared copy, so it may itself report or call SetSink
  // without deadlock, and a sink replaced meanwhile stays alive until the call returns.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> guard(Slot().lock);
    sink = Slot().sink;
  }
  if (sink) {
    (*sink)(report);
  } else {
    WriteToStderr(report);
  }
}

struct Pending {
  Report report;
};

void* Begin(ReportKind kind, int severity, int message_id, std::string message) {
  auto* pending = new (std::nothrow) Pending;
  // A failed allocation drops the report quietly, because Complete returns at once on a null
  // handle.
  if (pending == nullptr) return nullptr;
  pending->report.kind = kind;
  pending->report.severity = severity;
  pending->report.message_id = message_id;
  pending->report.message = std::move(message);
  return pending;
}

void Complete(const char* path, int line, const char* function, const char* module, void* handle) {
  // Takes ownership of the record, so a handle may be completed only once.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(handle));
  if (!pending) return;
  Report& report = pending->report;
  report.path = path != nullptr ? path : "";
  report.line = line;
  report.function = function != nullptr ? function : "";
  report.module = module != nullptr ? module : "";
  // The detail is the one in force at completion, not when the message was formatted.
  if (innermostDetail != nullptr) report.detail = *innermostDetail;
  Deliver(report);
}

std::string Format(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(&text[0], text.size() + 1, format, args);
  return text;
}

}  // namespace

// An empty sink brings back stderr output. The old sink is returned so that a caller can restore
// it, but a thread that fetched it before the swap may still be running it.
Sink SetSink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard<std::mutex> guard(Slot().lock);
    previous = std::move(Slot().sink);
    Slot().sink = std::move(next);
  }
  return previous ? *previous : Sink();
}

int SetTraceLevel(int level) { return TraceLevel().exchange(level); }

bool SetVerbose(bool verbose) { return Verbose().exchange(verbose); }

std::string FormatReport(const Report& report) { return FormatReport(report, Verbose().load()); }

// Module M, a fatal message m and detail d give "M error: m (d)" in the terse form; an empty
// module prints as "-".
std::string FormatReport(const Report& report, bool verbose) {
  std::ostringstream line;
  line << (report.module.empty() ? "-" : report.module) << ' ';
  if (verbose) {
    line << (report.kind == ReportKind::Fatal ? "FATAL" : report.kind == ReportKind::Warning ? "WARNING" : "TRACE")
         << " severity=" << report.severity << " id=" << report.message_id << ' ' << report.function << " ("
         << report.path << ':' << report.line << ')';
  } else {
    line << (report.kind == ReportKind::Fatal ? "error" : report.kind == ReportKind::Warning ? "warning" : "trace");
    // An entry trace has no message: what it tells is the function entered.
    if (report.message.empty() && report.kind == ReportKind::Trace) line << ": " << report.function;
  }
  if (!report.message.empty()) line << ": " << report.message;
  if (!report.detail.empty()) line << " (" << report.detail << ')';
  return line.str();
}

// Scopes must end in reverse order on the thread that opened them, since each publishes the
// address of its own string and puts the outer pointer back when it ends.
ScopedDetail::ScopedDetail(std::string detail) : detail_(std::move(detail)), outer_(innermostDetail) {
  innermostDetail = &detail_;
}

ScopedDetail::~ScopedDetail() { innermostDetail = outer_; }

}  // namespace kiv

extern "C" {

int trace_enabled(int level) {
  int traced = kiv::TraceLevel().load(std::memory_order_relaxed);
  // With a trace level of 2, levels 1 and 2 give 1 and level 3 gives 0; a level below 1 is never
  // enabled.
  return level >= 1 && level <= traced ? 1 : 0;
}

void* kiv_trc_msg(const char* text) {
  return kiv::Begin(kiv::ReportKind::Trace, 0, 0, text != nullptr ? text : "");
}

void kiv_trc_log(const char* path, int line, const char* function, const char* module, void* handle) {
  kiv::Complete(path, line, function, module, handle);
}

void* kiv_sds_fatal(int severity, int message_id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = kiv::Format(format, args);
  va_end(args);
  return kiv::Begin(kiv::ReportKind::Fatal, severity, message_id, std::move(message));
}

void kiv_sds_log(const char* path, int line, const char* function, const char* module, void* handle) {
  kiv::Complete(path, line, function, module, handle);
}

void* kiv_sds_warning(int message_id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = kiv::Format(format, args);
  va_end(args);
  return kiv::Begin(kiv::ReportKind::Warning, 2, message_id, std::move(message));
}

}  // extern "C"
