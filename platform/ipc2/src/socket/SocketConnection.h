#ifndef IPC2_SRC_SOCKETCONNECTION_H
#define IPC2_SRC_SOCKETCONNECTION_H

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallReceiver.h"
#include "ServingPool.h"
#include "TransportSettings.h"
#include "UserConnections.h"
#include "ipc2/ConnectionHandler.h"

namespace zam::proglibs::ipc2 {

class CallEngine;
class IReceiver;

// SocketConnection: one end of a connection between two processes over Unix stream sockets:
// the connection's object tables (ConnectionHandler) over its lanes, a CallEngine each, which
// hand it the peer's requests (CallReceiver).
//
// Lanes: the calls of one connection may be spread over several sockets, so that threads
// calling at once are woken by a reader each, in parallel, rather than all by one. The first
// lane is the socket of the hellos; the server adds the sockets that join. A client's calls go
// on lanes of their own (LaneOpener: it connects one more socket and joins it with the
// connection's key), a thread mostly on the same one, and one more is opened when a call finds
// every one busy, up to the bound; the first lane then carries the server's own calls, the
// only requests that come outside the client's calls, so that a calling lane needs no watching
// thread and a plain call costs its send and its read. While the first lane is in shared
// memory, a lone call (none other in flight on the connection) goes on the first lane itself,
// which costs no more there (ShmLane), and lanes are opened only when calls overlap: an idle
// client costs the server one socket, not two. A call that is part of a call chain
// goes out on the lane the chain came in on, so that the peer finds the thread that waits in
// it; a server's other calls go on the first lane. The tables of stubs and proxies are the
// connection's, one for all lanes. The loss of any lane is the loss of the connection: every
// lane ends, each after serving what its peer sent on it before (CallEngine::End), and the
// stubs go once the last lane has, so that a release sent on one lane as the peer exits is
// served whichever lane sees the end first. This end's own Close drops what is queued.
//
// Send: the calling thread blocks until its own reply has come; any number of threads may
// send at once. An empty reply means the connection is lost (or the call timed out); a failure
// on the far end throws RemoteError and leaves the connection usable.
// Lifetime: a client end is owned by its users (proxies, stubs) and closes the connection when
// the last of them lets go. A server end lives while the connection is open. Either end drops
// its stubs, releasing their implementations, when the connection ends.
class SocketConnection final : public ConnectionHandler, public CallReceiver {
 public:
  // Connects one more socket to the peer and joins it to connection; empty when that fails.
  using LaneOpener = std::function<std::shared_ptr<CallEngine>(const std::shared_ptr<SocketConnection>& connection)>;

  // owner: the registered connector of a server end, told when the connection ends.
  SocketConnection(bool isServer, std::vector<std::string> modules, std::shared_ptr<CallEngine> lane,
                   std::weak_ptr<IReceiver> owner, unsigned int mostLanes, std::size_t objectLimit);
  ~SocketConnection() override;

  // A client end: how to open more lanes. Before the connection is handed out.
  void SetLaneOpener(LaneOpener opener) { opener_ = std::move(opener); }
  // A client end: the first call that waits for its reply waits at most timeoutMs (besides the
  // call timeout). Before the connection is handed out.
  void BoundFirstCall(int timeoutMs) { firstCallMs_.store(timeoutMs); }
  // A client end whose first lane has moved into shared memory: lone calls go on it. Before the
  // connection is handed out.
  void CallOnFirstLane() { firstLaneCalls_ = true; }
  // A server end: a socket that joined, and its place in the user's connection quota; false
  // when the connection has ended or has its most lanes (the channel is then the caller's to
  // close).
  // reserved: it takes the place ReserveLane kept for it.
  bool AddLane(std::shared_ptr<CallEngine> lane, std::shared_ptr<UserConnections::Slot> slot = nullptr,
               bool reserved = false);
  unsigned int Lanes() const { return laneCount_.load(std::memory_order_acquire); }
  // A server end: keeps a lane's place while its join is answered, so that joins that come at
  // once never pass most lanes (or the connection's own bound); 0 when none is left, else the
  // lane's number for the tap, one per join, never one of another lane's.
  // ReleaseLane gives the place back when the lane does not join.
  unsigned int ReserveLane(unsigned int most);
  void ReleaseLane();

  // A message beyond the frame limit is refused here, before anything is written into it. An
  // empty one is the same message every time, shared and never changed.
  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  // Never blocks: see CallEngine::Post. Opens no lane; a client posts on its first lane.
  void SendAndForget(std::shared_ptr<ByteStream> request) override;
  void Close() override;
  bool IsConnected() const override;

  // A server end whose client the connector was told of (ClientConnected); only such an end
  // tells it of its end (Disconnected).
  void Announced() { announced_.store(true); }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request) override;
  // Called by a lane, once, when the connection has ended.
  void EngineClosed() override;
  // What a server end's lane keeps of it while open (CallEngine::Attach's keepAlive), one
  // holder per lane: it owns this end through an owner of the lane's own, copied for the stub
  // of each request, so that a request changes no count of the end, a line that the serving
  // threads of every lane would share; the turn that serves counts the lane's holder, once a turn.
  std::shared_ptr<CallReceiver> LaneHolder();
  // A server end's place in its user's connection quota, given up when the connection ends.
  // Each socket takes one (a lane in its own quota, IPC2_LANES_PER_USER).
  void HoldUserSlot(std::shared_ptr<UserConnections::Slot> slot);

 private:
  class Holder;
  // Receive, with self an owner of this end that the caller holds for the request.
  std::shared_ptr<ByteStream> Serve(std::shared_ptr<ByteStream> request, const std::shared_ptr<ConnectionHandler>& self);
  CallEngine& LaneForCall(bool mayOpen);
  // Opens one more calling lane; its index, 0 when none was opened.
  unsigned int OpenLane();
  // Adds lane after the others; its index, 0 when the connection has ended or is full.
  unsigned int Append(std::shared_ptr<CallEngine> lane, std::shared_ptr<UserConnections::Slot> slot,
                      bool reserved = false);
  void CloseLanes();
  // The connection ended on a lane: the others serve what came on them first (CallEngine::End).
  void EndLanes();

  // lanes_[0, laneCount_) are set once each, before laneCount_ counts them, and never change.
  std::array<std::shared_ptr<CallEngine>, TransportSettings::kMostLanes> lanes_;
  std::atomic<unsigned int> laneCount_{1};
  const unsigned int mostLanes_;
  std::mutex laneLock_;  // adding a lane, closing them all, the user's slots
  std::atomic<bool> opening_{false};
  std::atomic<bool> openingFailed_{false};
  LaneOpener opener_;
  std::atomic<int> firstCallMs_{0};
  bool firstLaneCalls_ = false;  // see CallOnFirstLane
  std::atomic<bool> ended_{false};
  std::atomic<bool> closing_{false};  // this end closes (Close, destructor): queued requests go
  std::atomic<bool> stubsDropped_{false};
  const std::weak_ptr<IReceiver> owner_;
  // The serving pool's seats its lanes share: one connection never takes every thread of the
  // pool's bound.
  const std::shared_ptr<ServingPool::Seats> seats_;
  std::atomic<bool> announced_{false};
  std::vector<std::shared_ptr<UserConnections::Slot>> userSlots_;  // under laneLock_
  unsigned int reservedLanes_ = 0;  // under laneLock_: places kept for joins being answered
  unsigned int lanesNumbered_ = 0;  // under laneLock_: the joins that were given a place
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETCONNECTION_H
