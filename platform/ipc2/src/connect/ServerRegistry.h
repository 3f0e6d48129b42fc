#ifndef IPC2_SRC_SERVERREGISTRY_H
#define IPC2_SRC_SERVERREGISTRY_H

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zam::proglibs::ipc2 {

class ConnectionHandler;
class IReceiver;
class IStub;
namespace Ipc {
class IServerListener;
}

// ServerRegistry: the process-wide table of server registrations, by name. It is never
// destroyed, so that connectors destroyed during static destruction can still unregister.
class ServerRegistry {
 public:
  // Makes the root stub of each new server end (Connector::RootStubFactory).
  using RootStubFactory = std::function<std::shared_ptr<IStub>(unsigned int, std::shared_ptr<ConnectionHandler>)>;

  // The registering connector is seen through the two interfaces the runtime tells it by: its
  // connections' ends (receiver) and their beginnings (listener); ownerAddress tells owners apart.
  struct Registration {
    std::weak_ptr<IReceiver> receiver;
    std::weak_ptr<Ipc::IServerListener> listener;
    const void* ownerAddress = nullptr;
    std::string typeName;
    void* implementation = nullptr;
    RootStubFactory factory;
    std::vector<std::string> modules;
    std::string checksum;
  };

  static ServerRegistry& Instance();

  // Enters registration under name; false when a different live connector holds the name.
  bool Register(const std::string& name, Registration registration);
  void Unregister(const std::string& name, const void* owner);
  std::optional<Registration> Find(const std::string& name) const;

  // What a registering process asks (Connector::RegistrationProblem): why a registration under
  // name failed (Failed, until the next one under name succeeds), or why the registration of
  // owner under name no longer takes clients (Broken, until it ends).
  void Failed(const std::string& name, std::string problem);
  void Broken(const std::string& name, const void* owner, std::string problem);
  // Empty while a live connector holds a working registration under name.
  std::string Problem(const std::string& name) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Registration> registrations_;
  std::unordered_map<std::string, std::string> failures_;  // of the last failed registration
  std::unordered_map<std::string, std::string> broken_;    // of a registration that accepts no more
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVERREGISTRY_H
