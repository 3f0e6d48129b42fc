#include "CallTap.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <type_traits>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "CallMonitor.h"
#include "ipc2/ByteStream.h"
#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

namespace {

// The request header: object id (4 bytes), module id (1), method id (4).
constexpr std::size_t kHeaderSize = 9;
// Bytes of one request or reply kept for a monitor; a longer one shows its size only.
constexpr std::size_t kMostKeptBytes = 64 * 1024;

std::int32_t LoadInt(const unsigned char* bytes) { return wire::LoadLittleEndian<std::int32_t>(bytes); }

// How Ticks reads the time, found once per process.
struct TickRate {
  bool counter = false;         // the time-stamp counter; else steady_clock's nanoseconds
  double microsPerTick = 1e-3;  // of steady_clock's nanoseconds unless the counter's
  // The same as a fraction of 2^64, for the durations of calls: one multiplication, where a
  // conversion to floating point and back takes a dozen instructions. Both clocks tick far
  // faster than once a microsecond.
  std::uint64_t fixedMicrosPerTick = 0;
};

std::uint64_t FixedOf(double microsPerTick) {
  constexpr double kOne = 18446744073709551616.0;  // 2^64
  const double fixed = microsPerTick * kOne;
  return fixed >= kOne ? ~std::uint64_t{0} : static_cast<std::uint64_t>(fixed);
}

TickRate MeasureTickRate() {
  TickRate rate;
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  if (source >> name && name == "tsc") {
    // 2 ms against steady_clock: the rate to better than one part in ten thousand.
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t first = __rdtsc();
    auto to = from;
    while (to - from < std::chrono::milliseconds(2)) to = std::chrono::steady_clock::now();
    const std::uint64_t last = __rdtsc();
    if (last > first) {
      rate.counter = true;
      const double micros = std::chrono::duration<double, std::micro>(to - from).count();
      rate.microsPerTick = micros / static_cast<double>(last - first);
    }
  }
#endif
  rate.fixedMicrosPerTick = FixedOf(rate.microsPerTick);
  return rate;
}

const TickRate& Rate() {
  static const TickRate rate = MeasureTickRate();
  return rate;
}

std::uint64_t ReadTicks(bool counter) {
#if defined(__x86_64__) || defined(__i386__)
  if (counter) return __rdtsc();
#endif
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t MicrosOf(std::uint64_t from, std::uint64_t to, std::uint64_t fixedMicrosPerTick) {
  if (to <= from) return 0;
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::uint64_t>((static_cast<Wide>(to - from) * fixedMicrosPerTick) >> 64);
}

// The processors' count rounded up to a power of two, at most most, less one.
unsigned int StripeMaskFor(long processors, unsigned int most) {
  unsigned int stripes = 1;
  while (stripes < most && static_cast<long>(stripes) < processors) stripes *= 2;
  return stripes - 1;
}

// Bucket 0 holds 0 us, bucket b the durations from 2^(b-1) to below 2^b us; the last all beyond.
unsigned int BucketOf(std::uint64_t micros) {
  if (micros == 0) return 0;
  const auto bucket = static_cast<unsigned int>(64 - __builtin_clzll(micros));
  return std::min(bucket, CallTap::kBuckets - 1);
}

void Keep(const unsigned char* bytes, std::size_t size, std::string& into, bool& cut) {
  if (size > kMostKeptBytes) {
    cut = true;
    return;
  }
  into.assign(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

std::uint64_t CallTap::MethodFigures::Percentile(double share) const {
  std::uint64_t wanted = static_cast<std::uint64_t>(share * static_cast<double>(calls) + 0.999999);
  if (wanted == 0) wanted = 1;
  std::uint64_t seen = 0;
  for (unsigned int i = 0; i < kBuckets; ++i) {
    seen += buckets[i];
    // The bound of the last bucket is the largest seen: nothing is known beyond it.
    if (seen >= wanted) return i + 1 < kBuckets ? std::min(std::uint64_t{1} << i, maxUs) : maxUs;
  }
  return maxUs;
}

CallTap::Call::Call(CallTap& tap, Direction direction, const ByteStream& request, bool posted)
    : tap_(tap), direction_(direction), start_(tap.Now()) {
  const std::size_t size = request.Size();
  (direction == Direction::FromPeer ? bytesIn_ : bytesOut_) = size;
  if (size >= kHeaderSize) {
    module_ = request.Data()[4];
    method_ = LoadInt(request.Data() + 5);
  }
  if (!tap.Watched()) return;
  event_ = std::make_unique<Event>();
  event_->time = std::chrono::system_clock::now();
  event_->direction = direction;
  event_->outcome = posted ? Outcome::Posted : Outcome::Answered;
  if (size >= kHeaderSize) {
    event_->hasHeader = true;
    event_->objectId = LoadInt(request.Data());
    event_->module = static_cast<std::uint8_t>(module_);
    event_->method = method_;
    Keep(request.Data() + kHeaderSize, size - kHeaderSize, event_->arguments, event_->argumentsCut);
  }
}

void CallTap::Call::End(Outcome outcome, const ByteStream* reply, const std::string& error) {
  const std::uint64_t micros = MicrosOf(start_, tap_.Now(), tap_.fixedMicrosPerTick_);
  const std::uint64_t replySize = reply != nullptr ? reply->Size() : 0;
  (direction_ == Direction::ToPeer ? bytesIn_ : bytesOut_) += replySize;
  const bool failed = outcome == Outcome::Lost || outcome == Outcome::RemoteError;
  tap_.Count(module_, method_, failed, bytesIn_, bytesOut_, micros);
  if (outcome == Outcome::Refused) {
    tap_.refusals_[static_cast<std::size_t>(Quota::ReleasesNotHeld)].fetch_add(1, std::memory_order_relaxed);
  }
  if (!event_) return;
  // Posted stays posted unless it failed: nobody waited for its answer.
  if (failed || outcome == Outcome::Refused || event_->outcome != Outcome::Posted) event_->outcome = outcome;
  event_->error = error;
  if (reply != nullptr) Keep(reply->Data(), reply->Size(), event_->result, event_->resultCut);
  event_->bytesIn = bytesIn_;
  event_->bytesOut = bytesOut_;
  event_->durationUs = micros;
  tap_.Publish(std::move(event_));
}

std::uint64_t CallTap::Ticks() { return ReadTicks(Rate().counter); }

std::uint64_t CallTap::MicrosBetween(std::uint64_t from, std::uint64_t to) {
  return MicrosOf(from, to, Rate().fixedMicrosPerTick);
}

// The rate is measured here, not in a call.
CallTap::CallTap()
    : since_(std::chrono::system_clock::now()),
      stripeMask_(StripeMaskFor(::sysconf(_SC_NPROCESSORS_CONF), kMostStripes)),
      counterTicks_(Rate().counter),
      fixedMicrosPerTick_(Rate().fixedMicrosPerTick) {}

std::uint64_t CallTap::Now() const { return ReadTicks(counterTicks_); }

CallTap::~CallTap() {
  for (std::atomic<Table*>& stripe : stripes_) FreeTable(stripe.load(std::memory_order_acquire));
}

CallTap::Table* CallTap::MakeTable() {
  static_assert(std::is_trivially_default_constructible_v<Table> && std::is_trivially_destructible_v<Table>,
                "a table is made by placing it in zeroed pages, and freed with them");
  void* pages = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Default-initialized: no write, so every slot holds the zeros of the system's fresh pages.
  return new (pages) Table;
}

void CallTap::FreeTable(Table* table) {
  if (table != nullptr) ::munmap(table, sizeof(Table));
}

CallTap::Table& CallTap::Stripe() {
  const int cpu = ::sched_getcpu();
  std::atomic<Table*>& place = stripes_[cpu < 0 ? 0 : static_cast<unsigned int>(cpu) & stripeMask_];
  Table* table = place.load(std::memory_order_acquire);
  if (table != nullptr) return *table;
  Table* made = MakeTable();
  // Of two threads that make it at once, one installs its table; the other uses that one.
  if (place.compare_exchange_strong(table, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
  FreeTable(made);
  return *table;
}

inline void CallTap::Count(int module, int method, bool failed, std::uint64_t bytesIn, std::uint64_t bytesOut,
                           std::uint64_t micros) {
  if (module < 0 || method < 0) return;  // too short to name a method: the engine refuses it anyway
  const unsigned int row = std::min<unsigned int>(static_cast<unsigned int>(module), kModules - 1);
  const unsigned int column = std::min<unsigned int>(static_cast<unsigned int>(method), kMethods - 1);
  Slot& slot = Stripe()[row * kMethods + column];
  constexpr auto relaxed = std::memory_order_relaxed;
  slot.buckets[BucketOf(micros)].fetch_add(1, relaxed);
  if (failed) slot.failures.fetch_add(1, relaxed);
  // A sum that does not change is not written: a call without arguments or a void reply costs
  // one locked addition fewer.
  if (bytesIn != 0) slot.bytesIn.fetch_add(bytesIn, relaxed);
  if (bytesOut != 0) slot.bytesOut.fetch_add(bytesOut, relaxed);
  std::uint64_t most = slot.maxUs.load(relaxed);
  while (micros > most && !slot.maxUs.compare_exchange_weak(most, micros, relaxed)) {
  }
}

void CallTap::Publish(std::unique_ptr<Event> event) {
  CallMonitor::EventPointer shared(std::move(event));
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::shared_ptr<CallMonitor>& monitor : monitors_) monitor->Offer(shared);
}

void CallTap::SetModules(std::vector<std::string> modules) {
  std::lock_guard<std::mutex> guard(lock_);
  modules_ = std::move(modules);
}

std::string CallTap::ModuleName(std::uint8_t module) const {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t index = module == 0 ? 0 : module - 1u;
  return index < modules_.size() ? modules_[index] : std::string();
}

std::uint32_t CallTap::Connected(const void* connection, const CallerIdentity& peer) {
  connectionsNow_.fetch_add(1, std::memory_order_relaxed);
  connectionsInAll_.fetch_add(1, std::memory_order_relaxed);
  Place place;
  place.peer = peer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    place.connection = nextConnection_++;
    connections_[connection] = place.connection;
    connectionsByNumber_[place.connection] = connection;
  }
  if (Watched()) {
    auto event = std::make_unique<Event>();
    event->kind = Kind::Connected;
    event->time = std::chrono::system_clock::now();
    event->place = place;
    Publish(std::move(event));
  }
  return place.connection;
}

std::uint32_t CallTap::NumberOf(const void* connection) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = connections_.find(connection);
  return it == connections_.end() ? 0 : it->second;
}

void CallTap::Disconnected(const Place& place) {
  connectionsNow_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Found by its number: a server that holds many connections does not walk them all.
    auto found = connectionsByNumber_.find(place.connection);
    if (found != connectionsByNumber_.end()) {
      // Its address may be a newer connection's already.
      auto entry = connections_.find(found->second);
      if (entry != connections_.end() && entry->second == place.connection) connections_.erase(entry);
      connectionsByNumber_.erase(found);
    }
  }
  if (!Watched()) return;
  auto event = std::make_unique<Event>();
  event->kind = Kind::Disconnected;
  event->time = std::chrono::system_clock::now();
  event->place = place;
  Publish(std::move(event));
}

void CallTap::Refused(Quota quota, const Place& place, const std::string& why) {
  refusals_[static_cast<std::size_t>(quota)].fetch_add(1, std::memory_order_relaxed);
  if (!Watched()) return;
  auto event = std::make_unique<Event>();
  event->kind = Kind::Refused;
  event->time = std::chrono::system_clock::now();
  event->place = place;
  event->outcome = Outcome::Refused;
  event->error = why;
  Publish(std::move(event));
}

void CallTap::Attach(const std::shared_ptr<CallMonitor>& monitor) {
  std::lock_guard<std::mutex> guard(lock_);
  monitors_.push_back(monitor);
  watched_.store(static_cast<unsigned int>(monitors_.size()), std::memory_order_relaxed);
}

void CallTap::Detach(const CallMonitor* monitor) {
  std::shared_ptr<CallMonitor> gone;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [monitor](const std::shared_ptr<CallMonitor>& each) { return each.get() == monitor; });
  if (it == monitors_.end()) return;
  gone = std::move(*it);
  monitors_.erase(it);
  watched_.store(static_cast<unsigned int>(monitors_.size()), std::memory_order_relaxed);
}

CallTap::Figures CallTap::Stats() const {
  Figures figures;
  figures.since = since_;
  constexpr auto relaxed = std::memory_order_relaxed;
  std::vector<const Table*> tables;
  for (const std::atomic<Table*>& stripe : stripes_) {
    if (const Table* table = stripe.load(std::memory_order_acquire)) tables.push_back(table);
  }
  for (unsigned int i = 0; i < kModules * kMethods; ++i) {
    MethodFigures method;
    for (const Table* table : tables) {
      const Slot& slot = (*table)[i];
      for (unsigned int b = 0; b < kBuckets; ++b) method.buckets[b] += slot.buckets[b].load(relaxed);
      method.failures += slot.failures.load(relaxed);
      method.bytesIn += slot.bytesIn.load(relaxed);
      method.bytesOut += slot.bytesOut.load(relaxed);
      method.maxUs = std::max(method.maxUs, slot.maxUs.load(relaxed));
    }
    for (std::uint64_t count : method.buckets) method.calls += count;
    if (method.calls == 0) continue;
    method.module = static_cast<int>(i / kMethods);
    method.method = static_cast<int>(i % kMethods);
    figures.methods.push_back(method);
  }
  figures.connectionsNow = connectionsNow_.load(relaxed);
  figures.connectionsInAll = connectionsInAll_.load(relaxed);
  for (std::size_t q = 0; q < figures.refusals.size(); ++q) figures.refusals[q] = refusals_[q].load(relaxed);
  std::lock_guard<std::mutex> guard(lock_);
  figures.monitors = monitors_.size();
  return figures;
}

}  // namespace zam::proglibs::ipc2
