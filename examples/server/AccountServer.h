#ifndef ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H
#define ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H

#include <accounti/IAccountService.h>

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
// Threads: any number at once; the lock covers the table of sessions alone.
class AccountServer final : public zam::iface::accounti::IAccountService {
 public:
  explicit AccountServer(ServerContext context);

  // Makes server the process's registered server (IAccountService::RegisterServer).
  static void Register(std::shared_ptr<AccountServer> server);
  static void Unregister();

  std::shared_ptr<zam::iface::accounti::IServerSession> registerClient(const std::string& name) override;
  void addClientSession(std::shared_ptr<zam::iface::accounti::IClientSession> session) override;
  void removeClientSession(std::shared_ptr<zam::iface::accounti::IClientSession> session) override;
  std::shared_ptr<zam::iface::accounti::ISettings> getSettingsServer(const std::string& name) override;

 private:
  const ServerContext context_;
  const std::shared_ptr<SettingsService> settings_;
  std::mutex lock_;
  std::map<std::string, std::weak_ptr<AccountSession>> sessions_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTSERVER_H
