/*
 * Registers servers by name and connects clients to them, either inside the process through
 * ServerRegistry or over sockets through SocketListener and SocketDialer. The environment's
 * transport settings, read again at each registration and connect, decide which. lock_ guards the
 * checksum, the registered name and the listener; starting or destroying a listener and dialing
 * happen outside it. The reason for a failed connect is kept per thread, so it has to be asked for
 * on the connecting thread before its next connect.
 */
#include "ipc2/Connector.h"

#include <optional>

#include "AdoptedSockets.h"
#include "Hello.h"
#include "InProcessConnection.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ServerRegistry.h"
#include "SocketDialer.h"
#include "SocketListener.h"
#include "TransportSettings.h"
#include "ipc2/IStub.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kRegisterFunction[] = "zam::proglibs::ipc2::Connector::RegisterServerImpl";

// Of the calling thread's last ConnectImpl.
thread_local ConnectFailure lastConnectFailure;

// Each connection in process is a fresh pair of ends; its root stub is made on this thread.
std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::string& name,
                                                    const ServerRegistry::Registration& registration,
                                                    const std::vector<std::string>& modules,
                                                    std::size_t objectLimit, ConnectFailure& failure) {
  // Checked before any end exists, so a refusal here leaves nothing to undo.
  if (std::optional<std::string> missing = Hello::Missing(modules, registration.modules)) {
    failure = {ConnectFailure::Kind::Refused, "The server " + name + " does not carry the module " + *missing};
    IPC2_REPORT_FATAL("zam::proglibs::ipc2::Connector::ConnectImpl", "%s", failure.reason.c_str());
    return nullptr;
  }
  InProcessConnection::Pair pair = InProcessConnection::MakePair(registration.modules, objectLimit);
  // Object id 0 is the root's. When the factory gives none, both ends go away with pair and the
  // caller gets null.
  std::shared_ptr<IStub> root = registration.factory(0, pair.server);
  if (!root) {
    failure = {ConnectFailure::Kind::Refused, "The server " + name + " serves nobody: it made no root object"};
    return nullptr;
  }
  // The root goes in before the owner hears of the client and before the client gets its end, so
  // neither meets a connection without a root stub.
  pair.server->InstallRootStub(std::move(root), registration.implementation, registration.typeName);
  // The owner is held weakly: if it is already gone the notice is skipped, but the client is still
  // connected.
  if (std::shared_ptr<Ipc::IServerListener> owner = registration.listener.lock()) owner->ClientConnected(pair.server);
  return pair.client;
}

}  // namespace

Connector::Connector() = default;

// By now a derived part is already destroyed, so the Disconnected() reached from here is
// Connector's own, not an override.
Connector::~Connector() { UnregisterServerImpl(); }

// RegisterServerImpl and Connect copy the checksum when they run, so set it before calling them.
void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard<std::mutex> guard(lock_);
  checksum_ = checksum;
}

