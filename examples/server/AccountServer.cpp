/*
 * Hands out the service's objects: a session for each shown name, and one settings object made in
 * the constructor. Registration looks the name up in a table of weak pointers and makes a session
 * where none is alive; the session's deleter takes the entry out again. Calls from clients run
 * inside context_.log->Call, which gets the method's name, the argument as text and the function
 * that does the work.
 */
#include "AccountServer.h"

#include <accounti/AccountServiceMethods.h>
#include <accounti/ToString.h>

#include "LogText.h"

namespace accounti_server {

namespace account_service = zam::iface::accounti::account_service;
using zam::iface::accounti::IClientSession;
using zam::iface::accounti::IServerSession;
using zam::iface::accounti::ISettings;
using zam::iface::accounti::ToString;

// context_ is declared before settings_, so the parameter is copied first and moved from second;
// with the members in the other order, context_ would copy what the move left.
AccountServer::AccountServer(ServerContext context)
    : context_(context), settings_(std::make_shared<SettingsService>(std::move(context))) {}

void AccountServer::Register(std::shared_ptr<AccountServer> server) { RegisterServer(std::move(server)); }

void AccountServer::Unregister() { UnregisterServer(); }

std::shared_ptr<IServerSession> AccountServer::registerClient(const std::string& name) {
  // The session's id on the client's connection is only given as the reply is written: the line
  // names the session as its own lines do, ServerSession[name].
  return context_.log->Call(
      CallLog::MethodName(account_service::kTypeName, account_service::kRegisterClient), name,
      [&] { return SessionNamed(accounti_examples::Shown(name, kMostNameBytes)); },
      [](const std::shared_ptr<AccountSession>& session) { return session->Name(); });
}

std::shared_ptr<AccountSession> AccountServer::SessionNamed(const std::string& shownName) {
  std::lock_guard<std::mutex> guard(table_->lock);
  // A new name gets an empty entry here, whose lock() gives null just as an expired one does, so
  // both go on to the creation below. One lock spans lookup and creation: two registrations of a
  // name at once get one session.
  std::weak_ptr<AccountSession>& entry = table_->sessions[shownName];
  std::shared_ptr<AccountSession> session = entry.lock();
  if (session) return session;
  std::weak_ptr<SessionTable> table = table_;
  // The entry goes with the session. A new session of the same name may have taken the entry
  // meanwhile: only an entry whose session is gone is erased.
  session.reset(new AccountSession(shownName, context_), [table, shownName](AccountSession* gone) {
    // This fails once the server and its table are gone; then only the delete is left to do.
    if (std::shared_ptr<SessionTable> held = table.lock()) {
      std::lock_guard<std::mutex> guard(held->lock);
      auto found = held->sessions.find(shownName);
      if (found != held->sessions.end() && found->second.expired()) held->sessions.erase(found);
    }
    delete gone;
  });
  entry = session;
  return session;
}

std::size_t AccountServer::SessionCount() const {
  std::lock_guard<std::mutex> guard(table_->lock);
  // Counts entries, so a session whose deleter is still waiting for the lock is included.
  return table_->sessions.size();
}

void AccountServer::addClientSession(std::shared_ptr<IClientSession> session) {
  context_.log->Call(CallLog::MethodName(account_service::kTypeName, account_service::kAddClientSession), CallLog::ReferenceText("ClientSession", session),
                     [&] { context_.hub->Add(session); });
}

void AccountServer::removeClientSession(std::shared_ptr<IClientSession> session) {
  context_.log->Call(CallLog::MethodName(account_service::kTypeName, account_service::kRemoveClientSession), CallLog::ReferenceText("ClientSession", session),
                     [&] { context_.hub->Remove(session); });
}

std::shared_ptr<ISettings> AccountServer::getSettingsServer(const std::string& name) {
  return context_.log->Call(
      CallLog::MethodName(account_service::kTypeName, account_service::kGetSettingsServer), name, [&]() -> std::shared_ptr<ISettings> { return settings_; },
      [](const std::shared_ptr<ISettings>& settings) { return CallLog::ReferenceText("Settings", settings); });
}

}  // namespace accounti_server
