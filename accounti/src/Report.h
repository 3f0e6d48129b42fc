#ifndef ACCOUNTI_SRC_REPORT_H
#define ACCOUNTI_SRC_REPORT_H

#include <kiv/trace.h>

namespace zam::iface::accounti {

inline constexpr char kModuleName[] = "ACCOUNTI";
inline constexpr int kFatalSeverity = 1;
inline constexpr int kFatalMessageId = 11504;

}  // namespace zam::iface::accounti

// The module's fatal report: kiv_sds_fatal with the printf format and its arguments, completed
// by kiv_sds_log with the given source path, this line and the qualified function name. Outside
// text is only ever an argument, never part of the format.
#define ACCOUNTI_REPORT_FATAL(path, function, ...) \
  ACCOUNTI_MODULE_REPORT_FATAL(::zam::iface::accounti::kModuleName, path, function, __VA_ARGS__)

// The entry trace of an operation, made only when level 2 is traced.
#define ACCOUNTI_TRACE_ENTRY(path, function) \
  ACCOUNTI_MODULE_TRACE_ENTRY(::zam::iface::accounti::kModuleName, path, function)

// The same for the generated units of another module, which report under that module's own
// name (its registration name) with accounti's severity and message id.
#define ACCOUNTI_MODULE_REPORT_FATAL(module, path, function, ...)                                   \
  ::kiv_sds_log(path, __LINE__, function, module,                                                   \
                ::kiv_sds_fatal(::zam::iface::accounti::kFatalSeverity,                             \
                                ::zam::iface::accounti::kFatalMessageId, __VA_ARGS__))

#define ACCOUNTI_MODULE_TRACE_ENTRY(module, path, function)                                         \
  do {                                                                                              \
    if (::trace_enabled(2) != 0) {                                                                  \
      ::kiv_trc_log(path, __LINE__, function, module, ::kiv_trc_msg(""));                           \
    }                                                                                               \
  } while (false)

#endif  // ACCOUNTI_SRC_REPORT_H
