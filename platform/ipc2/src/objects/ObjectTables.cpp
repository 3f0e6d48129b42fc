#include "ObjectTables.h"

#include <algorithm>
#include <climits>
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
};
// A few, so that a thread that serves a session and its settings in turn finds both.
struct LastStubs {
  static constexpr unsigned int kKept = 4;
  LastStub kept[kKept];
  unsigned int next = 0;
};
// Initial-exec: looked at for every request served.
__attribute__((tls_model("initial-exec"))) thread_local LastStubs lastStubs;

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

std::shared_ptr<IStub> ObjectTables::ServingStub(int objectId) {
  // Every request of every lane comes here: the shared lock would make each of them change the
  // lock's word, which all serving threads of the connection share. The stub remembered was in
  // the table when it was looked up; no stub has left since while the removals are unchanged, so
  // it is still there, as the locked lookup would find it now. Taking it from the weak pointer
  // holds it for the request, as the table's copy would: a release served on another lane
  // meanwhile drops it from the table but does not free it under this request.
  LastStubs& lasts = lastStubs;
  LastStub* last = nullptr;
  for (LastStub& each : lasts.kept) {
    if (each.tables == serial_ && each.objectId == objectId) last = &each;
  }
  if (last != nullptr && last->removals == removals_.load(std::memory_order_acquire)) {
    if (std::shared_ptr<IStub> stub = last->stub.lock()) return stub;
  }
  std::shared_lock<std::shared_mutex> guard(tableLock_);
  auto it = stubs_.find(objectId);
  if (it == stubs_.end()) return nullptr;
  if (last == nullptr) last = &lasts.kept[lasts.next++ % LastStubs::kKept];
  last->tables = serial_;
  last->objectId = objectId;
  last->removals = removals_.load(std::memory_order_relaxed);  // exact: removals take the lock
  last->stub = it->second.stub;
  return it->second.stub;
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
  // dropped, and with it possibly the implementation, goes here, outside the table lock.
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
  // Keep this end alive while its stubs, which may hold the last references to it, go.
  std::shared_ptr<ConnectionHandler> self = owner_.weak_from_this().lock();
  dropped.clear();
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

std::shared_ptr<ByteStream> ObjectTables::Dispatch(std::shared_ptr<ByteStream> request) {
  if (!request) throw MalformedMessage("empty request");
  int objectId = wire::LoadLittleEndian<std::int32_t>(request->Read(4));
  std::shared_ptr<IStub> stub = ServingStub(objectId);
  if (!stub) {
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
    reply = stub->Receive(std::move(request), owner_.shared_from_this());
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
