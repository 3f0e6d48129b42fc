#ifndef ACCOUNTI_TESTS_TRANSPORT_RECORDINGCONNECTOR_H
#define ACCOUNTI_TESTS_TRANSPORT_RECORDINGCONNECTOR_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ipc2/ConnectionHandler.h>
#include <ipc2/Connector.h>

#include "PeerStub.h"

namespace transport_test {

// RecordingConnector: a server of this test process with a PeerStub root, registered under a
// name. It keeps each server end that a client got and counts the ends that closed, so that a
// test can wait for a client to be gone and then look at what the server let go.
class RecordingConnector : public zam::proglibs::ipc2::Connector {
 public:
  using Connection = std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>;

  void Register(const std::string& name, std::vector<std::string> modules = {"accounti", "accountsettings"}) {
    std::shared_ptr<PeerState> shared = state;
    RegisterServerImpl(
        name, false, PeerStub::kTypeName, shared.get(),
        [shared](unsigned int id, Connection) -> std::shared_ptr<zam::proglibs::ipc2::IStub> {
          return std::make_shared<PeerStub>(shared, static_cast<int>(id));
        },
        std::move(modules));
  }

  void ClientConnected(Connection connection) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      connected_.push_back(std::move(connection));
    }
    changed_.notify_all();
  }
  using zam::proglibs::ipc2::Connector::Disconnected;
  void Disconnected(Connection) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++disconnected_;
    }
    changed_.notify_all();
  }

  // The server end of the index-th client, once it has connected (empty after the timeout).
  Connection Client(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, timeout, [&] { return connected_.size() > index; })) return nullptr;
    return connected_[index];
  }
  bool WaitForDisconnects(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return disconnected_ >= count; });
  }

  const std::shared_ptr<PeerState> state = std::make_shared<PeerState>();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Connection> connected_;
  int disconnected_ = 0;
};

// TestServer: the RecordingConnector of one test, unregistered when the test ends. A thread of
// the runtime (a greeting, a connection that closes) may hold the connector a moment longer
// than the test; without this its registration would outlive the test, and the next test's
// server of the same name would find the name taken.
class TestServer {
 public:
  TestServer() : connector_(std::make_shared<RecordingConnector>()) {}
  ~TestServer() { connector_->UnregisterServerImpl(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  RecordingConnector* operator->() const { return connector_.get(); }

 private:
  std::shared_ptr<RecordingConnector> connector_;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_RECORDINGCONNECTOR_H
