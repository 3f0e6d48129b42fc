#ifndef IPC2_SRC_CALLTAP_H
#define IPC2_SRC_CALLTAP_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc2/Caller.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class CallMonitor;

// CallTap: what one registered server's connections tell about their calls: figures per method,
// kept always (calls, failures, bytes, a latency histogram of fixed buckets), connections and
// quota refusals; and, while monitors are attached (CallMonitor), one event per call, release,
// handshake, connection and refusal, handed to each monitor's bounded queue.
//
// Cost: the call engine asks Watched() (one relaxed load) and copies the request and reply only
// while someone watches; the figures are relaxed atomic additions into a fixed table, one table
// per processor (up to kMostStripes; each made when a thread on its processor first counts), so
// that threads that serve calls at once on other processors never add to the same lines;
// Stats sums them. Nothing is formatted here: the monitors' threads describe the bytes
// (CallDescriber).
// Calls never wait for a monitor: Publish only appends to queues, under short locks that no I/O
// is done under; a full queue drops the event and counts it for its monitor.
//
// Threads: any number at once. Lifetime: shared by the server's listener and the engines of its
// connections, which may outlive the listener.
class CallTap {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Direction : std::uint8_t { FromPeer, ToPeer };
  enum class Outcome : std::uint8_t { Answered, Posted, Lost, RemoteError, Refused };
  // Outcome Refused: a request the peer cannot make (a release of an object this end does not
  // hold for it), counted with the refusals as ReleasesNotHeld, not as a failed call. That one
  // is no quota, but a refusal of the peer all the same.
  enum class Quota : std::uint8_t { RequestsInFlight, QueueBytes, Connections, Lanes, Greetings, ReleasesNotHeld, kCount };
  enum class Kind : std::uint8_t { Call, Connected, Disconnected, Refused };

  // Where a call passed: which connection (numbered from 1 per server) and lane, and its peer.
  struct Place {
    std::uint32_t connection = 0;
    std::uint32_t lane = 0;
    CallerIdentity peer;
  };

  // One event, as the bytes came: described on a monitor's thread.
  struct Event {
    Kind kind = Kind::Call;
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::FromPeer;
    Place place;
    bool hasHeader = false;  // the request was long enough for its object, module and method id
    std::int32_t objectId = 0;
    std::uint8_t module = 0;
    std::int32_t method = 0;
    std::string arguments;   // the request's bytes after the method id
    std::string result;      // the reply's bytes
    bool argumentsCut = false;  // too long to keep: arguments holds nothing, bytesIn says the size
    bool resultCut = false;
    Outcome outcome = Outcome::Answered;
    std::string error;  // RemoteError's text, the quota passed, the refusal
    std::uint64_t bytesIn = 0;   // from the peer: the request, or the reply of a call to it
    std::uint64_t bytesOut = 0;
    std::int64_t durationUs = 0;
  };

  // The figures of one method: see Stats.
  static constexpr unsigned int kBuckets = 28;  // bucket i: below 2^i microseconds; the last: the rest
  struct MethodFigures {
    int module = 0;
    int method = 0;
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t maxUs = 0;
    std::array<std::uint64_t, kBuckets> buckets{};
    // The upper bound, in microseconds, of the bucket that holds the share'th part of the calls.
    std::uint64_t Percentile(double share) const;
  };
  struct Figures {
    std::chrono::system_clock::time_point since;
    std::vector<MethodFigures> methods;  // those called at least once
    std::uint64_t connectionsNow = 0;
    std::uint64_t connectionsInAll = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(Quota::kCount)> refusals{};
    std::uint64_t monitors = 0;
  };

  // One call as it passes through an engine: made when it starts, Ended once.
  class Call {
   public:
    Call(CallTap& tap, Direction direction, const Place& place, const ByteStream& request, bool posted)
        : Call(tap, direction, request, posted) {
      if (event_) event_->place = place;
    }
    // placeOf() makes the place only when a monitor watches: nobody pays for it otherwise.
    template <typename PlaceOf, typename = decltype(std::declval<const PlaceOf&>()())>
    Call(CallTap& tap, Direction direction, const PlaceOf& placeOf, const ByteStream& request, bool posted)
        : Call(tap, direction, request, posted) {
      if (event_) event_->place = placeOf();
    }
    // reply: the answer (empty for none); error: RemoteError's text for Outcome::RemoteError.
    void End(Outcome outcome, const ByteStream* reply, const std::string& error);

