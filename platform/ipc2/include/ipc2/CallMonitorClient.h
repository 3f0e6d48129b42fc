#ifndef IPC2_CALLMONITORCLIENT_H
#define IPC2_CALLMONITORCLIENT_H

#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// CallMonitorClient: the watching side of a server's call monitor. Open connects to the monitor
// of the server registered under a name (in the runtime folder that the settings of this
// process name, checked as a client checks it), sends request, one line of words:
//   monitor json|text [interface=I] [method=M|I.M] [pid=N] [uid=N]
//   stats json|text
// and returns the connected socket, from which the server's lines are read until it closes: one
// per event (a notice of the events lost, when the reader is slow), or the figures. A server
// that refuses the watcher answers one line starting with "refused: " and closes. A server that
// stops serving (it unregisters) sends a monitor one last line, IsEnd, before it closes; one that
// just ends (a crash) closes without it. Older servers never send it.
// The caller owns the descriptor. Threads: any.
class IPC2_API CallMonitorClient {
 public:
  // The socket, or -1 with problem.
  static int Open(const std::string& name, const std::string& request, std::string& problem);
  // True for the line (without its newline) that says the server stopped serving, in either
  // form: "TIME end: the server stopped", {"time":"TIME","kind":"end"}. An event's line never is.
  static bool IsEnd(const std::string& line);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CALLMONITORCLIENT_H
