/*
 * Turns the process's environment variables into one TransportSettings value. FromEnvironment
 * starts from the defaults in the class's initialisers and overwrites them field by field, with
 * small helpers that all read through Variable and fall back when a value does not parse. Nothing
 * read is cached, so each call sees the environment as it is then. The only state shared between
 * calls and threads is the set of warnings already told, which Warn keeps under a mutex.
 */
#include "TransportSettings.h"

#include <grp.h>
#include <sched.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <mutex>
#include <set>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Report.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kFunction[] = "zam::proglibs::ipc2::TransportSettings::FromEnvironment";

// The settings are read at every registration and connection; each unreadable value is told
// once in the process, as a warning (never gated), not at every connection.
void Warn(const char* function, const std::string& text) {
  // Both are made once and never freed, so a thread that still warns while the process exits does
  // not meet them destroyed.
  static std::mutex* const lock = new std::mutex;
  static std::set<std::string>* const told = new std::set<std::string>;
  {
    // The whole text, with variable and value, is the key: a second bad value of the same variable
    // is told again. The lock ends with this block, so the report is made without holding it.
    std::lock_guard<std::mutex> guard(*lock);
    if (!told->insert(text).second) return;
  }
  // The text goes in as an argument because it holds the variable's value, where a percent sign
  // would otherwise be taken as a format.
  IPC2_REPORT_WARNING(function, "%s", text.c_str());
}

// A variable set to nothing counts as unset, so its default applies without a warning. The pointer
// leads into the environment itself; callers parse or copy it at once.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A decimal number in [low, high]; anything else is reported and leaves fallback.
long long Number(const char* name, long long low, long long high, long long fallback) {
  const char* text = Variable(name);
  if (text == nullptr) return fallback;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // look bad.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  // The whole text must be the number: "12ms" stops at the m and "0x10" at the x, and both are
  // refused.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Warn(kFunction, std::string(name) + "=" + text + " is not a number from " + std::to_string(low) + " to " +
                        std::to_string(high) + "; the default is used");
    return fallback;
  }
  return value;
}

std::optional<gid_t> Group(const char* name) {
  const char* text = Variable(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(text, &end, 10);
  // The highest gid_t value is excluded because chown reads it as "leave the group unchanged".
  // Text that is not a usable number is looked up as a name below, so a group whose name is all
  // digits is taken by number.
  if (errno == 0 && end != text && *end == '\0' && number < static_cast<unsigned long>(static_cast<gid_t>(-1))) {
    return static_cast<gid_t>(number);
  }
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  Warn(kFunction, std::string(name) + "=" + text + " names no group; no group is allowed");
  return std::nullopt;
}

// The non-empty pieces of name's value between any of separators.
std::vector<std::string> List(const char* name, const char* separators) {
  std::vector<std::string> pieces;
  const char* text = Variable(name);
  if (text == nullptr) return pieces;
  std::string value(text);
  std::size_t at = 0;
  // A separator at the very end gives one more empty piece at value.size(), which is dropped; then
  // at passes the size and the loop ends. "a, b" split at commas and blanks gives "a", an empty
  // piece and "b", of which two are kept.
  while (at <= value.size()) {
    std::size_t end = value.find_first_of(separators, at);
    if (end == std::string::npos) end = value.size();
    std::string piece = value.substr(at, end - at);
    std::size_t first = piece.find_first_not_of(" \t\r");
    std::size_t last = piece.find_last_not_of(" \t\r");
    if (first != std::string::npos) pieces.push_back(piece.substr(first, last - first + 1));
    at = end + 1;
  }
  return pieces;
}

}  // namespace

