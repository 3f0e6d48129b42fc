#include "ObjectTables.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>

#include "RefusedRequest.h"
#include "Report.h"
#include "ipc2/ByteStream.h"
#include "ipc2/CallDescriber.h"
#include "ipc2/CloseListener.h"
#include "ipc2/IProxy.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"
#include "ipc2/RemoteError.h"
#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

namespace {

// Whether request, read up to its object id, is a release, as the describer of its module names
// it: the runtime moves only bytes, and the module that owns the method ids says which is which.
bool IsRelease(const ByteStream& request, const std::vector<std::string>& modules) {
  if (request.Remaining() < 5) return false;
  const unsigned char* header = request.Data() + request.Position();
  // Module byte n names the n-th module; 0, the handshake's, the first.
  const std::size_t module = header[0] == 0 ? 0 : header[0] - 1u;
  if (module >= modules.size()) return false;
  std::shared_ptr<const CallDescriber> describer = CallDescriber::Of(modules[module]);
  std::string interfaceName;
  std::string method;
  return describer && describer->Name(wire::LoadLittleEndian<std::int32_t>(header + 1), interfaceName, method) &&
         method == "release";
}

std::atomic<std::uint64_t> tablesMade{0};

// A stub this thread served lately, of which tables, and the count of their removals then. Held
// weakly: a stub that leaves its table is not kept alive by a thread that served it.
struct LastStub {
  std::uint64_t tables = 0;
  int objectId = 0;
  std::uint64_t removals = 0;
  std::weak_ptr<IStub> stub;
  IStub* raw = nullptr;  // stub's, valid while the removals are unchanged
};

// The stub a thread serves uncounted now (null: none): read by a thread whose stub leaves
// (ObjectTables::Retire). A line of its own, written by its thread only, twice per request.
// Slots are made as threads first serve and never freed; a thread that ends gives its slot to
// the next thread.
struct alignas(64) ServingSlot {
  std::atomic<const IStub*> stub{nullptr};
  std::atomic<bool> taken{false};
  ServingSlot* next = nullptr;  // set before the slot is listed, then unchanged
};
std::atomic<ServingSlot*> servingSlots{nullptr};

ServingSlot* TakeSlot() {
  for (ServingSlot* slot = servingSlots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    bool free = false;
    if (!slot->taken.load(std::memory_order_relaxed) &&
        slot->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return slot;
    }
  }
  auto* made = new ServingSlot;
  made->taken.store(true, std::memory_order_relaxed);
  ServingSlot* head = servingSlots.load(std::memory_order_relaxed);
  do {
    made->next = head;
  } while (!servingSlots.compare_exchange_weak(head, made, std::memory_order_release, std::memory_order_relaxed));
  return made;
}

// A few, so that a thread that serves a session and its settings in turn finds both.
struct LastStubs {
  static constexpr unsigned int kKept = 4;
  LastStub kept[kKept];
  unsigned int next = 0;
  ServingSlot* slot = nullptr;
  ~LastStubs() {
    if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
  }
};
// Looked at for every request served. A thread's object with a destructor is reached through
// the module's guard of its thread storage, which even an initial-exec object finds with a call
// (__tls_get_addr) each time; a plain pointer, initial-exec, is one load. It points to the
// thread's LastStubs, made at the thread's first request.
__attribute__((tls_model("initial-exec"))) thread_local LastStubs* lastStubs = nullptr;

[[gnu::noinline]] LastStubs& MakeLastStubs() {
  thread_local LastStubs made;
  lastStubs = &made;
  return made;
}

LastStubs& ThreadLastStubs() {
  LastStubs* lasts = lastStubs;
  return lasts != nullptr ? *lasts : MakeLastStubs();
}

}  // namespace

ObjectTables::ObjectTables(ConnectionHandler& owner, const std::vector<std::string>& modules, std::size_t objectLimit)
    : owner_(owner),
      modules_(modules),
      objectLimit_(objectLimit),
      serial_(tablesMade.fetch_add(1, std::memory_order_relaxed) + 1) {}

std::shared_ptr<IStub> ObjectTables::GetStub(int objectId) {
  std::shared_lock<std::shared_mutex> guard(tableLock_);
  auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second.stub;
}

