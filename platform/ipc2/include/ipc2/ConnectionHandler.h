#ifndef IPC2_CONNECTIONHANDLER_H
#define IPC2_CONNECTIONHANDLER_H

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc2/Api.h"
#include "ipc2/NonCopyable.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class CloseListener;
class IProxy;
class IStub;
class ObjectTables;

// ConnectionHandler: one end of one connection, with that end's tables of stubs (objects
// exported from here) and proxies (objects of the far end used from here).
//
// Transport operations (Allocate, Send, Free, GetModuleId, IsServer, Close) are virtual with
// working defaults: the default Send has no far end and answers every request with an empty
// pointer, as a lost connection does. Transports derive from this class for those, and so may
// tests that record requests and script replies; the tables are a part of their own that each
// end holds, and the table operations below hand over to it. Always owned by a std::shared_ptr.
//
// Quota: one end holds at most IPC2_OBJECT_LIMIT objects in each table (default 100000): a peer
// that makes it export, or hand it, more loses its connection, reported once, and the call that
// went over fails with std::length_error. The runtime's transports are given the limit read
// when the connection was made; a handler made without one reads the setting as it is made.
//
// Tables: thread-safe. Object id 0 is the connection's root stub; ids of stubs exported later
// count up from 1 and are never reused on one connection. The stub table owns its stubs and
// drops a stub when its reference count reaches zero; the proxy table only refers to its
// proxies. Each further hand-out of an existing stub or proxy calls its
// IncreaseReferenceCount. No table lock is held while a stub or implementation is destroyed,
// across a send, or while a stub counts (DecreaseReferenceCount may report): a stub's count
// must therefore be safe to change from two threads at once.
//
// Threads: any number of threads may call any operation at once.
class IPC2_API ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler>,
                                   public NonCopyable {
 public:
  using StubFactory = std::function<std::shared_ptr<IStub>(int)>;
  using ProxyFactory = std::function<std::shared_ptr<IProxy>()>;

  ConnectionHandler();
  virtual ~ConnectionHandler();

  // A buffer of exactly size bytes; throws std::length_error for a negative size.
  virtual std::shared_ptr<ByteStream> Allocate(int size);
  // Sends a fully written request and, when waitForReply, returns the reply; an empty pointer
  // means the connection is lost. Throws RemoteError when the far end could not serve it. The
  // request belongs to the runtime afterwards.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply);
  // Sends a fully written request whose reply nobody waits for: the far end still answers it,
  // and the answer is dropped. Used for releases, which must not make the thread that let go of
  // a proxy wait for the peer. Default: Send(request, true), then Free of the reply.
  virtual void SendAndForget(std::shared_ptr<ByteStream> request);
  // Hands a read message back to the runtime; an empty pointer is accepted.
  virtual void Free(std::shared_ptr<ByteStream> stream);
  // The one-byte id of a module on this connection: its place in the connection's module list,
  // counted from 1; 0 for a module the connection does not carry.
  virtual unsigned char GetModuleId(std::string module);
  // True on the end of the process that registered the server.
  virtual bool IsServer() const;
  // Ends the connection: later sends answer with an empty pointer, and the stubs of this end
  // are dropped (releasing their implementations).
  virtual void Close();
  virtual bool IsConnected() const;

  // The stub held under objectId, or an empty pointer.
  std::shared_ptr<IStub> GetStub(int objectId);
  // The stub that serves the object at address under typeName, made by factory (called with a
  // new object id, under the table lock) when there is none yet.
  std::shared_ptr<IStub> GetOrCreateStub(void* address, std::string typeName, StubFactory factory);
  // The live proxy for objectId, made by factory (under the table lock) when there is none.
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory);
  // Forgets the proxy of objectId once it has died; a live proxy of that id stays.
  void RemoveProxy(int objectId);
  // Forgets proxy, live or not, if it is the one held for objectId (or that one has died), so
  // that the id decodes to a new proxy from now on: a proxy that releases before its end.
  void ForgetProxy(int objectId, const IProxy* proxy);
  // Tells listener once when this connection ends (at once, on this thread, when it has
  // ended already). Held weakly: a listener that goes away needs no unregistering.
  void AddCloseListener(std::weak_ptr<CloseListener> listener);
  // Takes count references back from stub; drops the stub once its count reaches zero.
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, std::string typeName);

  // For transports: reads the object id off a request, hands the rest to that stub and
  // returns its reply. Throws RemoteError for an unknown object id, a refused request or an
  // exception while serving it; throws MalformedMessage when the object id itself is cut off.
  // A release (as the module's CallDescriber names the method) of an unknown object id is
  // reported here, once, and refused: the peer gives back what it does not hold.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request);
  // The same, with self (an owner of this object, held by the transport for the request) handed
  // to the stub: a transport whose owner counts apart from the end's own (a lane's) changes no
  // count of the end per request.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request,
                                       const std::shared_ptr<ConnectionHandler>& self);
  // For transports: makes stub the root stub, id 0, of the object at address under typeName.
  // Its initial count stands for the first hand-out, which therefore counts nothing.
  void InstallRootStub(std::shared_ptr<IStub> stub, void* address, std::string typeName);

  std::size_t StubCount() const;
  std::size_t ProxyCount() const;

 protected:
  ConnectionHandler(bool isServer, std::vector<std::string> modules);
  ConnectionHandler(bool isServer, std::vector<std::string> modules, std::size_t objectLimit);
  // Marks this end closed and drops every stub of it; their destructors run after the table lock
  // is released. Stubs made after this are handed out but not held, so that nothing exported on a
  // dead connection stays alive. Then tells the close listeners.
  void DropStubs();
  const std::vector<std::string>& Modules() const { return modules_; }

 private:
  friend class ObjectTables;

  // Reports (once), closes the connection and throws: the peer went over the object quota.
  [[noreturn]] void RefuseObject(const char* table);

  // One stub of the stub table (ObjectTables).
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    void* address = nullptr;
    std::string typeName;
    bool firstHandOutPending = false;
    // Hand-outs so far: a release that brought the count to zero drops the stub only if none
    // came between its count and its drop (the count is taken without the table lock).
    std::uint64_t handOuts = 0;
  };

  const bool isServer_ = false;
  const std::vector<std::string> modules_{};
  std::atomic<bool> objectLimitReported_{false};
  // The tables of stubs and proxies, their quota and the close listeners; made with this end,
  // whose modules they read.
  const std::unique_ptr<ObjectTables> tables_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CONNECTIONHANDLER_H
