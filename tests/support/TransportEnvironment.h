#ifndef ACCOUNTI_TESTS_TRANSPORT_TRANSPORTENVIRONMENT_H
#define ACCOUNTI_TESTS_TRANSPORT_TRANSPORTENVIRONMENT_H

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace transport_test {

// TransportEnvironment: one test's own runtime folder (so that tests running at once never
// meet) and the IPC2_* settings of this process, which helper processes inherit: every one at
// its default, the folder pointed at Folder(). Set changes one; all are restored at the end.
class TransportEnvironment {
 public:
  TransportEnvironment() {
    char base[] = "/tmp/ipc2-transport-test-XXXXXX";
    if (::mkdtemp(base) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = base;
    for (const char* name : {"IPC2_TRANSPORT", "IPC2_ALLOWED_GROUP", "IPC2_FRAME_LIMIT", "IPC2_CALL_TIMEOUT_MS",
                             "IPC2_CONNECT_TIMEOUT_MS", "IPC2_SERVE_THREADS", "IPC2_CONNECTIONS_PER_USER",
                             "IPC2_OBJECT_LIMIT", "IPC2_QUEUE_LIMIT", "IPC2_REQUESTS_IN_FLIGHT",
                             "IPC2_FRAME_TIMEOUT_MS", "IPC2_LANES", "IPC2_LANES_PER_USER", "IPC2_LISTEN",
                             "IPC2_CONNECT", "IPC2_TLS_CERT", "IPC2_TLS_KEY", "IPC2_TLS_CA", "IPC2_TLS_ALLOWED",
                             "XDG_RUNTIME_DIR"}) {
      Unset(name);
    }
    Set("IPC2_RUNTIME_DIR", Folder());
  }
  ~TransportEnvironment() {
    for (const auto& entry : saved_) {
      if (entry.second) {
        ::setenv(entry.first.c_str(), entry.second->c_str(), 1);
      } else {
        ::unsetenv(entry.first.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  TransportEnvironment(const TransportEnvironment&) = delete;
  TransportEnvironment& operator=(const TransportEnvironment&) = delete;

  // A private folder that lives as long as this object, for anything a test needs.
  const std::string& Base() const { return base_; }
  // The runtime folder; the first server creates it.
  std::string Folder() const { return base_ + "/run"; }
  std::string SocketOf(const std::string& name) const { return Folder() + "/" + name; }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }

  std::string base_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_TRANSPORTENVIRONMENT_H