void ObjectTables::ServingStub(int objectId, ServedStub& served) {
  // Every request of every lane comes here: the shared lock would make each of them change the
  // lock's word, and a counted stub its count, which all serving threads of the connection
  // share. The stub remembered was in the table when it was looked up; no stub has left since
  // while the removals are unchanged, so it is still there, as the locked lookup would find it
  // now, and the table holds it. The slot, set before the removals are looked at, keeps it for
  // the request: a release served on another lane meanwhile parks it (Retire) rather than free
  // it under this request. A nested request (a callback served within one) is counted.
  LastStubs& lasts = ThreadLastStubs();
  LastStub* last = nullptr;
  // At most one remembers this stub: a lookup refills the one it found, and takes another only
  // when none did.
  for (LastStub& each : lasts.kept) {
    if (each.tables == serial_ && each.objectId == objectId) {
      last = &each;
      break;
    }
  }
  if (last != nullptr) {
    if (lasts.slot == nullptr) lasts.slot = TakeSlot();
    std::atomic<const IStub*>& slot = lasts.slot->stub;
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      slot.store(last->raw, std::memory_order_seq_cst);
      if (last->removals == removals_.load(std::memory_order_seq_cst)) {
        served.tables_ = this;
        served.slot_ = &slot;
        served.stub_ = last->raw;
        return;
      }
      slot.store(nullptr, std::memory_order_release);
    }
  }
  std::shared_lock<std::shared_mutex> guard(tableLock_);
  auto it = stubs_.find(objectId);
  if (it == stubs_.end()) return;
  if (last == nullptr) last = &lasts.kept[lasts.next++ % LastStubs::kKept];
  last->tables = serial_;
  last->objectId = objectId;
  last->removals = removals_.load(std::memory_order_relaxed);  // exact: removals take the lock
  last->stub = it->second.stub;
  last->raw = it->second.stub.get();
  served.counted_ = it->second.stub;
  served.stub_ = served.counted_.get();
}

ObjectTables::ServedStub::~ServedStub() {
  if (slot_ == nullptr) return;
  slot_->store(nullptr, std::memory_order_seq_cst);
  // A stub left meanwhile and waits for this thread: seen here, or this slot seen empty by the
  // one that parked it.
  if (tables_->parkedAny_.load(std::memory_order_seq_cst)) tables_->Reap();
}

bool ObjectTables::ServedUncounted(const IStub* stub) {
  for (ServingSlot* slot = servingSlots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    if (slot->stub.load(std::memory_order_seq_cst) == stub) return true;
  }
  return false;
}

void ObjectTables::Retire(std::vector<std::shared_ptr<IStub>> stubs) {
  if (stubs.empty()) return;
  {
    std::lock_guard<std::mutex> guard(parkLock_);
    for (std::shared_ptr<IStub>& stub : stubs) parked_.push_back(std::move(stub));
    parkedAny_.store(true, std::memory_order_seq_cst);
  }
  Reap();
}

void ObjectTables::Retire(std::shared_ptr<IStub> stub) {
  if (!stub) return;
  std::vector<std::shared_ptr<IStub>> left;
  left.push_back(std::move(stub));
  Retire(std::move(left));
}

void ObjectTables::Reap() {
  std::vector<std::shared_ptr<IStub>> gone;
  {
    std::lock_guard<std::mutex> guard(parkLock_);
    // Those that a thread still serves stay for it.
    auto served = std::partition(parked_.begin(), parked_.end(),
                                 [](const std::shared_ptr<IStub>& stub) { return ServedUncounted(stub.get()); });
    gone.assign(std::make_move_iterator(served), std::make_move_iterator(parked_.end()));
    parked_.erase(served, parked_.end());
    parkedAny_.store(!parked_.empty(), std::memory_order_relaxed);
  }
  // The stubs, and with them possibly the implementations and the last reference to this end,
  // go here, outside every lock; nothing of this object is touched after.
  gone.clear();
}

