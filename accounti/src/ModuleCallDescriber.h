#ifndef ACCOUNTI_SRC_MODULECALLDESCRIBER_H
#define ACCOUNTI_SRC_MODULECALLDESCRIBER_H

#include <memory>

#include <ipc2/CallDescriber.h>

namespace zam::iface::accounti {

// ModuleCallDescriber: the module's calls for the runtime's call monitor, over the
// interfaces' tables (CallText, kModuleCalls): names, argument and result texts, releases with their count.
// Registered with the runtime when the server registers; stateless, any thread.
class ModuleCallDescriber final : public zam::proglibs::ipc2::CallDescriber {
 public:
  static std::shared_ptr<const ModuleCallDescriber> Instance();

  bool Name(int methodId, std::string& interfaceName, std::string& method) const override;
  std::vector<std::string> Arguments(int methodId, const unsigned char* bytes, std::size_t size) const override;
  std::string Result(int methodId, const unsigned char* bytes, std::size_t size) const override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_MODULECALLDESCRIBER_H
