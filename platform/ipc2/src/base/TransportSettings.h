#ifndef IPC2_SRC_TRANSPORTSETTINGS_H
#define IPC2_SRC_TRANSPORTSETTINGS_H

// The settings of the transports, all environment variables, read by FromEnvironment each time a
// server registers or a client connects (so a process may change them between the two), and
// passed down from there as a value: no part below reads the environment itself.
//
//   IPC2_TRANSPORT           "auto" (default): a server listens on its socket as well as in
//                            process; a client uses a registration of its own process when there
//                            is one, else the socket. "socket": clients always use the socket.
//                            "inprocess": no sockets at all (one-process hosts, test suites).
//   IPC2_RUNTIME_DIR         the folder of the sockets; default $XDG_RUNTIME_DIR/ipc2, else
//                            /tmp/ipc2-<user id>. What each end accepts: RuntimeDirectory.
//   IPC2_ALLOWED_GROUP       a group (name or number) whose members may connect besides the
//                            server's own user and root; the server gives its folder and
//                            sockets to that group. Default none.
//   IPC2_FRAME_LIMIT         the largest frame payload, in bytes, that a connection accepts or
//                            sends; default 67108864 (64 MiB), at least 256.
//   IPC2_CALL_TIMEOUT_MS     how long a call waits for its reply before it counts as lost, in
//                            milliseconds; default unset: it waits for as long as the connection
//                            lives.
//   IPC2_CONNECT_TIMEOUT_MS  how long either end waits for the other's hello, in milliseconds;
//                            default 5000.
//   IPC2_SERVE_THREADS       the most threads that serve requests not part of a call chain, per
//                            socket of a connection end; default 16.
//   IPC2_POOL_THREADS        the most threads of the process's serving pool that serve at once,
//                            besides those blocked in a call to a peer (ServingPool); it serves
//                            every socket lane of the process. Default 0: the cores the process
//                            may run on, plus 4, and at least 16. The settings in force at its first use count.
//   IPC2_CONNECTIONS_PER_USER  the most connections one user may have open to one server at once;
//                            a connection past it is refused with a report; default 256. Lanes
//                            are not counted here (see IPC2_LANES_PER_USER): a first connection
//                            is never refused because of the lanes the user's clients joined.
//                            Sockets that have not yet sent their hello (or join) have a bound
//                            of this size of their own.
//   IPC2_LANES_PER_USER      the most lanes (sockets joined to a connection, beyond its first)
//                            one user may have open to one server at once; default 256. A join
//                            past it is refused (with one report while the user stays at the
//                            bound) and costs the client only that lane: its connection goes on
//                            with the lanes it has.
//   IPC2_QUEUE_LIMIT         the most bytes one connection end holds in each of its queues for the
//                            peer: frames waiting to be sent to it, and its requests waiting for a
//                            serving thread. One frame of any size within the frame limit is
//                            always taken into an empty queue. A frame to send past it waits for
//                            the peer to take what is queued; a peer whose requests pass it
//                            loses its connection. Default 16777216 (16 MiB), at least 4096.
//   IPC2_REQUESTS_IN_FLIGHT  the most requests of the peer that one connection end has read and
//                            not yet answered; default 1024.
//   IPC2_FRAME_TIMEOUT_MS    the longest a frame may take to arrive whole, from its first byte, in
//                            milliseconds, and the longest a frame may take to be sent to the peer,
//                            counted across the whole frame (it sends requests and never reads the
//                            replies, or reads only a trickle); default 10000.
//   IPC2_LANES               the most sockets one connection spreads its calls over, from 1 to 32;
//                            default 32. A client's calls go on sockets of their own beside the
//                            first; it opens one (it joins the connection with the key of the
//                            server's hello) at its first call after the handshake and when a call
//                            finds every one busy, so that threads calling at once are not all
//                            woken by one reader; a server
//                            takes no more than its own setting, and counts each joined socket
//                            in the user's IPC2_LANES_PER_USER. IPC2_SERVE_THREADS is per socket.
//                            1: one socket per connection.
//   IPC2_OBJECT_LIMIT        the most objects one connection end holds in each of its tables;
//                            default 100000 (see ConnectionHandler).
//   IPC2_CALL_MONITOR        "on" (default): a server keeps figures of its calls and offers its
//                            own user and root a call monitor beside its socket (CallTap,
//                            CallMonitorEndpoint). "off": neither.
// A peer past one of the quotas above loses its connection, with one report.
//
// Clients on other hosts: TCP with mutual TLS 1.3 (TlsStreamIo), beside the local socket.
//   IPC2_LISTEN              where a server also listens for TLS clients: tls://HOST:PORT, several
//                            separated by commas or blanks ([ADDRESS] for IPv6; port 0: any free
//                            one). Default none.
//   IPC2_CONNECT             a client connects to tls://HOST:PORT instead of the local socket; the
//                            server's certificate must name HOST. Default none.
//   IPC2_TLS_CERT            this end's certificate (PEM, its chain after it), on either end.
//   IPC2_TLS_KEY             the private key of that certificate (PEM, not encrypted).
//   IPC2_TLS_CA              the authority (PEM) the peer's certificate must come from: on a
//                            server, of its clients; on a client, of the server.
//   IPC2_TLS_ALLOWED         on a server, the client identities let in, separated by semicolons
//                            or new lines: certificate subjects as the runtime shows them
//                            (CN=host1,O=Site) or SHA-256 fingerprints (64 hexadecimal digits,
//                            colons allowed). Default: every certificate of IPC2_TLS_CA.
// The quotas of IPC2_CONNECTIONS_PER_USER count a TLS client by its certificate's subject, and
// by its address until its handshake is done.
//
// Shared-memory lanes (ShmFrameChannel):
//   IPC2_SHM                 "auto" (default): a lane moves into shared memory after its hellos
//                            when both ends offer it; "off": this end never offers it, and its
//                            lanes stay on their sockets.
//   IPC2_SPIN_US             how long a waiter (a call for its reply, a serving thread for its
//                            lane's next request) spins on shared memory before it sleeps or
//                            gives the lane back to the reactor, in microseconds, from 0 to
//                            10000; default 50 where the process may run on 2 cores or more,
//                            else 0 (on one core the peer cannot answer while it spins). On a
//                            socket, how long they look at it the same way
//                            (SocketFrameChannel). On both, a serving thread spins only as long
//                            as the peer's whole frames pay for (SpinBudget).
//   IPC2_SHM_RING            the bytes of each of a lane's two rings, a power of two from 4096 to
//                            16777216; default 65536. The ends take the smaller of their two;
//                            a frame larger than the ring goes in pieces. Each lane's memory is
//                            bounded by it, and the lanes are counted in the user's quotas.
//
// A value that cannot be read is reported through kiv as a warning, once per process for each
// value, and its default used.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zam::proglibs::ipc2 {

