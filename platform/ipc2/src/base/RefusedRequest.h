#ifndef IPC2_SRC_REFUSEDREQUEST_H
#define IPC2_SRC_REFUSEDREQUEST_H

#include <string>

#include "ipc2/RemoteError.h"

namespace zam::proglibs::ipc2 {

// RefusedRequest: a request of the peer that this end refuses as one the peer cannot make (a
// release of an object this end does not hold for it), reported once where it was found. The
// engine declines it, and the tap counts it with the refusals rather than as a failed call.
class RefusedRequest : public RemoteError {
 public:
  explicit RefusedRequest(const std::string& what) : RemoteError(what, true) {}
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_REFUSEDREQUEST_H
