#include "AccountServer.h"

#include <accounti/ToString.h>

namespace accounti_server {

using zam::iface::accounti::IClientSession;
using zam::iface::accounti::IServerSession;
using zam::iface::accounti::ISettings;
using zam::iface::accounti::ToString;

AccountServer::AccountServer(ServerContext context)
    : context_(context), settings_(std::make_shared<SettingsService>(std::move(context))) {}

void AccountServer::Register(std::shared_ptr<AccountServer> server) { RegisterServer(std::move(server)); }

void AccountServer::Unregister() { UnregisterServer(); }

std::shared_ptr<IServerSession> AccountServer::registerClient(const std::string& name) {
  return context_.log->Call("AccountService.registerClient", name, [&]() -> std::shared_ptr<IServerSession> {
    std::lock_guard<std::mutex> guard(lock_);
    // Names of sessions that no client holds any more go, so that the table does not grow
    // with every name ever used.
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
      entry = entry->second.expired() ? sessions_.erase(entry) : std::next(entry);
    }
    std::shared_ptr<AccountSession> session = sessions_[name].lock();
    if (!session) {
      session = std::make_shared<AccountSession>(name, context_);
      sessions_[name] = session;
    }
    return session;
  });
}

void AccountServer::addClientSession(std::shared_ptr<IClientSession> session) {
  context_.log->Call("AccountService.addClientSession", ToString(session), [&] { context_.hub->Add(session); });
}

void AccountServer::removeClientSession(std::shared_ptr<IClientSession> session) {
  context_.log->Call("AccountService.removeClientSession", ToString(session), [&] { context_.hub->Remove(session); });
}

std::shared_ptr<ISettings> AccountServer::getSettingsServer(const std::string& name) {
  return context_.log->Call("AccountService.getSettingsServer", name,
                            [&]() -> std::shared_ptr<ISettings> { return settings_; });
}

}  // namespace accounti_server
