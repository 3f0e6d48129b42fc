#ifndef IPC2_SRC_ADMISSION_H
#define IPC2_SRC_ADMISSION_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "CallTap.h"
#include "LaneTable.h"
#include "ServerRegistry.h"
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

class CallEngine;

// The function the reports of a socket's way in name, whichever step makes them.
inline constexpr char kAdmitFunction[] = "zam::proglibs::ipc2::SocketListener::Admit";

// Admission: what the way in of one accepted socket knows about it (who it is, which quotas it
// counts against, its place among them), and the steps every way in shares: taking a place
// among the user's connections or lanes, a refusal as the answer to the first frame, the
// server's hello.
//
// Threads: filled on the accepting thread (AdmissionPath, the door's Identify), then moved to
// the connection's first thread, which alone uses it until the greeting ends.
// Lifetime: a value; the user's place (slot) goes with it, or into the connection it joins.
struct Admission {
  std::string name;  // of the registration
  int timeoutMs = 0;
  int handshakeMs = 0;  // a TLS client's whole handshake
  unsigned int lanes = 1;
  std::size_t objectLimit = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string user;  // the key of its quotas: the user id, or a TLS client's certificate subject
  std::string who;   // the user, for the client's refusals
  std::string subject;  // a TLS client's certificate subject; empty for a local one
  std::string peer;  // the client's credentials, for reports
  std::shared_ptr<LaneTable> table;
  std::shared_ptr<UserConnections> users;
  std::shared_ptr<CallTap> tap;
  // The user's place: Greeting from accept, then Connection or Lane, until the socket is one.
  std::shared_ptr<UserConnections::Slot> slot;

  // Trades the socket's Greeting place for one of place; false, with the client told why, when
  // the user has the most there.
  bool TakePlace(CallEngine& engine, UserConnections::Place place);

  // Tells a client that is not let in why, as the answer to its first frame.
  static void SendRefusal(CallEngine& engine, const std::string& text);
  // The server's hello: what registration carries, the connection's key (empty: no lanes may
  // join) and the shared ring accepted (0: none).
  static bool SendHello(CallEngine& engine, const ServerRegistry::Registration& registration, const std::string& key,
                        unsigned char sharedRing = 0);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_ADMISSION_H
