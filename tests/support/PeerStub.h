#ifndef ACCOUNTI_TESTS_TRANSPORT_PEERSTUB_H
#define ACCOUNTI_TESTS_TRANSPORT_PEERSTUB_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IStub.h>

#include "PeerCall.h"
#include "PeerState.h"

namespace transport_test {

// PeerStub: the object a transport test exports on either end of a connection. Its methods
// (the ids of Method) exercise what a transport must carry: nested calls, blocking, failures,
// sizes, concurrency and reference counting. Requests and replies are built with PeerCall.
// It keeps no connection of its own: it uses the one that delivers each request.
class PeerStub : public zam::proglibs::ipc2::IStub, public std::enable_shared_from_this<PeerStub> {
 public:
  enum Method : int {
    kBounce = 1,        // depth, peer object, flags -> hops (pid, tid, got the caller lock)
    kBlock = 2,         // ms -> released
    kRelease = 3,       // releases every blocked call
    kStubCount = 4,     // -> stubs of the delivering connection
    kNewSession = 5,    // index -> a ServerSession reference (one object per index)
    kLiveSessions = 6,  // -> sessions still alive in this process
    kFail = 7,          // text -> throws it
    kEcho = 8,          // size, byte -> that many bytes
    kPid = 9,           // -> process id
    kRendezvous = 10,   // callers -> met
    kReports = 11,      // -> the fatal reports of this process, a text
    kMirror = 12,       // any bytes -> the same bytes
    kCaller = 13,       // -> the caller's process id and user id, as the runtime tells them (-1 -1: none)
    kCallerSubject = 14,  // -> the caller's certificate subject, a text (empty: none)
  };
  enum BounceFlags : unsigned char {
    kTakeLock = 1,      // each hop takes the caller lock of its process
    kFromNewThread = 2, // each hop calls the next from a thread of its own (no call chain)
    kBlockAtEnd = 4,    // the last hop blocks (event "block") instead of returning
  };
  static constexpr char kTypeName[] = "Peer";

  PeerStub(std::shared_ptr<PeerState> state, int objectId);

  int GetObjectId() override { return objectId_; }
  void* GetImplementationAddress() override { return state_.get(); }
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
      std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection) override;
  void IncreaseReferenceCount() override { ++references_; }
  int DecreaseReferenceCount(int count) override { return references_ -= count; }
  bool IsValid() override { return true; }

  // Exports state's PeerStub on connection (the same stub each time) and returns its id.
  static int Export(const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection,
                    const std::shared_ptr<PeerState>& state);

 private:
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Bounce(zam::proglibs::ipc2::ByteStream& request,
                                                          zam::proglibs::ipc2::ConnectionHandler& connection);

  const std::shared_ptr<PeerState> state_;
  const int objectId_;
  int references_ = 1;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_PEERSTUB_H
