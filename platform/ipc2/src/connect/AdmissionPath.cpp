/*
 * Takes an accepted socket through the steps that need no word from the client, then starts a call
 * engine whose first thread opens the door and greets. Each step feeds the next: Identify fills in
 * the user and the quotas that the greeting place is taken from, and the registration gives the
 * tap its modules. Until the engine is made, every early return closes the descriptor itself.
 */
#include "AdmissionPath.h"

#include <unistd.h>

#include <optional>

#include "Admission.h"
#include "CallEngine.h"
#include "Door.h"
#include "Greeting.h"
#include "ServerRegistry.h"

namespace zam::proglibs::ipc2 {

void AdmissionPath::Admit(std::shared_ptr<Door> door, const Entry& entry) {
  const int fd = door->Descriptor();
  const TransportSettings& settings = entry.settings;
  Admission admission;
  admission.name = entry.name;
  if (!door->Identify(admission, settings)) {
    ::close(fd);
    return;
  }
  // Sockets that have not said yet whether they are connections or lanes have a bound of their
  // own; each waits at most the connect timeout for its first frame.
  bool firstRefusal = false;
  admission.slot = admission.users->Admit(admission.user, UserConnections::Place::Greeting, firstRefusal);
  if (!admission.slot) {
    const std::string why =
        door->RefuseGreeting(admission, admission.users->Limit(UserConnections::Place::Greeting), firstRefusal);
    if (entry.tap) {
      CallTap::Place where;
      where.peer = door->Peer();
      entry.tap->Refused(CallTap::Quota::Greetings, where, why);
    }
    ::close(fd);
    return;
  }
  std::optional<ServerRegistry::Registration> registration = ServerRegistry::Instance().Find(entry.name);
  // The name alone is not enough: another connector may have registered under it, and this socket
  // belongs to the one in entry.owner. The greeting place goes with admission on return.
  if (!registration || registration->ownerAddress != entry.owner) {
    ::close(fd);
    return;
  }
  if (entry.tap) entry.tap->SetModules(registration->modules);
  CallEngine::Options options =
      CallEngine::Options::Of(settings, "the client " + admission.peer + " of the server " + entry.name);
  options.tap = entry.tap;
  auto engine = std::make_shared<CallEngine>(door->Channel(settings), std::move(options));
  admission.tap = entry.tap;
  admission.timeoutMs = settings.connectTimeoutMs;
  admission.lanes = settings.lanes;
  admission.objectLimit = settings.objectLimit;
  // The engine keeps the function given to Start, so a shared pointer captured there would make
  // the engine own itself. Door and admission are moved in, so whatever is read from them here
  // comes before.
  CallEngine* raw = engine.get();
  engine->Start([raw, door = std::move(door), registration = std::move(*registration),
                 admission = std::move(admission)]() mutable {
    if (!door->Open(*raw, admission)) {
      // Gives the place back at once, not when the function is destroyed.
      admission.slot.reset();
      return false;
    }
    return Greeting::Greet(*raw, *door, registration, admission);
  });
}

}  // namespace zam::proglibs::ipc2