// Works in this order: give up a former name, check the hello's size, enter the registry, open the
// socket, and only then record the name. Failures are not returned; they are left with
// ServerRegistry, where RegistrationProblem asks for them.
void Connector::RegisterServerImpl(std::string name, bool, std::string typeName, void* implementation,
                                   RootStubFactory factory, std::vector<std::string> modules) {
  TransportSettings settings = TransportSettings::FromEnvironment();
  ServerRegistry::Registration registration;
  // Weak, so that a registration does not keep its Connector alive. If no shared_ptr owns this
  // Connector, weak_from_this is empty and ClientConnected is not called for in-process clients.
  registration.receiver = std::weak_ptr<IReceiver>(weak_from_this());
  registration.listener = std::weak_ptr<Ipc::IServerListener>(weak_from_this());
  registration.ownerAddress = this;
  registration.typeName = std::move(typeName);
  registration.implementation = implementation;
  registration.factory = std::move(factory);
  registration.modules = std::move(modules);
  std::unique_ptr<SocketListener> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    registration.checksum = checksum_;
    // Going from name "a" to "b" withdraws "a" here, before it is known whether "b" can be
    // registered. Registering "a" again skips this branch and keeps the listener for the check
    // further down.
    if (!registeredName_.empty() && registeredName_ != name) {
      ServerRegistry::Instance().Unregister(registeredName_, this);
      registeredName_.clear();
      previous = std::move(listener_);
    }
    // In-process mode also drops a socket left from an earlier registration under the same name.
    // Without the !previous test, a rename would move the emptied listener_ over previous and so
    // destroy the old listener under lock_.
    if (settings.mode == TransportSettings::Mode::InProcess && !previous) previous = std::move(listener_);
  }
  previous.reset();  // stops accepting; never under lock_, as it waits for the accepting thread
  // Clients could not read a hello larger than a first frame may be.
  Hello offered{registration.checksum, registration.modules, std::string(Hello::kKeySize, '\0')};
  // Encoded only to measure it; the key takes part by its length alone.
  std::size_t helloSize = offered.Encode()->Size();
  if (helloSize > Hello::kMostSize) {
    std::string problem = "The server " + name + " is not registered: its hello would have " +
                          std::to_string(helloSize) + " bytes, more than the " +
                          std::to_string(Hello::kMostSize) + " a hello may have";
    IPC2_REPORT_FATAL(kRegisterFunction, "%s", problem.c_str());
    ServerRegistry::Instance().Failed(name, std::move(problem));
    return;
  }
  if (!ServerRegistry::Instance().Register(name, std::move(registration))) {
    std::string problem = "A server is already registered under the name " + name + "; this one is not registered";
    IPC2_REPORT_FATAL(kRegisterFunction, "%s", problem.c_str());
    ServerRegistry::Instance().Failed(name, std::move(problem));
    return;
  }
  bool listening = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    listening = listener_ != nullptr;  // a registration again under the same name keeps its socket
  }
  if (settings.mode != TransportSettings::Mode::InProcess && !listening) {
    std::string problem;
    std::unique_ptr<SocketListener> listener = SocketListener::Start(name, this, settings, problem);
    if (!listener) {
      // Start reported why; a server that other processes cannot reach is not registered at all.
      ServerRegistry::Instance().Unregister(name, this);
      ServerRegistry::Instance().Failed(name, std::move(problem));
      std::lock_guard<std::mutex> guard(lock_);
      registeredName_.clear();
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(listener);
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Set last, since UnregisterServerImpl takes an empty name to mean that there is nothing to
  // withdraw.
  registeredName_ = std::move(name);
}

// Takes the name and the listener out under lock_, so a second or concurrent call finds both empty
// and returns without another Disconnected(). The listener is destroyed after the lock is
// released, because that waits for its accepting thread, and before the name leaves the registry.
void Connector::UnregisterServerImpl() {
  std::string name;
  std::unique_ptr<SocketListener> listener;
  {
    std::lock_guard<std::mutex> guard(lock_);
    name.swap(registeredName_);
    listener = std::move(listener_);
  }
  listener.reset();
  if (name.empty()) return;
  ServerRegistry::Instance().Unregister(name, this);
  Disconnected();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string name, std::string address,
                                                          std::vector<std::string> modules) {
  ConnectFailure failure;
  std::shared_ptr<ConnectionHandler> connection = Connect(name, address, modules, failure);
  // Success stores a blank failure, so an older one on this thread is not mistaken for this
  // call's.
  if (connection) failure = ConnectFailure();
  lastConnectFailure = std::move(failure);
  return connection;
}

// An address, a configured connect target or socket mode goes straight to the dialer, even if the
// name is registered here. Otherwise a local registration wins. With none, in-process mode fails
// with NoServer and any other mode dials.
std::shared_ptr<ConnectionHandler> Connector::Connect(const std::string& name, const std::string& address,
                                                      const std::vector<std::string>& modules,
                                                      ConnectFailure& failure) {
  TransportSettings settings = TransportSettings::FromEnvironment();
  // IPC2_CONNECT names a server on another host: no registration of this process stands for it.
  bool socket = !address.empty() || !settings.connect.empty() || settings.mode == TransportSettings::Mode::Socket;
  if (!socket) {
    std::optional<ServerRegistry::Registration> registration = ServerRegistry::Instance().Find(name);
    if (registration) return ConnectInProcess(name, *registration, modules, settings.objectLimit, failure);
    if (settings.mode == TransportSettings::Mode::InProcess) {
      failure = {ConnectFailure::Kind::NoServer, "No server is registered under the name " + name + " in this process"};
      return nullptr;
    }
  }
  std::string checksum;
  {
    // Copied so that lock_ is not held while dialing.
    std::lock_guard<std::mutex> guard(lock_);
    checksum = checksum_;
  }
  return SocketDialer::Dial(name, address, modules, checksum, settings, failure);
}

std::vector<std::string> Connector::TlsAddresses() {
  // Held across the call, so that an unregistration cannot take the listener away meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  if (!listener_) return {};
  return listener_->TlsAddresses();
}

ConnectFailure Connector::LastConnectFailure() { return lastConnectFailure; }

// Must be constructed on the thread whose connect failed, as it reads that thread's failure. For
// other kinds of failure, or when no place is known, scope_ stays empty; otherwise the detail is
// held until this object is destroyed.
Connector::WhereItLooked::WhereItLooked() {
  if (lastConnectFailure.kind == ConnectFailure::Kind::NoServer && !lastConnectFailure.where.empty()) {
    scope_ = std::make_unique<kiv::ScopedDetail>("looked for it at " + lastConnectFailure.where);
  }
}

Connector::WhereItLooked::~WhereItLooked() = default;

std::string Connector::RegistrationProblem(const std::string& name) { return ServerRegistry::Instance().Problem(name); }

void Connector::AdoptListeningSocket(const std::string& name, int fd) { AdoptedSockets::Keep(name, fd); }

void Connector::LogCall(const std::string&) {}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::Disconnected() {}

// Empty in in-process mode or when the name gives no usable path. A path returned does not mean
// that a server listens there.
std::string Connector::SocketPathOf(const std::string& name) {
  TransportSettings settings = TransportSettings::FromEnvironment();
  if (settings.mode == TransportSettings::Mode::InProcess) return std::string();
  std::string path;
  std::string problem;
  if (!RuntimeDirectory::Of(settings).SocketPath(name, path, problem)) return std::string();
  return path;
}

}  // namespace zam::proglibs::ipc2