   private:
    Call(CallTap& tap, Direction direction, const ByteStream& request, bool posted);

    CallTap& tap_;
    const Direction direction_;
    const std::uint64_t start_;  // CallTap::Ticks
    std::unique_ptr<Event> event_;  // only while watched
    std::uint64_t bytesIn_ = 0;
    std::uint64_t bytesOut_ = 0;
    int module_ = -1;
    int method_ = -1;
  };

  // Time for call durations, read twice per call: a clock read costs 30 ns and more on some
  // virtual machines, where a ping over shared memory takes 2 us. Where the kernel itself keeps
  // time with the processor's time-stamp counter (its clock source is "tsc": one rate on every
  // core), Ticks reads the counter, whose rate is measured once against steady_clock; elsewhere
  // it reads steady_clock, in nanoseconds.
  static std::uint64_t Ticks();
  static std::uint64_t MicrosBetween(std::uint64_t from, std::uint64_t to);

  CallTap();
  ~CallTap();
  CallTap(const CallTap&) = delete;
  CallTap& operator=(const CallTap&) = delete;

  bool Watched() const { return watched_.load(std::memory_order_relaxed) != 0; }

  // The module list of the registration: module byte n names modules[n - 1]; 0, the handshake's,
  // names the first.
  void SetModules(std::vector<std::string> modules);
  std::string ModuleName(std::uint8_t module) const;

  // A new connection of peer; its number.
  std::uint32_t Connected(const void* connection, const CallerIdentity& peer);
  // The number of a connection that Connected numbered, 0 when it has ended.
  std::uint32_t NumberOf(const void* connection) const;
  void Disconnected(const Place& place);
  void Refused(Quota quota, const Place& place, const std::string& why);

  void Attach(const std::shared_ptr<CallMonitor>& monitor);
  void Detach(const CallMonitor* monitor);

  Figures Stats() const;

 private:
  static constexpr unsigned int kModules = 4;
  static constexpr unsigned int kMethods = 128;
  // A method's calls are the sum of its buckets: one addition fewer per call. No initializers:
  // a table is made in pages that come zeroed from the system (MakeTable).
  struct Slot {
    std::atomic<std::uint64_t> failures;
    std::atomic<std::uint64_t> bytesIn;
    std::atomic<std::uint64_t> bytesOut;
    std::atomic<std::uint64_t> maxUs;
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets;
  };

  // A power of two: a processor's stripe is its number masked. Beyond it processors share.
  static constexpr unsigned int kMostStripes = 64;
  using Table = std::array<Slot, kModules * kMethods>;

  // Ticks, with the way of reading the time found once per process copied here: no guard of a
  // function's static per read.
  std::uint64_t Now() const;

  void Count(int module, int method, bool failed, std::uint64_t bytesIn, std::uint64_t bytesOut,
             std::uint64_t micros);
  // The table of the processor the thread runs on, made when first needed.
  Table& Stripe();
  // A table of zeros in pages of its own, which become resident only as its slots are counted
  // into: a stripe costs the pages of the methods served on its processor, not 128 kB.
  static Table* MakeTable();
  static void FreeTable(Table* table);
  void Publish(std::unique_ptr<Event> event);

  const std::chrono::system_clock::time_point since_;
  // Ids past the table's end share its last slot of their module; module ids past it the last module.
  // Owned; a stripe is installed once and freed with the tap.
  std::array<std::atomic<Table*>, kMostStripes> stripes_{};
  // The processors' count rounded up to a power of two (at most kMostStripes), less one.
  const unsigned int stripeMask_;
  const bool counterTicks_;
  const std::uint64_t fixedMicrosPerTick_;  // microseconds per tick, as a fraction of 2^64
  std::atomic<std::uint64_t> connectionsNow_{0};
  std::atomic<std::uint64_t> connectionsInAll_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Quota::kCount)> refusals_{};
  std::atomic<unsigned int> watched_{0};

  mutable std::mutex lock_;  // the fields below; no I/O under it
  std::vector<std::string> modules_;
  std::unordered_map<const void*, std::uint32_t> connections_;
  std::unordered_map<std::uint32_t, const void*> connectionsByNumber_;  // the same, the other way
  std::uint32_t nextConnection_ = 1;
  std::vector<std::shared_ptr<CallMonitor>> monitors_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLTAP_H
