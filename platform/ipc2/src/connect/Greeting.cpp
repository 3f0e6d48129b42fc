#include "Greeting.h"

#include <memory>
#include <optional>
#include <string>

#include "CallEngine.h"
#include "Door.h"
#include "Frame.h"
#include "Hello.h"
#include "LaneJoin.h"
#include "SocketConnection.h"
#include "ipc2/IServerListener.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

bool Greeting::Greet(CallEngine& engine, Door& door, const ServerRegistry::Registration& registration,
                     Admission& admission) {
  bool greeted = GreetOnce(engine, door, registration, admission);
  admission.slot.reset();
  return greeted;
}

bool Greeting::GreetOnce(CallEngine& engine, Door& door, const ServerRegistry::Registration& registration,
                         Admission& admission) {
  const int timeoutMs = admission.timeoutMs;
  auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(timeoutMs);
  Frame frame;
  // A client that has not said who it is may not make the server hold a large buffer.
  FrameChannel& frames = engine.Channel();
  switch (Hello::ReadFirst(frames, frame, deadline)) {
    case FrameChannel::ReadStatus::Frame:
      break;
    case FrameChannel::ReadStatus::TimedOut:
      engine.Fail("it sent no hello within " + std::to_string(timeoutMs) + " ms");
      return false;
    case FrameChannel::ReadStatus::Failed:
      engine.Fail(frames.ReadProblem());
      return false;
    default:
      return false;
  }
  if (frame.header.kind == FrameKind::Join) return LaneJoin::Join(engine, door, frame, registration, admission);
  Hello theirs;
  try {
    theirs = Hello::Decode(frame);
  } catch (const MalformedMessage& failure) {
    engine.Fail(std::string("it does not speak this protocol: ") + failure.what());
    return false;
  }
  std::string refusal;
  if (std::optional<std::string> missing = Hello::Missing(theirs.modules, registration.modules)) {
    refusal = "it asks for the module " + *missing + ", which this server does not carry";
  }
  if (refusal.empty() && !theirs.checksum.empty() && !registration.checksum.empty() &&
      theirs.checksum != registration.checksum) {
    refusal = "it has the protocol checksum " + theirs.checksum + ", this server " + registration.checksum;
  }
  if (!refusal.empty()) {
    // The client learns from the hello what is carried here, and tells its own side why. The
    // report comes first: once the client has the hello it may ask about it.
    engine.Report(refusal);
    Admission::SendHello(engine, registration, "");
    return false;
  }
  if (!admission.TakePlace(engine, UserConnections::Place::Connection)) return false;
  // The factory may refer to its connector; one that is being destroyed serves nobody.
  std::shared_ptr<Ipc::IServerListener> owner = registration.listener.lock();
  bool owned = registration.listener.owner_before(std::weak_ptr<Ipc::IServerListener>()) ||
               std::weak_ptr<Ipc::IServerListener>().owner_before(registration.listener);
  if (owned && !owner) return false;
  auto connection = std::make_shared<SocketConnection>(true, registration.modules, engine.shared_from_this(),
                                                       registration.receiver, admission.lanes, admission.objectLimit);
  connection->HoldUserSlot(std::move(admission.slot));
  engine.Attach(connection, connection->LaneHolder());
  std::shared_ptr<IStub> root;
  try {
    root = registration.factory(0, connection);
  } catch (const std::exception& failure) {
    engine.Fail(std::string("the root stub could not be made: ") + failure.what());
    return false;
  }
  // No root stub: the registration serves nobody, as in process.
  if (!root) return false;
  connection->InstallRootStub(std::move(root), registration.implementation, registration.typeName);
  if (admission.tap) engine.TapAs(admission.tap->Connected(connection.get(), frames.Peer()), 0);
  std::string key;
  if (admission.lanes > 1) {
    try {
      key = admission.table->Add(connection, admission.uid, admission.pid, admission.subject);
    } catch (const std::exception&) {
      // Without a key the client keeps to one socket.
    }
  }
  const unsigned char ring = door.AcceptRing(theirs.sharedRing);
  if (!Admission::SendHello(engine, registration, key, ring)) return false;
  if (!door.MoveToSharedMemory(engine, admission, ring)) return false;
  if (owner) {
    connection->Announced();
    owner->ClientConnected(connection);
  }
  return true;
}

}  // namespace zam::proglibs::ipc2
