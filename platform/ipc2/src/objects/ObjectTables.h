#ifndef IPC2_SRC_OBJECTTABLES_H
#define IPC2_SRC_OBJECTTABLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc2/ConnectionHandler.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class CloseListener;
class IProxy;
class IStub;

// ObjectTables: the tables of one end of a connection: the stubs it exports, by object id and
// by object, the proxies of the far end's objects, the quota on both, and the listeners told
// when the end closes. ConnectionHandler's table operations hand over to it, so a transport
// brings its channel and holds the tables rather than writing any of them; what each
// operation does is said at its ConnectionHandler namesake.
//
// Threads: any number of threads may call any operation at once. The table lock is shared for
// lookups (every request on every lane finds its stub here, and lookups must not queue behind
// each other). A request's lookup mostly takes no lock and changes no count at all: each thread
// remembers the last stubs it served and uses them again while no stub has left the tables
// since (ServingStub), a stub that leaves while a thread serves it so waiting for that thread
// (Retire). No lock is held while a stub or implementation is destroyed, while a stub counts
// (DecreaseReferenceCount may report), while a stub serves a request, or while a close listener
// is told.
// Lifetime: made by and with its end (owner), which outlives it; a quota breach is the owner's
// to act on (ConnectionHandler::RefuseObject closes the connection).
class ObjectTables {
 public:
  // modules: the owner's, which number the modules on its connection; borrowed for the tables'
  // life.
  ObjectTables(ConnectionHandler& owner, const std::vector<std::string>& modules, std::size_t objectLimit);
  ObjectTables(const ObjectTables&) = delete;
  ObjectTables& operator=(const ObjectTables&) = delete;

  std::size_t ObjectLimit() const { return objectLimit_; }
  // True once DropStubs has run: the end is closed.
  bool Closed() const { return closed_.load(); }

  std::shared_ptr<IStub> GetStub(int objectId);
  std::shared_ptr<IStub> GetOrCreateStub(void* address, std::string typeName,
                                         const ConnectionHandler::StubFactory& factory);
  void InstallRootStub(std::shared_ptr<IStub> stub, void* address, std::string typeName);
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, const ConnectionHandler::ProxyFactory& factory);
  void RemoveProxy(int objectId);
  void ForgetProxy(int objectId, const IProxy* proxy);
  void AddCloseListener(std::weak_ptr<CloseListener> listener);
  void DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count);
  void DropStubs();
  // self: an owner of owner, held by the caller for the call and lent to the stub.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request,
                                       const std::shared_ptr<ConnectionHandler>& self);

  std::size_t StubCount() const;
  std::size_t ProxyCount() const;

 private:
  using StubEntry = ConnectionHandler::StubEntry;
  using StubKey = std::pair<void*, std::string>;

  // The stub that a request is served by, kept for the request. Counted (a shared pointer of
  // its own) when looked up in the table; uncounted when this thread served that stub of these
  // tables last and no stub has left them since (ServingStub): the thread's slot then names the
  // stub, and a stub that leaves meanwhile is parked until no slot names it (Retire), so that
  // the request changes no count that every serving thread shares.
  class ServedStub {
   public:
    ServedStub() = default;
    ServedStub(const ServedStub&) = delete;
    ServedStub& operator=(const ServedStub&) = delete;
    ~ServedStub();
    IStub* get() const { return stub_; }

   private:
    friend class ObjectTables;
    ObjectTables* tables_ = nullptr;  // set while the slot names them
    std::atomic<const IStub*>* slot_ = nullptr;
    std::shared_ptr<IStub> counted_;
    IStub* stub_ = nullptr;
  };

  // The stub a request for objectId goes to (null: none): GetStub, but without the table lock
  // and uncounted when this thread served that stub of these tables last and none left since.
  void ServingStub(int objectId, ServedStub& served);
  // Under the table lock held exclusively, whenever a stub leaves stubs_ or is replaced there:
  // what each thread remembers of the tables is then looked up again. Ordered with the slots
  // (see ServingStub): a thread that serves uncounted is seen, or sees the removal.
  void StubLeft() { removals_.fetch_add(1, std::memory_order_seq_cst); }
  // Without the table lock, for stubs that have left the tables: each goes now, or, while a
  // thread may still serve it uncounted, once none does (Reap).
  void Retire(std::vector<std::shared_ptr<IStub>> stubs);
  void Retire(std::shared_ptr<IStub> stub);
  void Reap();
  static bool ServedUncounted(const IStub* stub);

  ConnectionHandler& owner_;
  const std::vector<std::string>& modules_;
  const std::size_t objectLimit_;
  std::atomic<bool> closed_{false};
  // Names these tables among all of the process, for what a thread remembers of them: unlike
  // their address, never that of later tables.
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> removals_{0};

  mutable std::shared_mutex tableLock_;
  std::unordered_map<int, StubEntry> stubs_;
  std::map<StubKey, int> stubIds_;
  int nextStubId_ = 1;
  std::unordered_map<int, std::weak_ptr<IProxy>> proxies_;

  // Stubs that left while a thread served them uncounted (Retire).
  std::mutex parkLock_;
  std::vector<std::shared_ptr<IStub>> parked_;
  std::atomic<bool> parkedAny_{false};

  std::mutex listenerLock_;
  bool listenersTold_ = false;
  std::vector<std::weak_ptr<CloseListener>> listeners_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_OBJECTTABLES_H