TransportSettings TransportSettings::FromEnvironment() {
  TransportSettings settings;
  if (const char* mode = Variable("IPC2_TRANSPORT")) {
    std::string text(mode);
    if (text == "socket") {
      settings.mode = Mode::Socket;
    } else if (text == "inprocess") {
      settings.mode = Mode::InProcess;
    } else if (text != "auto") {
      Warn(kFunction, "IPC2_TRANSPORT=" + text + " is none of auto, socket, inprocess; auto is used");
    }
  }
  if (const char* dir = Variable("IPC2_RUNTIME_DIR")) settings.runtimeDir = dir;
  if (const char* dir = Variable("XDG_RUNTIME_DIR")) settings.userRuntimeDir = dir;
  settings.allowedGroup = Group("IPC2_ALLOWED_GROUP");
  settings.frameLimit =
      static_cast<unsigned int>(Number("IPC2_FRAME_LIMIT", kSmallestFrameLimit, INT_MAX, kDefaultFrameLimit));
  // The fallback is not held to the range: 0 means no limit and comes from leaving the variable
  // unset, while writing 0 is reported and ends at the same value.
  settings.callTimeoutMs = static_cast<int>(Number("IPC2_CALL_TIMEOUT_MS", 1, INT_MAX, 0));
  settings.connectTimeoutMs =
      static_cast<int>(Number("IPC2_CONNECT_TIMEOUT_MS", 1, INT_MAX, kDefaultConnectTimeoutMs));
  settings.serveThreads = static_cast<unsigned int>(Number("IPC2_SERVE_THREADS", 1, 1024, kDefaultServeThreads));
  settings.poolThreads = static_cast<unsigned int>(Number("IPC2_POOL_THREADS", 0, 4096, 0));
  settings.connectionsPerUser =
      static_cast<unsigned int>(Number("IPC2_CONNECTIONS_PER_USER", 1, 1u << 20, kDefaultConnectionsPerUser));
  settings.lanesPerUser =
      static_cast<unsigned int>(Number("IPC2_LANES_PER_USER", 1, 1u << 20, kDefaultLanesPerUser));
  settings.queueLimit = static_cast<std::size_t>(
      Number("IPC2_QUEUE_LIMIT", kSmallestQueueLimit, 1ll << 40, static_cast<long long>(kDefaultQueueLimit)));
  settings.requestsInFlight =
      static_cast<unsigned int>(Number("IPC2_REQUESTS_IN_FLIGHT", 1, 1u << 24, kDefaultRequestsInFlight));
  settings.frameTimeoutMs = static_cast<int>(Number("IPC2_FRAME_TIMEOUT_MS", 1, INT_MAX, kDefaultFrameTimeoutMs));
  settings.lanes = static_cast<unsigned int>(Number("IPC2_LANES", 1, kMostLanes, kDefaultLanes));
  settings.objectLimit = ObjectLimitFromEnvironment();
  if (const char* monitor = Variable("IPC2_CALL_MONITOR")) {
    std::string text(monitor);
    if (text == "off") {
      settings.callMonitor = false;
    } else if (text != "on") {
      Warn(kFunction, "IPC2_CALL_MONITOR=" + text + " is neither on nor off; on is used");
    }
  }
  settings.listen = List("IPC2_LISTEN", ", \t\n");
  if (const char* address = Variable("IPC2_CONNECT")) settings.connect = address;
  if (const char* path = Variable("IPC2_TLS_CERT")) settings.tlsCert = path;
  if (const char* path = Variable("IPC2_TLS_KEY")) settings.tlsKey = path;
  if (const char* path = Variable("IPC2_TLS_CA")) settings.tlsCa = path;
  // No commas or blanks as separators here, unlike IPC2_LISTEN: a subject such as CN=host1,O=Site
  // contains them and must stay whole.
  settings.tlsAllowed = List("IPC2_TLS_ALLOWED", ";\n");
  if (const char* shm = Variable("IPC2_SHM")) {
    std::string text(shm);
    if (text == "off") {
      settings.sharedMemory = false;
    } else if (text != "auto") {
      Warn(kFunction, "IPC2_SHM=" + text + " is none of auto, off; auto is used");
    }
  }
  settings.spinUs = static_cast<int>(Number("IPC2_SPIN_US", 0, kMostSpinUs, DefaultSpinUs()));
  long long ring = Number("IPC2_SHM_RING", 1ll << 12, 1ll << 24, 1ll << kDefaultShmRingLog);
  // A power of two has a single bit set, so 65536 & 65535 is 0, while 6000 & 5999 is 5984 and is
  // refused.
  if ((ring & (ring - 1)) != 0) {
    Warn(kFunction, "IPC2_SHM_RING=" + std::to_string(ring) + " is not a power of two; " +
                        std::to_string(1ll << kDefaultShmRingLog) + " is used");
    ring = 1ll << kDefaultShmRingLog;
  }
  // The count of trailing zero bits is the logarithm: 4096 gives 12, 65536 gives 16. It is
  // undefined for 0, which the lower bound above rules out.
  settings.shmRingLog = static_cast<unsigned int>(__builtin_ctzll(static_cast<unsigned long long>(ring)));
  return settings;
}

unsigned int TransportSettings::Cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // hardware_concurrency may return 0 when it cannot tell; it stands only if the affinity call
  // fails, and the max below lifts it to 1.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  return static_cast<unsigned int>(std::max(cores, 1));
}

int TransportSettings::DefaultSpinUs() {
  // The cores this process may run on, not those of the machine (taskset, a container's
  // cpuset). On one, a spin only keeps the peer from running; on two or more it pays while the
  // peer answers within it, and the budget's backoff stops it where the peer does not (many
  // threads on few cores, a slow peer).
  return Cores() >= 2 ? 50 : 0;
}

std::size_t TransportSettings::ObjectLimitFromEnvironment() {
  // A whole number of at least 1; anything else is reported and the default used.
  const char* text = Variable("IPC2_OBJECT_LIMIT");
  if (text == nullptr) return kDefaultObjectLimit;
  char* end = nullptr;
  errno = 0;
  unsigned long long limit = std::strtoull(text, &end, 10);
  // No separate check for missing digits is needed: end then stays at the start of a non-empty
  // text, so *end is not the terminator.
  if (errno != 0 || *end != '\0' || limit == 0 || text[0] == '-') {
    Warn("zam::proglibs::ipc2::ConnectionHandler::ConnectionHandler",
         std::string("IPC2_OBJECT_LIMIT is not a number of objects: ") + text + "; " +
             std::to_string(kDefaultObjectLimit) + " is used");
    return kDefaultObjectLimit;
  }
  return static_cast<std::size_t>(limit);
}

int TransportSettings::SendStallMs() const {
  // With both set the shorter wins: 3000 and 10000 give 3000. Otherwise at most one is above 0 and
  // the max picks it, so 0 and 10000 give 10000, not an endless wait.
  if (callTimeoutMs > 0 && frameTimeoutMs > 0) return std::min(callTimeoutMs, frameTimeoutMs);
  return std::max(callTimeoutMs, frameTimeoutMs);
}

}  // namespace zam::proglibs::ipc2
