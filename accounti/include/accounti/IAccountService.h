#ifndef ACCOUNTI_IACCOUNTSERVICE_H
#define ACCOUNTI_IACCOUNTSERVICE_H

#include <memory>
#include <string>

#include "accounti/Api.h"

namespace zam::iface::accounti {

class IClientSession;
class IServerSession;
class ISettings;

// IAccountService: the root interface of the service. The server process implements it and
// registers the implementation with RegisterServer (from its implementation class); a client
// process calls Connect and gets a proxy of the server's root object.
class ACCOUNTI_API IAccountService {
 public:
  virtual std::shared_ptr<IServerSession> registerClient(const std::string& name) = 0;
  virtual void addClientSession(std::shared_ptr<IClientSession> session) = 0;
  virtual void removeClientSession(std::shared_ptr<IClientSession> session) = 0;
  virtual std::shared_ptr<ISettings> getSettingsServer(const std::string& name) = 0;
  virtual ~IAccountService();

  // Connects to the registered server and checks its version: the proxy of the server's root
  // object, also after a version mismatch (which is reported); an empty pointer, after a report,
  // when no server can be reached.
  static std::shared_ptr<IAccountService> Connect();

 protected:
  // Makes implementation the server of every connection made from now on, replacing an earlier
  // one. Call before clients connect, and not again while they do.
  static void RegisterServer(std::shared_ptr<IAccountService> implementation);
  // Stops taking new connections; connections already made live on.
  static void UnregisterServer();
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_IACCOUNTSERVICE_H