std::shared_ptr<IStub> ObjectTables::GetOrCreateStub(void* address, std::string typeName,
                                                     const ConnectionHandler::StubFactory& factory) {
  std::unique_lock<std::shared_mutex> guard(tableLock_);
  StubKey key(address, std::move(typeName));
  auto known = stubIds_.find(key);
  if (known != stubIds_.end()) {
    StubEntry& entry = stubs_.at(known->second);
    ++entry.handOuts;
    if (entry.firstHandOutPending) {
      entry.firstHandOutPending = false;
    } else {
      entry.stub->IncreaseReferenceCount();
    }
    return entry.stub;
  }
  if (nextStubId_ == INT_MAX) throw std::overflow_error("ConnectionHandler: object ids exhausted");
  if (stubs_.size() >= objectLimit_) {
    guard.unlock();
    owner_.RefuseObject("exported objects");
  }
  int id = nextStubId_;
  std::shared_ptr<IStub> stub = factory(id);
  if (!stub) throw std::logic_error("ConnectionHandler::GetOrCreateStub: the factory made no stub");
  ++nextStubId_;
  if (closed_.load()) return stub;
  StubEntry entry;
  entry.stub = stub;
  entry.address = address;
  entry.typeName = key.second;
  stubs_.emplace(id, std::move(entry));
  stubIds_.emplace(std::move(key), id);
  return stub;
}

void ObjectTables::InstallRootStub(std::shared_ptr<IStub> stub, void* address, std::string typeName) {
  std::shared_ptr<IStub> replaced;
  {
    std::lock_guard<std::shared_mutex> guard(tableLock_);
    auto old = stubs_.find(0);
    if (old != stubs_.end()) {
      replaced = std::move(old->second.stub);
      stubIds_.erase(StubKey(old->second.address, old->second.typeName));
      stubs_.erase(old);
      StubLeft();
    }
    StubEntry entry;
    entry.stub = std::move(stub);
    entry.address = address;
    entry.typeName = typeName;
    entry.firstHandOutPending = true;
    stubs_.emplace(0, std::move(entry));
    stubIds_[StubKey(address, std::move(typeName))] = 0;
  }
  Retire(std::move(replaced));
}

std::shared_ptr<IProxy> ObjectTables::GetOrCreateProxy(int objectId, const ConnectionHandler::ProxyFactory& factory) {
  std::unique_lock<std::shared_mutex> guard(tableLock_);
  auto known = proxies_.find(objectId);
  if (known != proxies_.end()) {
    if (std::shared_ptr<IProxy> existing = known->second.lock()) {
      existing->IncreaseReferenceCount();
      return existing;
    }
  } else if (proxies_.size() >= objectLimit_) {
    guard.unlock();
    owner_.RefuseObject("objects of the peer");
  }
  std::weak_ptr<IProxy>& slot = proxies_[objectId];
  // An expired entry belongs to a proxy that is releasing right now; the new proxy takes its
  // place, and that proxy's RemoveProxy then leaves the live one alone.
  std::shared_ptr<IProxy> proxy = factory();
  if (!proxy) throw std::logic_error("ConnectionHandler::GetOrCreateProxy: the factory made no proxy");
  slot = proxy;
  return proxy;
}

void ObjectTables::RemoveProxy(int objectId) {
  std::lock_guard<std::shared_mutex> guard(tableLock_);
  auto it = proxies_.find(objectId);
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

void ObjectTables::ForgetProxy(int objectId, const IProxy* proxy) {
  std::lock_guard<std::shared_mutex> guard(tableLock_);
  auto it = proxies_.find(objectId);
  if (it == proxies_.end()) return;
  std::shared_ptr<IProxy> held = it->second.lock();
  if (!held || held.get() == proxy) proxies_.erase(it);
}

void ObjectTables::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count) {
  if (!stub) return;
  const int id = stub->GetObjectId();
  std::uint64_t handOuts = 0;
  {
    std::lock_guard<std::shared_mutex> guard(tableLock_);
    auto it = stubs_.find(id);
    if (it == stubs_.end() || it->second.stub != stub) return;
    handOuts = it->second.handOuts;
  }
  // Counted without the table lock: a count below zero is reported, and the report's sink may
  // call into this connection.
  if (stub->DecreaseReferenceCount(count) > 0) return;
  std::shared_ptr<IStub> dropped;
  {
    std::lock_guard<std::shared_mutex> guard(tableLock_);
    auto it = stubs_.find(id);
    // Handed out again meanwhile: the far end holds it once more.
    if (it == stubs_.end() || it->second.stub != stub || it->second.handOuts != handOuts) return;
    dropped = std::move(it->second.stub);
    stubIds_.erase(StubKey(it->second.address, it->second.typeName));
    stubs_.erase(it);
    StubLeft();
  }
  // dropped, and with it possibly the implementation, goes outside the table lock.
  Retire(std::move(dropped));
}

