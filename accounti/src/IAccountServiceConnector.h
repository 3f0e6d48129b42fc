#ifndef ACCOUNTI_SRC_IACCOUNTSERVICECONNECTOR_H
#define ACCOUNTI_SRC_IACCOUNTSERVICECONNECTOR_H

#include <memory>
#include <string>

#include <ipc2/Connector.h>

#include "accounti/IAccountService.h"

namespace zam::iface::accounti {

// IAccountServiceConnector: the module's one door to the runtime, made when the library is
// loaded and owned by a library-wide shared pointer (the runtime refers to it weakly).
// It keeps the registered implementation, from which the registration makes each connection's
// root stub. Takes no lock: the implementation is set before clients connect.
class IAccountServiceConnector final : public zam::proglibs::ipc2::Connector {
 public:
  IAccountServiceConnector();
  ~IAccountServiceConnector() override;

  void Register(std::shared_ptr<IAccountService> implementation);
  void Unregister();
  // Connects with address passed on to the runtime, and checks the server's version.
  std::shared_ptr<IAccountService> Connect(std::string address);

  static IAccountServiceConnector& Instance();

 private:
  std::shared_ptr<IAccountService> implementation_;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_IACCOUNTSERVICECONNECTOR_H
