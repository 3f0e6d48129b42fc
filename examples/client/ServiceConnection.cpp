/*
 * Connects to the account service and turns failures into ClientError. Connect must succeed before
 * Session or Settings, which use root_ unchecked. Both run their remote call through Call, which
 * hands over to CheckAfter; that reads the fatal reports gathered in reports_ meanwhile. Taking
 * reports empties the collector, so each step judges only what came since the last take.
 */
#include "ServiceConnection.h"

#include <accounti/AccountServiceMethods.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/Connector.h>
#include <ipc2/IProxy.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace accounti_client {

using zam::iface::accounti::IAccountService;
using zam::iface::accounti::IServerSession;
using zam::iface::accounti::ISettings;
namespace account_service = zam::iface::accounti::account_service;

namespace {

// With position 0, rfind tries only the start of text and does not search further.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void ServiceConnection::Connect() {
  // Drops older reports, so that a stale message is not taken for this connect's version check.
  reports_.TakeFatalMessages();
  root_ = IAccountService::Connect();
  std::optional<ClientError> failure =
      ConnectFailure(root_ != nullptr, zam::proglibs::ipc2::Connector::LastConnectFailure(), reports_.TakeFatalMessages());
  if (failure) {
    // A version mismatch comes with a non-null root, which must not stay behind, or Connected
    // could still answer true.
    root_.reset();
    throw *failure;
  }
}

std::optional<ClientError> ServiceConnection::ConnectFailure(bool reached, const zam::proglibs::ipc2::ConnectFailure& why,
                                                             const std::vector<std::string>& reports) {
  using Kind = zam::proglibs::ipc2::ConnectFailure::Kind;
  // A root proxy alone is not success: a version report still turns it into a refusal. Other
  // reports are ignored here.
  if (reached) {
    for (const std::string& message : reports) {
      if (StartsWith(message, "Server version differs")) {
        return ClientError(kClientRefused, "the server speaks another version: " + message);
      }
    }
    return std::nullopt;
  }
  switch (why.kind) {
    case Kind::NoServer: {
      std::string text = "no server running: No connection to the server registered as ACCOUNTI";
      std::string socket = zam::proglibs::ipc2::Connector::SocketPathOf("ACCOUNTI");
      if (!socket.empty()) text += " (looked for its socket at " + socket + ")";
      return ClientError(kClientNoServer, text);
    }
    case Kind::NoAnswer:
      return ClientError(kClientServerError, "the server did not answer: " + why.reason);
    case Kind::Refused:
      return ClientError(kClientRefused, "the connection was refused: " + why.reason);
    case Kind::LocalFailure:
      return ClientError(kClientLocalFailure, "this client could not connect: " + why.reason);
    // The runtime has no failure to name although no root came back, so this falls through to the
    // handshake error below.
    case Kind::None:
      break;
  }
  // The runtime made the connection; the module's handshake over it got no answer.
  return ClientError(kClientServerError,
                     "the server did not answer the handshake: it broke off the connection or took too long");
}

bool ServiceConnection::Connected() const {
  auto proxy = std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(root_);
  if (!proxy) return root_ != nullptr;  // not through the runtime: nothing to lose
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection = proxy->GetConnectionHandler();
  return connection && connection->IsConnected();
}

bool ServiceConnection::ServerUnregistered() const {
  const char* remote = std::getenv("IPC2_CONNECT");
  // With a remote address set, the local socket file tells nothing about the server in use.
  if (remote != nullptr && remote[0] != '\0') return false;
  const std::string socket = zam::proglibs::ipc2::Connector::SocketPathOf("ACCOUNTI");
  struct stat status {};
  // Only ENOENT counts as gone; another lstat error, such as a denied folder, gives false.
  return !socket.empty() && ::lstat(socket.c_str(), &status) != 0 && errno == ENOENT;
}

void ServiceConnection::CheckAfter(const std::string& what) {
  // A call that the server could not serve returns the empty value after the module's report
  // "The call 'Interface.method' failed: reason".
  std::string failure;
  // A lost connection wins over a failed call, even when its report comes later in the list; of
  // several failed calls the first reason is kept.
  for (const std::string& message : reports_.TakeFatalMessages()) {
    if (message.find("connection was lost") != std::string::npos) {
      throw ClientError(kClientConnectionLost, "the connection to the server was lost during " + what);
    }
    std::size_t reason = message.find("' failed: ");
    if (failure.empty() && StartsWith(message, "The call '") && reason != std::string::npos) {
      // 10 is the length of "' failed: ", so "The call 'A.b' failed: busy" gives "busy".
      failure = message.substr(reason + 10);
    }
  }
  if (!failure.empty()) throw ClientError(kClientServerError, "the server could not serve " + what + ": " + failure);
  // Catches a connection that closed without a matching report, which an empty result would
  // otherwise hide.
  if (!Connected()) throw ClientError(kClientConnectionLost, "the connection to the server was lost during " + what);
}

std::shared_ptr<IServerSession> ServiceConnection::Session(const std::string& name) {
  std::shared_ptr<IServerSession> session =
      Call(account_service::kRegisterClient, [&] { return root_->registerClient(name); });
  // CheckAfter has already passed by now, so a null session is the server's own answer and not a
  // lost connection or a failed call.
  if (!session) throw ClientError(kClientRefused, "the server refused to register the client \"" + name + "\"");
  return session;
}

std::shared_ptr<ISettings> ServiceConnection::Settings(const std::string& name) {
  std::shared_ptr<ISettings> settings =
      Call(account_service::kGetSettingsServer, [&] { return root_->getSettingsServer(name); });
  if (!settings) throw ClientError(kClientRefused, "the server gave no settings for \"" + name + "\"");
  return settings;
}

}  // namespace accounti_client
