#ifndef IPC2_ISTUB_H
#define IPC2_ISTUB_H

#include <memory>

#include "ipc2/Api.h"
#include "ipc2/NonCopyable.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

// IStub: the home end of one exported object on one connection. The connection's stub table
// owns it; it is handed each request addressed to its object id.
class IPC2_API IStub : public NonCopyable {
 public:
  IStub();
  virtual ~IStub();

  virtual int GetObjectId() = 0;
  virtual void* GetImplementationAddress() = 0;
  // Serves one request (the object id already taken off) and returns the reply, or an empty
  // pointer when the request is refused.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  virtual void IncreaseReferenceCount() = 0;
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool IsValid() = 0;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_ISTUB_H
