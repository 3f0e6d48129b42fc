/*
 * Keeps one end of a connection's books by forwarding nearly all object calls to the ObjectTables
 * it owns, with transport defaults that a derived class such as InProcessConnection overrides.
 * Requests leave through Send and arrive through Dispatch, where the tables find the stub that
 * answers. DropStubs marks the tables closed, and IsConnected here reads that mark. Tables that
 * reach their limit call back into RefuseObject.
 */
#include "ipc2/ConnectionHandler.h"

#include <stdexcept>
#include <string>

#include "MessageBuffers.h"
#include "ObjectTables.h"
#include "Report.h"
#include "TransportSettings.h"
#include "ipc2/ByteStream.h"

namespace zam::proglibs::ipc2 {

ConnectionHandler::ConnectionHandler()
    : tables_(std::make_unique<ObjectTables>(*this, modules_, TransportSettings::ObjectLimitFromEnvironment())) {}

ConnectionHandler::ConnectionHandler(bool isServer, std::vector<std::string> modules)
    : ConnectionHandler(isServer, std::move(modules), TransportSettings::ObjectLimitFromEnvironment()) {}

ConnectionHandler::ConnectionHandler(bool isServer, std::vector<std::string> modules, std::size_t objectLimit)
    : isServer_(isServer),
      modules_(std::move(modules)),
      tables_(std::make_unique<ObjectTables>(*this, modules_, objectLimit)) {}

// Defined here, where ObjectTables is a complete type, as its deletion requires.
ConnectionHandler::~ConnectionHandler() = default;

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(int size) {
  // Checked before the casts: -1 would otherwise become a size of 4294967295.
  if (size < 0) throw std::length_error("ConnectionHandler::Allocate: negative size " + std::to_string(size));
  return MessageBuffers::Make(static_cast<unsigned int>(size), static_cast<unsigned int>(size));
}

std::shared_ptr<ByteStream> ConnectionHandler::Send(std::shared_ptr<ByteStream>, bool) { return nullptr; }

// Asks Send to wait, so a failure it throws reaches the caller; only the reply is discarded.
void ConnectionHandler::SendAndForget(std::shared_ptr<ByteStream> request) {
  Free(Send(std::move(request), true));
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream>) {}

unsigned char ConnectionHandler::GetModuleId(std::string module) {
  // Ids start at 1 because 0 means not found. The bound keeps them in a byte: index 254 gives 255,
  // while index 255 would wrap to 0.
  for (std::size_t i = 0; i < modules_.size() && i < 255; ++i) {
    if (modules_[i] == module) return static_cast<unsigned char>(i + 1);
  }
  return 0;
}

bool ConnectionHandler::IsServer() const { return isServer_; }

void ConnectionHandler::Close() { DropStubs(); }

bool ConnectionHandler::IsConnected() const { return !tables_->Closed(); }

std::shared_ptr<IStub> ConnectionHandler::GetStub(int objectId) { return tables_->GetStub(objectId); }

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* address, std::string typeName,
                                                          StubFactory factory) {
  return tables_->GetOrCreateStub(address, std::move(typeName), factory);
}

void ConnectionHandler::InstallRootStub(std::shared_ptr<IStub> stub, void* address, std::string typeName) {
  tables_->InstallRootStub(std::move(stub), address, std::move(typeName));
}

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  return tables_->GetOrCreateProxy(objectId, factory);
}

void ConnectionHandler::RemoveProxy(int objectId) { tables_->RemoveProxy(objectId); }

// Unlike RemoveProxy, which erases only an expired entry, this also erases a live one if it is
// still proxy; a successor under the same id stays.
void ConnectionHandler::ForgetProxy(int objectId, const IProxy* proxy) { tables_->ForgetProxy(objectId, proxy); }

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, std::string) {
  tables_->DecreaseStubReferenceCount(stub, count);
}

void ConnectionHandler::AddCloseListener(std::weak_ptr<CloseListener> listener) {
  tables_->AddCloseListener(std::move(listener));
}

void ConnectionHandler::DropStubs() { tables_->DropStubs(); }

// This end must already be owned by a shared_ptr, or shared_from_this throws.
std::shared_ptr<ByteStream> ConnectionHandler::Dispatch(std::shared_ptr<ByteStream> request) {
  return tables_->Dispatch(std::move(request), shared_from_this());
}

std::shared_ptr<ByteStream> ConnectionHandler::Dispatch(std::shared_ptr<ByteStream> request,
                                                        const std::shared_ptr<ConnectionHandler>& self) {
  return tables_->Dispatch(std::move(request), self);
}

// Call without the table lock held: Close reaches DropStubs, which takes it exclusively. Never
// returns normally; the exchange limits the report to the first refusal.
void ConnectionHandler::RefuseObject(const char* table) {
  const std::size_t limit = tables_->ObjectLimit();
  if (!objectLimitReported_.exchange(true)) {
    IPC2_REPORT_FATAL("zam::proglibs::ipc2::ConnectionHandler::RefuseObject",
                      "The peer asked this end to hold more than %zu %s (IPC2_OBJECT_LIMIT); its connection is closed",
                      limit, table);
  }
  Close();
  throw std::length_error(std::string("more than ") + std::to_string(limit) + " " + table + " on one connection");
}

std::size_t ConnectionHandler::StubCount() const { return tables_->StubCount(); }

// Counts live proxies only, whereas the limit check also counts expired entries not yet removed.
std::size_t ConnectionHandler::ProxyCount() const { return tables_->ProxyCount(); }

}  // namespace zam::proglibs::ipc2
