/*
 * Admits a peer by its socket credentials and, where both sides agree, moves its frames into
 * shared memory. Identify fills the admission that later steps count and report by, and hands it
 * the tables this door shares with others. Channel must run before AcceptRing and
 * MoveToSharedMemory, which work from the pointer and settings it leaves behind.
 */
#include "LocalDoor.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "CallEngine.h"
#include "Report.h"
#include "ShmFrameChannel.h"
#include "ShmNegotiation.h"
#include "SocketFrameChannel.h"

namespace zam::proglibs::ipc2 {

bool LocalDoor::Identify(Admission& admission, const TransportSettings& settings) {
  std::optional<PeerCredentials> peer = PeerCredentials::Of(fd_);
  if (!peer) return false;
  // Kept before the permission check, so that Peer can also describe a peer that is refused below.
  credentials_ = *peer;
  if (!peer->MayConnect(::geteuid(), settings.allowedGroup)) {
    std::string allowed = "user " + std::to_string(::geteuid()) + ", root";
    if (settings.allowedGroup) allowed += " and the group " + std::to_string(*settings.allowedGroup);
    IPC2_REPORT_FATAL(kAdmitFunction, "The server %s refused a connection from %s: only %s may connect",
                      admission.name.c_str(), peer->Describe().c_str(), allowed.c_str());
    Tell(fd_, "user " + std::to_string(peer->uid) + " may not connect to this server");
    return false;
  }
  admission.peer = peer->Describe();
  admission.uid = peer->uid;
  admission.pid = peer->pid;
  admission.user = std::to_string(peer->uid);
  admission.who = "user " + std::to_string(peer->uid);
  admission.users = users_;
  admission.table = lanes_;
  return true;
}

CallerIdentity LocalDoor::Peer() const {
  return CallerIdentity{credentials_.uid, credentials_.gid, credentials_.pid, {}};
}

std::string LocalDoor::RefuseGreeting(const Admission& admission, unsigned int limit, bool first) {
  if (first) {
    IPC2_REPORT_FATAL(kAdmitFunction,
                      "The server %s refused a connection from %s: that user already has %u sockets that sent "
                      "no hello yet (IPC2_CONNECTIONS_PER_USER)",
                      admission.name.c_str(), admission.peer.c_str(), limit);
  }
  // Each refused client is told, while the report above is made only for the first, so repeated
  // attempts do not fill the log.
  Tell(fd_, admission.who + " has too many connections to this server");
  return "too many sockets of the user sent no hello yet";
}

std::unique_ptr<FrameChannel> LocalDoor::Channel(const TransportSettings& settings) {
  if (!settings.sharedMemory) {
    return std::make_unique<SocketFrameChannel>(fd_, SocketFrameChannel::Options::Of(settings));
  }
  auto shared = std::make_unique<ShmFrameChannel>(fd_, ShmFrameChannel::Options::Of(settings));
  // Only a borrowed pointer: the returned unique_ptr owns the channel, so shared_ is usable only
  // while that owner lives.
  shared_ = shared.get();
  settings_ = settings;
  return shared;
}

unsigned char LocalDoor::AcceptRing(unsigned char offered) const {
  return shared_ != nullptr ? ShmNegotiation::Accept(offered, settings_) : 0;
}

bool LocalDoor::MoveToSharedMemory(CallEngine& engine, const Admission& admission, unsigned char ring) {
  // AcceptRing answers 0 whenever shared_ is null, so this return also keeps the dereference below
  // from a null channel.
  if (ring == 0) return true;
  std::string problem;
  // The move gets a full timeout of its own: with 1000 ms, a hello that came after 900 ms still
  // leaves 1000 ms here.
  auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(admission.timeoutMs);
  if (ShmNegotiation::Take(*shared_, ring, deadline, settings_.spinUs, problem)) return true;
  engine.Fail(problem);
  return false;
}

}  // namespace zam::proglibs::ipc2
