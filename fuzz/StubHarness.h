#ifndef ACCOUNTI_FUZZ_STUBHARNESS_H
#define ACCOUNTI_FUZZ_STUBHARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <accounti/accounti.h>
#include <ipc2/ipc2.h>

#include "FakeAccountService.h"
#include "FuzzSupport.h"
#include "HarnessFakes.h"

namespace fuzz_support {

// The end of the connection on which the fuzzed stub lives; requests come from the other one.
enum class Home { kServer, kClient };

// StubHarness<Marshaller, kFake, kHome>: a server registered with the runtime, its root
// AccountServiceStub over a FakeAccountService, kept across inputs. Deliver connects to it in
// process, exports the fake kFake (a member of HarnessFakes) with the reference Marshaller on the
// kHome end, sends the raw request bytes (everything after the object id) from the far end
// addressed to that stub, and closes the connection again: the transport, the dispatch, the
// method table, the argument codecs, the release path, nested calls back into the other end and
// the reports all run, and nothing of one input is left for the next.
//
// Why a connection per input: each input is then reproduced alone, and an input allocates nothing
// it does not free unless something leaks, so the fuzzer's leak check runs only on real leaks
// (a harness whose state grows makes it check after nearly every input).
// Test-only, one thread.
template <class Marshaller, auto kFake, Home kHome>
class StubHarness {
 public:
  // Large inputs only slow the search; no request of these interfaces needs more.
  static constexpr std::size_t kMaxRequestSize = 64 * 1024;

  StubHarness() {
    namespace ipc2 = zam::proglibs::ipc2;
    SilenceReports();
    // Both ends live in this process: the registration needs no socket and no listener thread.
    setenv("IPC2_TRANSPORT", "inprocess", 1);
    root_ = std::make_shared<testing_support::FakeAccountService>();
    connector_ = std::make_shared<ipc2::Connector>();
    connector_->RegisterServerImpl(
        kRegistrationName, false, "AccountService", static_cast<void*>(root_.get()),
        [this](unsigned int objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) -> std::shared_ptr<ipc2::IStub> {
          server_ = connection;
          return std::make_shared<zam::iface::accounti::AccountServiceStub>(root_, static_cast<int>(objectId),
                                                                           std::move(connection));
        },
        Modules());
  }
  ~StubHarness() { connector_.reset(); }
  StubHarness(const StubHarness&) = delete;
  StubHarness& operator=(const StubHarness&) = delete;

  void Deliver(const std::uint8_t* data, std::size_t size) {
    namespace ipc2 = zam::proglibs::ipc2;
    if (size > kMaxRequestSize) return;
    Connect();
    const std::shared_ptr<ipc2::ConnectionHandler>& home = kHome == Home::kServer ? server_ : client_;
    const std::shared_ptr<ipc2::ConnectionHandler>& sender = kHome == Home::kServer ? client_ : server_;
    std::shared_ptr<ipc2::ByteStream> request = sender->Allocate(static_cast<int>(4 + size));
    unsigned char objectId[4];
    ipc2::wire::StoreLittleEndian<std::int32_t>(objectId, Export<Marshaller>(fakes_.*kFake, home));
    request->Write(objectId, sizeof objectId);
    request->Write(data, static_cast<unsigned int>(size));
    try {
      sender->Free(sender->Send(std::move(request), true));
    } catch (const ipc2::RemoteError&) {
      // The far end's answer to a request it refused or could not read: what bad bytes must get.
    }
    Disconnect();
  }

 private:
  static constexpr const char* kRegistrationName = "ACCOUNTI_FUZZ";

  static std::vector<std::string> Modules() { return {"accounti", "accountsettings"}; }

  void Connect() {
    fakes_ = HarnessFakes::Primed(root_);
    client_ = connector_->ConnectImpl(kRegistrationName, std::string(), Modules());
    FUZZ_CHECK(client_ && server_);
    // The client's callbacks go first, so that they are object 1 of the client end: the id a
    // fuzzed addClientSession is most likely to name.
    Export<zam::iface::accounti::ClientSessionMarshaller>(fakes_.callbacks, client_);
  }

  void Disconnect() {
    // The root lets go of the ClientSession proxies it was handed while the connection is still
    // up, so that their releases reach the client's stub as a server's would; closing then drops
    // the stubs of both ends, which hold their connection.
    root_->ForgetClients();
    server_->Close();
    {
      std::lock_guard<std::mutex> guard(root_->lock);
      root_->sessions.clear();
      root_->settings.reset();
    }
    client_.reset();
    server_.reset();
    fakes_ = HarnessFakes();
  }

  template <class ReferenceMarshaller, class Implementation>
  static int Export(const std::shared_ptr<Implementation>& implementation,
                    const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& home) {
    auto reference = std::make_shared<zam::proglibs::ipc2::ByteStream>(4);
    ReferenceMarshaller::Encode(reference, implementation, home);
    return zam::proglibs::ipc2::wire::LoadLittleEndian<std::int32_t>(reference->Data());
  }

  std::shared_ptr<testing_support::FakeAccountService> root_;
  std::shared_ptr<zam::proglibs::ipc2::Connector> connector_;
  HarnessFakes fakes_;
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> client_;
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> server_;
};

// The body of a stub target's LLVMFuzzerTestOneInput: one harness for the process, never
// destroyed, so that nothing of it runs during static destruction.
template <class Marshaller, auto kFake, Home kHome>
int DeliverToStub(const std::uint8_t* data, std::size_t size) {
  static auto* harness = new StubHarness<Marshaller, kFake, kHome>();
  harness->Deliver(data, size);
  return 0;
}

}  // namespace fuzz_support

#endif  // ACCOUNTI_FUZZ_STUBHARNESS_H
