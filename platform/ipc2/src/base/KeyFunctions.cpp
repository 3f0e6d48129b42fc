// Out-of-line destructors give the exported exception and interface classes one home for their
// type information, so that catching and casting work across the shared libraries.
#include "ipc2/CloseListener.h"
#include "ipc2/IProxy.h"
#include "ipc2/IReceiver.h"
#include "ipc2/IServerListener.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"
#include "ipc2/RemoteError.h"

namespace zam::proglibs::ipc2 {

MalformedMessage::MalformedMessage(const std::string& what) : std::runtime_error(what) {}
MalformedMessage::~MalformedMessage() = default;

RemoteError::RemoteError(const std::string& what, bool reported) : std::runtime_error(what), reported_(reported) {}
RemoteError::~RemoteError() = default;

IStub::IStub() = default;
IStub::~IStub() = default;

CloseListener::CloseListener() = default;
CloseListener::~CloseListener() = default;

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

IReceiver::~IReceiver() = default;

namespace Ipc {
IServerListener::~IServerListener() = default;
}  // namespace Ipc

}  // namespace zam::proglibs::ipc2
