#ifndef IPC2_REMOTEERROR_H
#define IPC2_REMOTEERROR_H

#include <stdexcept>
#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// Thrown by ConnectionHandler::Send when the far side could not serve the request: no object
// under the request's id, a request the object refused, or an exception while serving it (its
// message is carried over). The connection stays usable.
// Reported: the far end has made a report of the failure itself (an object that refused the
// request says why), so that the caller need not report it again.
class IPC2_API RemoteError : public std::runtime_error {
 public:
  explicit RemoteError(const std::string& what, bool reported = false);
  ~RemoteError() override;

  bool Reported() const { return reported_; }

 private:
  bool reported_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_REMOTEERROR_H
