// The module's describer of calls, as a server's call monitor runs it on what peers sent: the
// first byte picks the method id (past the last one too), the rest is the request's arguments
// and, read a second time, a reply. Surviving every input with the sanitizers on is the check,
// and so is this: a describer never throws, and every text it gives is bounded by what a cut
// value may be (its first characters, an ellipsis and its size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <accounti/accounti.h>
#include <ipc2/ipc2.h>

#include "FuzzSupport.h"

namespace {

namespace accounti = zam::iface::accounti;
namespace ipc2 = zam::proglibs::ipc2;

// Only registering a server hands the module's describer to the runtime. It registers in this
// process only: a socket in the default runtime folder would meet a server this machine runs.
class Registered : public accounti::IAccountService {
 public:
  static std::shared_ptr<const ipc2::CallDescriber> Describer() {
    static const std::shared_ptr<const ipc2::CallDescriber> describer = [] {
      ::setenv("IPC2_TRANSPORT", "inprocess", 1);
      RegisterServer(std::make_shared<Registered>());
      return ipc2::CallDescriber::Of("accounti");
    }();
    return describer;
  }
  std::shared_ptr<accounti::IServerSession> registerClient(const std::string&) override { return nullptr; }
  void addClientSession(std::shared_ptr<accounti::IClientSession>) override {}
  void removeClientSession(std::shared_ptr<accounti::IClientSession>) override {}
  std::shared_ptr<accounti::ISettings> getSettingsServer(const std::string&) override { return nullptr; }
};

// A cut text: 160 characters, "... (", a size and " bytes)"; records hold two cut values' worth.
constexpr std::size_t kMostText = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::SilenceReports();
  if (size == 0 || size > 64 * 1024) return 0;
  static const std::shared_ptr<const ipc2::CallDescriber> describer = Registered::Describer();
  FUZZ_CHECK(describer != nullptr);
  const int methodId = data[0] < 40 ? data[0] : -static_cast<int>(data[0]);
  std::string interfaceName;
  std::string method;
  describer->Name(methodId, interfaceName, method);
  for (const std::string& text : describer->Arguments(methodId, data + 1, size - 1)) {
    FUZZ_CHECK(text.size() <= kMostText);
  }
  FUZZ_CHECK(describer->Result(methodId, data + 1, size - 1).size() <= kMostText);
  return 0;
}
