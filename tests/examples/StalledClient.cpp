// StalledClient: a client process of accounti-server that hands it a client session and then
// misbehaves in the session, for the tests that stop the server beside such clients.
//
//   StalledClient silent    every notification blocks for good: the server's calls stay open
//   StalledClient failing   notifyText and notifyFlag are answered with an error, every other
//                           notification blocks for good
//
// It says "ready" on its standard output once the session is handed over, and stays until it is
// killed. Exit 3: no server; 4: the session could not be handed over.
#include <accounti/IAccountService.h>
#include <accounti/IClientSession.h>
#include <accounti/IServerSession.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace accounti = zam::iface::accounti;

// Blocks the runtime's thread that delivers the call for good.
[[noreturn]] void Hang() {
  for (;;) ::pause();
}

class StalledSession final : public accounti::IClientSession {
 public:
  explicit StalledSession(bool failing) : failing_(failing) {}

  void notifyFlag(bool) override { Fail(); }
  void notifyAccountingBehavior(accounti::AccountingBehavior) override { Hang(); }
  void notifyText(const std::string&) override { Fail(); }
  void notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo&,
                            const zam::iface::accountsettings::AccountingStruct&) override {
    Hang();
  }

 private:
  void Fail() {
    if (!failing_) Hang();
    throw std::runtime_error("this client answers no notification");
  }

  const bool failing_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "silent" && mode != "failing") {
    std::fprintf(stderr, "usage: StalledClient silent|failing\n");
    return 64;
  }
  std::shared_ptr<accounti::IAccountService> root = accounti::IAccountService::Connect();
  if (!root) return 3;
  std::shared_ptr<accounti::IServerSession> session = root->registerClient("stalled-" + mode);
  if (!session) return 4;
  root->addClientSession(std::make_shared<StalledSession>(mode == "failing"));
  std::printf("ready\n");
  std::fflush(stdout);
  Hang();
}
