#ifndef IPC2_IPC2_H
#define IPC2_IPC2_H

// The IPC runtime: connections, message buffers and the per-connection tables of stubs and
// proxies, in namespace zam::proglibs::ipc2.
#include "ipc2/ByteStream.h"
#include "ipc2/CallDescriber.h"
#include "ipc2/CallMonitorClient.h"
#include "ipc2/Caller.h"
#include "ipc2/CloseListener.h"
#include "ipc2/ConnectionHandler.h"
#include "ipc2/Connector.h"
#include "ipc2/IProxy.h"
#include "ipc2/IReceiver.h"
#include "ipc2/IServerListener.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"
#include "ipc2/NonCopyable.h"
#include "ipc2/RemoteError.h"
#include "ipc2/Wire.h"

#endif  // IPC2_IPC2_H
