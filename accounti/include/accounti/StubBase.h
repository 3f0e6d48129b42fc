#ifndef ACCOUNTI_STUBBASE_H
#define ACCOUNTI_STUBBASE_H

#include <atomic>
#include <cstddef>
#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IStub.h>

#include "accounti/Api.h"
#include "accounti/MethodInfo.h"

namespace zam::iface::accounti {

// What a stub class says of itself: the type name it is exported under, the function names
// and source path of its reports, and its interface's two reserved method ids.
struct StubDescriptor {
  const char* typeName;
  const char* receiveFunction;
  const char* decreaseFunction;
  const char* path;
  int releaseId;
  int addReferenceId;
};

// StubBase: what every stub shares. Receive reads the module id (not looked at) and the
// method id, takes references back on the release id, reports the add-reference id and ids
// without an entry, and hands every other id to the interface's method table.
//
// Threads: Receive may run on several threads at once and serialises nothing. The reference
// count is atomic: the runtime counts without its table lock, so that the report of a count
// below zero is never made under it.
// Lifetime: owned by the connection's stub table (always through a std::shared_ptr); keeps its
// connection and, in the derived class, its implementation alive.
// Bad requests: an add-reference id or an id without an entry is reported through kiv and
// answered with an empty reply pointer; a release that takes the count below zero is reported
// and the stub dropped. An implementation that returns an empty reference is reported, naming
// the method, and answered the same way (the caller gets an empty reference and reports
// nothing). Exceptions from decoding or from the implementation leave Receive.
class ACCOUNTI_API StubBase : public zam::proglibs::ipc2::IStub {
 public:
  int GetObjectId() override;
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
      std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection) override;
  void IncreaseReferenceCount() override;
  int DecreaseReferenceCount(int count) override;
  bool IsValid() override;

  // Gives count references back through the stub's connection, which drops the stub at zero.
  // Throws std::bad_weak_ptr when the stub is not owned by a std::shared_ptr.
  void ReleaseReferences(int count);

 protected:
  StubBase(const StubDescriptor& descriptor, int objectId,
           std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~StubBase() override;

  // The interface's method table: serves methodId into reply and returns true, or returns false
  // when the table has no entry for it.
  virtual bool Serve(int methodId, std::shared_ptr<zam::proglibs::ipc2::ByteStream>& request,
                     const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection,
                     std::shared_ptr<zam::proglibs::ipc2::ByteStream>& reply) = 0;
  virtual std::shared_ptr<zam::proglibs::ipc2::IStub> SharedSelf() = 0;

 private:
  const StubDescriptor& descriptor_;
  const int objectId_;
  const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection_;
  std::atomic<int> referenceCount_{1};
};

// One row of a method table: a method and the function that decodes the arguments, calls the
// implementation and encodes the result (an empty reply pointer: refused, and reported).
// connection is borrowed: Receive's own copy keeps it alive for the call, and a copy per row
// would add two changes of the count that every serving thread of the connection shares. A
// codec that keeps the connection (a proxy it makes) copies it itself.
template <class Interface>
struct StubEntry {
  using Serve = std::shared_ptr<zam::proglibs::ipc2::ByteStream> (*)(
      const StubDescriptor& stub, const MethodInfo& method, const std::shared_ptr<Interface>& implementation,
      std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
      const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection);
  MethodInfo method;
  Serve serve;
};

// InterfaceStub: the stub of one interface over its method table. Self is the concrete stub
// class, so that the stub can hand out a shared pointer to itself.
template <class Self, class Interface>
class InterfaceStub : public StubBase, public std::enable_shared_from_this<Self> {
 public:
  using Entry = StubEntry<Interface>;

  void* GetImplementationAddress() override { return static_cast<void*>(implementation_.get()); }
  std::shared_ptr<Interface> GetImplementation() const { return implementation_; }

 protected:
  template <std::size_t N>
  InterfaceStub(const StubDescriptor& descriptor, const Entry (&entries)[N],
                std::shared_ptr<Interface> implementation, int objectId,
                std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
      : StubBase(descriptor, objectId, std::move(connection)),
        descriptor_(descriptor),
        entries_(entries),
        entryCount_(N),
        implementation_(std::move(implementation)) {}

 private:
  bool Serve(int methodId, std::shared_ptr<zam::proglibs::ipc2::ByteStream>& request,
             const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection,
             std::shared_ptr<zam::proglibs::ipc2::ByteStream>& reply) override {
    for (std::size_t i = 0; i < entryCount_; ++i) {
      if (entries_[i].method.id == methodId) {
        reply = entries_[i].serve(descriptor_, entries_[i].method, implementation_, std::move(request), connection);
        return true;
      }
    }
    return false;
  }
  std::shared_ptr<zam::proglibs::ipc2::IStub> SharedSelf() override { return this->shared_from_this(); }

  const StubDescriptor& descriptor_;
  const Entry* const entries_;
  const std::size_t entryCount_;
  const std::shared_ptr<Interface> implementation_;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_STUBBASE_H