void ObjectTables::AddCloseListener(std::weak_ptr<CloseListener> listener) {
  {
    std::lock_guard<std::mutex> guard(listenerLock_);
    if (!listenersTold_) {
      // Listeners that went away are pruned here, so that a peer that adds and drops sessions
      // without end cannot grow the list.
      listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                      [](const std::weak_ptr<CloseListener>& held) { return held.expired(); }),
                       listeners_.end());
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  if (std::shared_ptr<CloseListener> live = listener.lock()) live->ConnectionClosed();
}

void ObjectTables::DropStubs() {
  std::unordered_map<int, StubEntry> dropped;
  {
    std::lock_guard<std::shared_mutex> guard(tableLock_);
    closed_.store(true);
    dropped.swap(stubs_);
    stubIds_.clear();
    StubLeft();
  }
  std::vector<std::shared_ptr<IStub>> left;
  left.reserve(dropped.size());
  for (auto& entry : dropped) left.push_back(std::move(entry.second.stub));
  dropped.clear();
  // Keep this end alive while its stubs, which may hold the last references to it, go.
  std::shared_ptr<ConnectionHandler> self = owner_.weak_from_this().lock();
  Retire(std::move(left));
  std::vector<std::weak_ptr<CloseListener>> listeners;
  {
    std::lock_guard<std::mutex> guard(listenerLock_);
    listenersTold_ = true;
    listeners.swap(listeners_);
  }
  for (const std::weak_ptr<CloseListener>& listener : listeners) {
    if (std::shared_ptr<CloseListener> live = listener.lock()) live->ConnectionClosed();
  }
}

std::shared_ptr<ByteStream> ObjectTables::Dispatch(std::shared_ptr<ByteStream> request,
                                                   const std::shared_ptr<ConnectionHandler>& self) {
  if (!request) throw MalformedMessage("empty request");
  int objectId = wire::LoadLittleEndian<std::int32_t>(request->Read(4));
  ServedStub served;
  ServingStub(objectId, served);
  IStub* stub = served.get();
  if (stub == nullptr) {
    std::string problem = "no object with id " + std::to_string(objectId) + " on this connection";
    // Every release of a reference the peer holds finds its stub, also beside the connection's
    // end: one that finds none gives back what the peer never had, or had given back already.
    if (IsRelease(*request, modules_)) {
      IPC2_REPORT_FATAL("zam::proglibs::ipc2::ConnectionHandler::Dispatch",
                        "The peer released object %d, which it does not hold on this connection; the release is "
                        "refused",
                        objectId);
      throw RefusedRequest(problem);
    }
    throw RemoteError(problem);
  }
  std::shared_ptr<ByteStream> reply;
  try {
    reply = stub->Receive(std::move(request), self);
  } catch (const std::exception& failure) {
    throw RemoteError(failure.what());
  } catch (...) {
    throw RemoteError("object " + std::to_string(objectId) + " failed with an unknown exception");
  }
  // The stub reports why it refuses (an unknown method, an empty reference to return).
  if (!reply) throw RemoteError("object " + std::to_string(objectId) + " refused the request", true);
  if (reply->Size() != reply->Capacity()) {
    throw RemoteError("object " + std::to_string(objectId) + " wrote " + std::to_string(reply->Size()) +
                      " of the " + std::to_string(reply->Capacity()) + " reply bytes it allocated");
  }
  return reply;
}

std::size_t ObjectTables::StubCount() const {
  std::shared_lock<std::shared_mutex> guard(tableLock_);
  return stubs_.size();
}

std::size_t ObjectTables::ProxyCount() const {
  std::shared_lock<std::shared_mutex> guard(tableLock_);
  std::size_t live = 0;
  for (const auto& entry : proxies_) live += entry.second.expired() ? 0 : 1;
  return live;
}

}  // namespace zam::proglibs::ipc2
