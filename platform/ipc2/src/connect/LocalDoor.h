#ifndef IPC2_SRC_LOCALDOOR_H
#define IPC2_SRC_LOCALDOOR_H

#include <memory>
#include <string>

#include "Door.h"
#include "LaneTable.h"
#include "PeerCredentials.h"
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

class ShmFrameChannel;

// LocalDoor: the door of a socket of this machine. Its peer's credentials say who it is and
// whether it may connect at all; with IPC2_SHM auto its channel is one that may move into
// shared memory, and the client's offer is answered and taken (ShmNegotiation).
//
// Threads and lifetime: as Door's. The shared-memory channel is the engine's, which outlives
// the greeting and so the door's use of it.
class LocalDoor final : public Door {
 public:
  LocalDoor(int fd, std::shared_ptr<UserConnections> users, std::shared_ptr<LaneTable> lanes)
      : Door(fd), users_(std::move(users)), lanes_(std::move(lanes)) {}

  bool Identify(Admission& admission, const TransportSettings& settings) override;
  CallerIdentity Peer() const override;
  std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) override;
  std::unique_ptr<FrameChannel> Channel(const TransportSettings& settings) override;
  unsigned char AcceptRing(unsigned char offered) const override;
  bool MoveToSharedMemory(CallEngine& engine, const Admission& admission, unsigned char ring) override;

 private:
  const std::shared_ptr<UserConnections> users_;
  const std::shared_ptr<LaneTable> lanes_;
  PeerCredentials credentials_;
  // The channel when it may move into shared memory (IPC2_SHM auto), else null; and the
  // settings it was made with, which size the ring.
  ShmFrameChannel* shared_ = nullptr;
  TransportSettings settings_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_LOCALDOOR_H
