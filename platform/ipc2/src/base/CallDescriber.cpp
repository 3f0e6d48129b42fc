#include "ipc2/CallDescriber.h"

#include <map>
#include <mutex>

namespace zam::proglibs::ipc2 {

namespace {

// The modules' describers, by module name: a module registers once, when its server does.
struct Describers {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const CallDescriber>> byModule;
};

Describers& Table() {
  // Never destroyed: a module may withdraw during static destruction.
  static Describers* table = new Describers();
  return *table;
}

}  // namespace

CallDescriber::~CallDescriber() = default;

void CallDescriber::Register(const std::string& module, std::shared_ptr<const CallDescriber> describer) {
  Describers& table = Table();
  std::shared_ptr<const CallDescriber> previous;
  std::lock_guard<std::mutex> guard(table.lock);
  if (describer) {
    table.byModule[module].swap(describer);
    previous = std::move(describer);
  } else {
    auto it = table.byModule.find(module);
    if (it == table.byModule.end()) return;
    previous = std::move(it->second);
    table.byModule.erase(it);
  }
}

std::shared_ptr<const CallDescriber> CallDescriber::Of(const std::string& module) {
  Describers& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.byModule.find(module);
  return it == table.byModule.end() ? nullptr : it->second;
}

}  // namespace zam::proglibs::ipc2