class TransportSettings {
 public:
  enum class Mode { Auto, Socket, InProcess };

  static constexpr unsigned int kDefaultFrameLimit = 64u * 1024u * 1024u;
  static constexpr unsigned int kSmallestFrameLimit = 256;
  static constexpr int kDefaultConnectTimeoutMs = 5000;
  static constexpr unsigned int kDefaultServeThreads = 16;
  static constexpr unsigned int kDefaultConnectionsPerUser = 256;
  static constexpr unsigned int kDefaultLanesPerUser = 256;
  static constexpr std::size_t kDefaultQueueLimit = 16u * 1024u * 1024u;
  static constexpr std::size_t kSmallestQueueLimit = 4096;
  static constexpr unsigned int kDefaultRequestsInFlight = 1024;
  static constexpr int kDefaultFrameTimeoutMs = 10000;
  static constexpr unsigned int kDefaultLanes = 32;
  static constexpr unsigned int kMostLanes = 32;

  static constexpr std::size_t kDefaultObjectLimit = 100000;
  static constexpr unsigned int kDefaultShmRingLog = 16;
  static constexpr int kMostSpinUs = 10000;

  static TransportSettings FromEnvironment();
  // IPC2_OBJECT_LIMIT alone, for a connection handler made outside the runtime's transports.
  static std::size_t ObjectLimitFromEnvironment();

  // How long a frame may wait to be sent: the shorter of the call and frame timeouts that are
  // set; 0: for ever.
  int SendStallMs() const;

  Mode mode = Mode::Auto;
  std::string runtimeDir;  // empty: the default folder
  std::string userRuntimeDir;  // $XDG_RUNTIME_DIR, where the default folder is; empty: none
  std::optional<gid_t> allowedGroup;
  unsigned int frameLimit = kDefaultFrameLimit;
  int callTimeoutMs = 0;  // 0: no limit
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  unsigned int serveThreads = kDefaultServeThreads;
  unsigned int poolThreads = 0;  // 0: the pool's default
  unsigned int connectionsPerUser = kDefaultConnectionsPerUser;
  unsigned int lanesPerUser = kDefaultLanesPerUser;
  std::size_t queueLimit = kDefaultQueueLimit;
  unsigned int requestsInFlight = kDefaultRequestsInFlight;
  int frameTimeoutMs = kDefaultFrameTimeoutMs;
  unsigned int lanes = kDefaultLanes;
  std::size_t objectLimit = kDefaultObjectLimit;
  bool callMonitor = true;

  std::vector<std::string> listen;  // tls:// addresses
  std::string connect;              // a tls:// address; empty: the local socket
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsCa;
  std::vector<std::string> tlsAllowed;  // empty: every certificate of tlsCa
//

  // Shared-memory lanes.
  bool sharedMemory = true;  // IPC2_SHM auto
  int spinUs = 0;
  unsigned int shmRingLog = kDefaultShmRingLog;  // log2 of IPC2_SHM_RING

  // The spin that suits this machine, when IPC2_SPIN_US is not set.
  static int DefaultSpinUs();
  // The cores this process may run on (its affinity), at least 1.
  static unsigned int Cores();
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_TRANSPORTSETTINGS_H
