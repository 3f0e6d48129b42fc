#include "InProcessConnection.h"

#include <stdexcept>
#include <string>

#include <unistd.h>

#include "ipc2/ByteStream.h"
#include "ipc2/Caller.h"

namespace zam::proglibs::ipc2 {

InProcessConnection::Pair InProcessConnection::MakePair(std::vector<std::string> modules, std::size_t objectLimit) {
  auto link = std::make_shared<Link>();
  Pair pair;
  pair.client = std::make_shared<InProcessConnection>(false, modules, objectLimit);
  pair.server = std::make_shared<InProcessConnection>(true, std::move(modules), objectLimit);
  link->client = pair.client;
  link->server = pair.server;
  pair.client->link_ = link;
  pair.server->link_ = link;
  pair.client->server_ = pair.server;
  return pair;
}

InProcessConnection::InProcessConnection(bool isServer, std::vector<std::string> modules, std::size_t objectLimit)
    : ConnectionHandler(isServer, std::move(modules), objectLimit) {}

InProcessConnection::~InProcessConnection() {
  // The client end goes when nothing of its process uses the connection any more: the server
  // end loses its client and drops what it exported for it.
  if (server_) {
    link_->closed.store(true);
    server_->DropOwnStubs();
  }
}

std::shared_ptr<InProcessConnection> InProcessConnection::Peer() const {
  if (server_) return server_;
  return link_ ? link_->client.lock() : nullptr;
}

std::shared_ptr<ByteStream> InProcessConnection::Send(std::shared_ptr<ByteStream> request, bool) {
  if (!request) throw std::invalid_argument("InProcessConnection::Send: empty request");
  if (request->Size() != request->Capacity()) {
    throw std::logic_error("InProcessConnection::Send: request holds " + std::to_string(request->Size()) +
                           " of its " + std::to_string(request->Capacity()) + " bytes");
  }
  if (!link_ || link_->closed.load()) return nullptr;
  std::shared_ptr<InProcessConnection> peer = Peer();
  if (!peer) return nullptr;
  // The far end is this process: it is the caller of what it serves.
  const CallerIdentity self{::getuid(), ::getgid(), ::getpid(), {}};
  Caller::Scope caller(self);
  std::shared_ptr<ByteStream> reply = peer->Dispatch(std::move(request));
  // A connection closed while the far end served the call loses the reply, as a socket would.
  if (link_->closed.load()) return nullptr;
  return reply;
}

void InProcessConnection::Close() {
  if (!link_) return;
  link_->closed.store(true);
  std::shared_ptr<InProcessConnection> client = link_->client.lock();
  std::shared_ptr<InProcessConnection> server = link_->server.lock();
  if (client) client->DropOwnStubs();
  if (server) server->DropOwnStubs();
}

bool InProcessConnection::IsConnected() const { return link_ && !link_->closed.load(); }

}  // namespace zam::proglibs::ipc2
