#ifndef IPC2_REMOTEERROR_H
#define IPC2_REMOTEERROR_H

#include <stdexcept>
#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// Thrown by ConnectionHandler::Send when the far side could not serve the request: no object
// under the request's id, a request the object refused, or an exception while serving it (its
// message is carried over). The connection stays usable.
class IPC2_API RemoteError : public std::runtime_error {
 public:
  explicit RemoteError(const std::string& what);
  ~RemoteError() override;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_REMOTEERROR_H
