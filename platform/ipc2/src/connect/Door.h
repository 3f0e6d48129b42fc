#ifndef IPC2_SRC_DOOR_H
#define IPC2_SRC_DOOR_H

#include <memory>
#include <string>

#include "Admission.h"
#include "FrameChannel.h"
#include "TransportSettings.h"
#include "ipc2/Caller.h"

namespace zam::proglibs::ipc2 {

class CallEngine;

// Door: the part of one accepted socket's way in that is its transport's own: who the peer is
// as the socket tells, the socket's frame channel, the opening before the hellos (a TLS
// client's handshake) and whether the socket may move into shared memory. Everything else,
// the same for every socket, is AdmissionPath's and Greeting's, so that no kind of socket can
// miss a step.
//
// Threads: Identify, Peer, RefuseGreeting and Channel on the accepting thread; then the door
// moves to the connection's first thread, which alone calls Open and the shared-memory steps.
// Lifetime: one door per socket, held by its way in until the greeting ends. The descriptor is
// the door's until Channel hands it to the frame channel; a socket refused before that is
// closed by the caller.
class Door {
 public:
  explicit Door(int fd) : fd_(fd) {}
  virtual ~Door() = default;
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  int Descriptor() const { return fd_; }
  // Before a byte is read: who the peer is as far as the socket tells (admission's peer, user,
  // who, uid, pid, and the users and lane table it counts among), or false when it may not come
  // in, told so where this transport tells. The caller closes it.
  virtual bool Identify(Admission& admission, const TransportSettings& settings) = 0;
  // The peer for a refusal that the tap counts before the socket has an engine.
  virtual CallerIdentity Peer() const = 0;
  // Past the quota of sockets that sent no hello yet: reported when first, told where this
  // transport tells; what the tap is told. The caller closes the socket.
  virtual std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) = 0;
  // The socket's frame channel, which takes the descriptor over.
  virtual std::unique_ptr<FrameChannel> Channel(const TransportSettings& settings) = 0;
  // Before the hellos: false ends the socket (reported here). Default: nothing to open.
  virtual bool Open(CallEngine& engine, Admission& admission);
  // The shared ring the server answers to a client's offer (0: the lane stays on the socket).
  // Default: none, for a socket that cannot move into shared memory.
  virtual unsigned char AcceptRing(unsigned char offered) const;
  // After the hello that accepted ring (not 0): the lane moves into the client's memory, within
  // the connect timeout; false fails the engine.
  virtual bool MoveToSharedMemory(CallEngine& engine, const Admission& admission, unsigned char ring);

 protected:
  // Tells a client that is not let in why, in the one frame it reads before the hello.
  static void Tell(int fd, const std::string& text);

  const int fd_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_DOOR_H
