#ifndef IPC2_SRC_REPORT_H
#define IPC2_SRC_REPORT_H

#include <kiv/trace.h>

namespace zam::proglibs::ipc2 {

inline constexpr char kModuleName[] = "IPC2";

}  // namespace zam::proglibs::ipc2

// A fatal report of the runtime: format and arguments as for printf, outside text only as an
// argument.
#define IPC2_REPORT_FATAL(function, ...)                                                       \
  ::kiv_sds_log(__FILE__, __LINE__, function, ::zam::proglibs::ipc2::kModuleName,              \
                ::kiv_sds_fatal(1, 11504, __VA_ARGS__))

// A warning of the runtime: something put right on the spot, such as a setting that cannot be
// read and whose default is used.
#define IPC2_REPORT_WARNING(function, ...)                                                     \
  ::kiv_sds_log(__FILE__, __LINE__, function, ::zam::proglibs::ipc2::kModuleName,              \
                ::kiv_sds_warning(11504, __VA_ARGS__))

#endif  // IPC2_SRC_REPORT_H
