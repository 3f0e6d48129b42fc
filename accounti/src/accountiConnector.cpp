#include <string>
#include <vector>

#include "IAccountServiceConnector.h"
#include "ModuleCallDescriber.h"
#include "Report.h"
#include "RequestHeader.h"
#include "accounti/AccountServiceMarshaller.h"
#include "accounti/AccountServiceStub.h"
#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

namespace {

constexpr char kPath[] = "src\\accountiConnector.cpp";
const char* const kRegistrationName = "ACCOUNTI";
const char* const kTypeName = "AccountService";
const char* const kProtocolChecksum = "322884244279B082824DC7C5D512663A";

// "accounti" must stay first: Register takes front() as the name it gives the call describer.
std::vector<std::string> ModuleList() { return {"accounti", "accountsettings"}; }

// Made at load, destroyed at unload; the runtime's Connector base needs shared ownership.
const std::shared_ptr<IAccountServiceConnector> theConnector = std::make_shared<IAccountServiceConnector>();

// Compared with the server's version in the handshake.
const std::string kClientVersion = "1.0.0";

}  // namespace

IAccountServiceConnector::IAccountServiceConnector() = default;

IAccountServiceConnector::~IAccountServiceConnector() { implementation_.reset(); }

IAccountServiceConnector& IAccountServiceConnector::Instance() { return *theConnector; }

// implementation_ is set before RegisterServerImpl, so the raw pointer passed there is the new
// object's. The factory reads the member at each call, not a copy taken at registration.
void IAccountServiceConnector::Register(std::shared_ptr<IAccountService> implementation) {
  implementation_ = std::move(implementation);
  // A server's call monitor shows the module's calls by name, decoded.
  ipc2::CallDescriber::Register(ModuleList().front(), ModuleCallDescriber::Instance());
  SetProtocolChecksum(kProtocolChecksum);
  RegisterServerImpl(
      kRegistrationName, false, kTypeName, static_cast<void*>(implementation_.get()),
      [this](unsigned int objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) -> std::shared_ptr<ipc2::IStub> {
        if (!implementation_) return nullptr;  // no server object: the runtime refuses the connection
        return std::make_shared<AccountServiceStub>(implementation_, static_cast<int>(objectId), std::move(connection));
      },
      ModuleList());
}

void IAccountServiceConnector::Unregister() { UnregisterServerImpl(); }

std::shared_ptr<IAccountService> IAccountServiceConnector::Connect(std::string address) {
  std::shared_ptr<ipc2::ConnectionHandler> connection = ConnectImpl(kRegistrationName, std::move(address), ModuleList());
  if (!connection) {
    // The message is fixed; the line of the report also says where the runtime looked.
    WhereItLooked where;
    ACCOUNTI_REPORT_FATAL(kPath, "zam::iface::accounti::IAccountServiceConnector::Connect",
                          "No connection to the server registered as %s", kRegistrationName);
    return nullptr;
  }
  std::shared_ptr<ipc2::ByteStream> request = connection->Allocate(kRequestHeaderSize);
  WriteRequestHeader(request, 0, 0, 0, connection);
  std::shared_ptr<ipc2::ByteStream> reply = connection->Send(std::move(request), true);
  if (!reply) return nullptr;

  std::shared_ptr<IAccountService> root = AccountServiceMarshaller::Decode(reply, connection);
  std::string serverVersion = PrimitiveMarshaller<std::string>::Decode(reply, connection);
  connection->Free(std::move(reply));
  if (serverVersion != kClientVersion) {
    std::string text = "Server version differs from client version (" + serverVersion + " != " + kClientVersion + ")";
    ACCOUNTI_REPORT_FATAL(kPath, "zam::iface::accounti::IAccountServiceConnector::Connect", "%s", text.c_str());
  }
  return root;
}

std::shared_ptr<IAccountService> IAccountService::Connect() {
  ACCOUNTI_TRACE_ENTRY(kPath, "zam::iface::accounti::IAccountService::Connect");
  return IAccountServiceConnector::Instance().Connect(std::string());
}

void IAccountService::RegisterServer(std::shared_ptr<IAccountService> implementation) {
  IAccountServiceConnector::Instance().Register(std::move(implementation));
}

void IAccountService::UnregisterServer() {
  ACCOUNTI_TRACE_ENTRY(kPath, "zam::iface::accounti::IAccountService::UnregisterServer");
  IAccountServiceConnector::Instance().Unregister();
}

}  // namespace zam::iface::accounti
