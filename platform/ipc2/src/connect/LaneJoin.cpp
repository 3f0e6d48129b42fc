#include "LaneJoin.h"

#include <string>

#include "CallEngine.h"
#include "Door.h"
#include "Frame.h"
#include "Hello.h"
#include "SocketConnection.h"

namespace zam::proglibs::ipc2 {

bool LaneJoin::Join(CallEngine& engine, Door& door, const Frame& frame,
                    const ServerRegistry::Registration& registration, Admission& admission) {
  // The key, and the shared ring byte of a hello when the client offers shared memory.
  const unsigned int size = frame.payload->Size();
  if (size != Hello::kKeySize && (size != Hello::kKeySize + 1 || frame.payload->Data()[Hello::kKeySize] == 0)) {
    engine.Fail("it does not speak this protocol: a join of " + std::to_string(size) + " bytes");
    return false;
  }
  const unsigned char ring = door.AcceptRing(size > Hello::kKeySize ? frame.payload->Data()[Hello::kKeySize] : 0);
  std::string key(reinterpret_cast<const char*>(frame.payload->Data()), Hello::kKeySize);
  std::string refusal;
  std::shared_ptr<SocketConnection> connection =
      admission.table->Find(key, admission.uid, admission.pid, refusal, admission.subject);
  unsigned int lane = connection ? connection->ReserveLane(admission.lanes) : 0;
  if (connection && lane == 0) {
    refusal = "its connection has the most sockets it may have (IPC2_LANES)";
    connection.reset();
  }
  if (!connection) {
    engine.Report(refusal);
    Admission::SendRefusal(engine, refusal);
    return false;
  }
  // The place kept for this lane goes back unless the lane joins.
  struct Reservation {
    SocketConnection& connection;
    bool held = true;
    ~Reservation() {
      if (held) connection.ReleaseLane();
    }
  } reservation{*connection};
  if (!admission.TakePlace(engine, UserConnections::Place::Lane)) return false;
  if (admission.tap) engine.TapAs(admission.tap->NumberOf(connection.get()), lane);
  // The hello goes first, before the lane is there for calls to the client: it must be the
  // first frame the client reads on this socket.
  engine.Attach(connection, connection->LaneHolder());
  if (!Admission::SendHello(engine, registration, "", ring)) return false;
  if (!door.MoveToSharedMemory(engine, admission, ring)) return false;
  reservation.held = false;
  return connection->AddLane(engine.shared_from_this(), std::move(admission.slot), true);
}

}  // namespace zam::proglibs::ipc2
