/*
 * Moves an accepted socket from its greeting place to one among its user's connections or lanes,
 * and writes the frames that answer the client's first one. TakePlace asks the user's quota; when
 * that gives nothing, the tap hears of it first, then the report, then the client through
 * SendRefusal. It sends no hello on success, which is left to its caller and SendHello.
 */
#include "Admission.h"

#include "CallEngine.h"
#include "Hello.h"
#include "Report.h"

namespace zam::proglibs::ipc2 {

void Admission::SendRefusal(CallEngine& engine, const std::string& text) {
  FrameHeader header;
  header.kind = FrameKind::Error;
  header.length = static_cast<std::uint32_t>(text.size());
  engine.Write(header, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool Admission::TakePlace(CallEngine& engine, UserConnections::Place place) {
  // Admit sets this, and it gates the reports alone: the tap and the client are told at every
  // refusal.
  bool firstRefusal = false;
  std::unique_ptr<UserConnections::Slot> taken = users->Admit(user, place, firstRefusal);
  if (taken) {
    // Assigning over slot lets go of the earlier place only once the new one is held; on a refusal
    // slot stays as it was.
    slot = std::move(taken);
    return true;
  }
  const unsigned int limit = users->Limit(place);
  if (tap) {
    CallTap::Place where;
    where.peer = engine.Channel().Peer();
    const bool lane = place == UserConnections::Place::Lane;
    tap->Refused(lane ? CallTap::Quota::Lanes : CallTap::Quota::Connections, where,
                 who + " has the most " + (lane ? "lanes" : "connections") + " it may have to this server");
  }
  if (place == UserConnections::Place::Lane) {
    // Only this lane is lost: the client goes on with the sockets it has.
    if (firstRefusal) {
      engine.Report(who + " already has " + std::to_string(limit) + " lanes (IPC2_LANES_PER_USER)");
    }
    SendRefusal(engine, who + " has the most lanes it may have to this server");
  } else {
    if (firstRefusal) {
      IPC2_REPORT_FATAL(kAdmitFunction,
                        "The server %s refused a connection from %s: that user already has %u connections "
                        "(IPC2_CONNECTIONS_PER_USER)",
                        name.c_str(), peer.c_str(), limit);
    }
    SendRefusal(engine, who + " has too many connections to this server");
  }
  return false;
}

bool Admission::SendHello(CallEngine& engine, const ServerRegistry::Registration& registration,
                          const std::string& key, unsigned char sharedRing) {
  Hello hello{registration.checksum, registration.modules, key, sharedRing};
  std::shared_ptr<ByteStream> payload = hello.Encode();
  // The length comes from the encoded payload, so Encode runs before the header is filled.
  FrameHeader header;
  header.kind = FrameKind::Hello;
  header.length = payload->Size();
  return engine.Write(header, payload->Data(), payload->Size());
}

}  // namespace zam::proglibs::ipc2
