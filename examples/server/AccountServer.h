#ifndef ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H
#define ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H

#include <accounti/IAccountService.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AccountSession.h"
#include "ServerContext.h"
#include "SettingsService.h"

namespace accounti_server {

// AccountServer: the service's root object. registerClient gives each name its AccountSession,
// the same object for the same name while some client holds it (the server itself refers to
// it only weakly); addClientSession and removeClientSession keep the set of client sessions
// in the NotificationHub; getSettingsServer gives the one SettingsService whatever the name.
// A name is only a label in the log (every session reads and sets the one store), so the
// server keeps it as the log shows it, cut past kMostNameBytes: a client that registers under
// a name of megabytes costs neither the table nor each log line more than that. A session's
// entry in the table goes when the session does (its last holder let go, or its connection
// ended), not at some later registration.
// Threads: any number at once; the table's lock covers the table alone, and no session is
// destroyed under it.
class AccountServer final : public zam::iface::accounti::IAccountService {
 public:
  static constexpr std::size_t kMostNameBytes = 256;

  explicit AccountServer(ServerContext context);

  // Makes server the process's registered server (IAccountService::RegisterServer).
  static void Register(std::shared_ptr<AccountServer> server);
  static void Unregister();

  std::shared_ptr<zam::iface::accounti::IServerSession> registerClient(const std::string& name) override;
  void addClientSession(std::shared_ptr<zam::iface::accounti::IClientSession> session) override;
  void removeClientSession(std::shared_ptr<zam::iface::accounti::IClientSession> session) override;
  std::shared_ptr<zam::iface::accounti::ISettings> getSettingsServer(const std::string& name) override;

  // The names that have a session now.
  std::size_t SessionCount() const;

 private:
  // Shared with the sessions' deleters, which may run after the server is gone.
  struct SessionTable {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<AccountSession>> sessions;
  };
  std::shared_ptr<AccountSession> SessionNamed(const std::string& shownName);

  const ServerContext context_;
  const std::shared_ptr<SettingsService> settings_;
  const std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H
