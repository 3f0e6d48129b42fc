/*
 * Serves the test calls that PeerCall builds, on whichever side of a connection exports it.
 * Receive decodes the method and either collects result bytes in one buffer for a common reply at
 * the end or returns a reply made by the case itself. What must outlast one call lives in the
 * shared PeerState. Bounce sends calls back over the same connection, so that two stubs can nest
 * calls in each other and report where each level ran.
 */
#include "PeerStub.h"

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <accounti/ServerSessionMarshaller.h>
#include <ipc2/Caller.h>
#include <ipc2/Wire.h>

namespace transport_test {

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;

// The object id is kept so that Bounce can name this stub as the target of the return call.
PeerStub::PeerStub(std::shared_ptr<PeerState> state, int objectId) : state_(std::move(state)), objectId_(objectId) {}

// The address of state and the type name identify the stub to the connection. The factory captures
// the shared pointer, so the stub it makes keeps the state alive.
int PeerStub::Export(const std::shared_ptr<ipc2::ConnectionHandler>& connection, const std::shared_ptr<PeerState>& state) {
  return connection
      ->GetOrCreateStub(state.get(), kTypeName, [state](int id) { return std::make_shared<PeerStub>(state, id); })
      ->GetObjectId();
}

std::shared_ptr<ipc2::ByteStream> PeerStub::Receive(std::shared_ptr<ipc2::ByteStream> request,
                                                    std::shared_ptr<ipc2::ConnectionHandler> connection) {
  request->Read(1);  // module id
  int method = PeerCall::ReadInt(*request);
  std::vector<unsigned char> out;
  auto putInt = [&out](std::int32_t value) {
    unsigned char bytes[4];
    ipc2::wire::StoreLittleEndian(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
  };
  switch (method) {
    case kBounce:
      return Bounce(*request, *connection);
    case kBlock:
      out.push_back(state_->Block(std::chrono::milliseconds(PeerCall::ReadInt(*request))) ? 1 : 0);
      break;
    case kRelease:
      state_->Release();
      break;
    case kStubCount:
      putInt(static_cast<std::int32_t>(connection->StubCount()));
      break;
    case kNewSession: {
      // This local pointer keeps a newly made session alive until Encode has run, as PeerState
      // holds only a weak one.
      auto session = state_->Session(PeerCall::ReadInt(*request));
      auto reply = connection->Allocate(4);
      zam::iface::accounti::ServerSessionMarshaller::Encode(reply, session, connection);
      return reply;
    }
    case kLiveSessions:
      putInt(state_->LiveSessions());
      break;
    case kFail:
      // The caller chooses the text of the exception, which leaves Receive instead of a reply.
      throw std::runtime_error(PeerCall::ReadText(*request));
    case kEcho: {
      // The reply's size comes from the argument, not from the request's length, so a small
      // request can ask for a large reply. Bytes after the value are not read.
      int size = PeerCall::ReadInt(*request);
      unsigned char value = *request->Read(1);
      auto reply = connection->Allocate(size);
      std::vector<unsigned char> bytes(static_cast<std::size_t>(size), value);
      reply->Write(bytes.data(), static_cast<unsigned int>(size));
      return reply;
    }
    case kPid:
      putInt(static_cast<std::int32_t>(::getpid()));
      break;
    case kRendezvous:
      // Succeeds only if n calls are being served at once; calls served one after another would
      // each time out.
      out.push_back(state_->Rendezvous(PeerCall::ReadInt(*request), 5s) ? 1 : 0);
      break;
    case kReports: {
      std::string text = state_->Reports();
      putInt(static_cast<std::int32_t>(text.size()));
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
    case kCaller: {
      std::optional<ipc2::CallerIdentity> caller = ipc2::Caller::Current();
      // -1 stands for no known caller, in both fields.
      putInt(caller ? static_cast<std::int32_t>(caller->pid) : -1);
      putInt(caller ? static_cast<std::int32_t>(caller->uid) : -1);
      break;
    }
    case kCallerSubject: {
      std::optional<ipc2::CallerIdentity> caller = ipc2::Caller::Current();
      std::string subject = caller ? caller->subject : std::string();
      putInt(static_cast<std::int32_t>(subject.size()));
      out.insert(out.end(), subject.begin(), subject.end());
      break;
    }
    case kMirror: {
      // The module and method are already consumed, so what remains is exactly the arguments.
      unsigned int size = request->Remaining();
      auto reply = connection->Allocate(static_cast<int>(size));
      reply->Write(request->Read(size), size);
      return reply;
    }
    default:
      return nullptr;  // refused: the runtime answers with an error
  }
  auto reply = connection->Allocate(static_cast<int>(out.size()));
  reply->Write(out.data(), static_cast<unsigned int>(out.size()));
  return reply;
}

// Records this hop, then calls the peer with depth - 1 and this stub's own id as the next peer, so
// the calls alternate between the two. The nested hops are appended to this one: depth 2 gives
// three hops, outermost first.
std::shared_ptr<ipc2::ByteStream> PeerStub::Bounce(ipc2::ByteStream& request, ipc2::ConnectionHandler& connection) {
  int depth = PeerCall::ReadInt(request);
  int peer = PeerCall::ReadInt(request);
  unsigned char flags = *request.Read(1);
  // Lives until the method returns, so a lock taken here is still held during the nested call.
  std::unique_lock<CallerLock> hold(state_->callerLock, std::defer_lock);
  // Starts as locked, so a hop that was not asked to take the lock reports true.
  Hop self{static_cast<int>(::getpid()), ThreadId(), true};
  if ((flags & kTakeLock) != 0) self.locked = hold.try_lock_for(2s);
  std::vector<Hop> hops{self};
  if (depth > 0) {
    std::shared_ptr<ipc2::ByteStream> reply;
    auto call = [&] {
      reply = PeerCall(peer, kBounce).Int(depth - 1).Int(objectId_).Byte(flags).Send(connection);
    };
    if ((flags & kFromNewThread) != 0) {
      // The nested call leaves from another thread while this one keeps the lock. The join comes
      // before reply is read, and call refers to locals of this method.
      std::thread caller(call);
      caller.join();
    } else {
      call();
    }
    if (!reply) {
      state_->Event("nested-lost");
      // A failed nested call leaves a hop with pid -1 in its place, so the caller can see where
      // the chain broke.
      hops.push_back(Hop{-1, -1, false});
    } else {
      for (const Hop& hop : PeerCall::ReadHops(*reply)) hops.push_back(hop);
    }
  } else if ((flags & kBlockAtEnd) != 0) {
    // Only the deepest hop blocks, with every outer call still waiting for its reply.
    state_->Block(20s);
  }
  // A count of 4 bytes, then 4 + 4 + 1 for each hop: three hops take 31 bytes.
  auto reply = connection.Allocate(static_cast<int>(4 + hops.size() * 9));
  unsigned char bytes[4];
  ipc2::wire::StoreLittleEndian(bytes, static_cast<std::int32_t>(hops.size()));
  reply->Write(bytes, 4);
  for (const Hop& hop : hops) {
    ipc2::wire::StoreLittleEndian(bytes, static_cast<std::int32_t>(hop.pid));
    reply->Write(bytes, 4);
    ipc2::wire::StoreLittleEndian(bytes, static_cast<std::int32_t>(hop.tid));
    reply->Write(bytes, 4);
    unsigned char locked = hop.locked ? 1 : 0;
    reply->Write(&locked, 1);
  }
  return reply;
}

}  // namespace transport_test
