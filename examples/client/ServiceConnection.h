#ifndef ACCOUNTI_EXAMPLES_SERVICECONNECTION_H
#define ACCOUNTI_EXAMPLES_SERVICECONNECTION_H

#include <accounti/IAccountService.h>
#include <accounti/IServerSession.h>
#include <accounti/ISettings.h>
#include <accounti/MethodInfo.h>
#include <ipc2/ConnectFailure.h>
#include <ipc2/MalformedMessage.h>
#include <ipc2/RemoteError.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ClientError.h"
#include "ReportCollector.h"

namespace accounti_client {

// ServiceConnection: the client's way to the server, and the one place that turns what the
// module says about it (an empty result, a report, an exception) into a ClientError with the
// right exit code. Connect first; then Call each remote operation through Call.
// Threads: the command's thread only (notifications do not come through here).
class ServiceConnection {
 public:
  explicit ServiceConnection(ReportCollector& reports) : reports_(reports) {}

  // kClientNoServer when nothing could be reached (the message says where the client looked);
  // kClientRefused when a server answered but refused, or speaks another version;
  // kClientServerError when a server was there but did not answer in time; kClientLocalFailure
  // when this process could not connect (no thread, no descriptor, an unsafe runtime folder).
  void Connect();
  // What Connect makes of a connect, reached telling whether a root proxy came back, why the
  // runtime's connect failed (when it did), and the fatal reports that came meanwhile (for the
  // module's version check): the error to throw, or none.
  static std::optional<ClientError> ConnectFailure(bool reached, const zam::proglibs::ipc2::ConnectFailure& why,
                                                   const std::vector<std::string>& reports);
  const std::shared_ptr<zam::iface::accounti::IAccountService>& Root() const { return root_; }

  // registerClient(name) and getSettingsServer(name), through Call; an empty answer is a refusal.
  std::shared_ptr<zam::iface::accounti::IServerSession> Session(const std::string& name);
  std::shared_ptr<zam::iface::accounti::ISettings> Settings(const std::string& name);

  // False once the connection is lost.
  bool Connected() const;
  // After the connection was lost: true when the server had unregistered by then, as a server
  // that stops does before its connections end: its socket is gone from the runtime folder.
  // A server that crashed leaves its socket behind, and one that dropped this connection alone
  // still listens: false for both, and wherever the socket says nothing (no local socket, a
  // connection over TLS, a socket of the service manager, which stays).
  bool ServerUnregistered() const;

  // Runs body, the remote operation method (its constant from accounti/<Interface>Methods.h,
  // whose name the messages give), and returns its result; kClientConnectionLost when the
  // connection was lost during it (a report, or a closed connection after a call without
  // result), kClientServerError when the server could not serve it.
  template <class Body>
  auto Call(const zam::iface::accounti::MethodInfo& method, Body&& body) -> decltype(body()) {
    const std::string what = method.name;
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        CheckAfter(what);
      } else {
        auto result = body();
        CheckAfter(what);
        return result;
      }
    } catch (const zam::proglibs::ipc2::RemoteError& error) {
      throw ClientError(kClientServerError, "the server could not serve " + what + ": " + error.what());
    } catch (const zam::proglibs::ipc2::MalformedMessage& error) {
      throw ClientError(kClientServerError, "the server's answer to " + what + " is malformed: " + error.what());
    }
  }

 private:
  void CheckAfter(const std::string& what);

  ReportCollector& reports_;
  std::shared_ptr<zam::iface::accounti::IAccountService> root_;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_SERVICECONNECTION_H
