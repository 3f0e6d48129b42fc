#include "AdoptedSockets.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace zam::proglibs::ipc2 {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::string, int> sockets;
};

Table& TheTable() {
  static Table* const table = new Table;
  return *table;
}

}  // namespace

void AdoptedSockets::Keep(const std::string& name, int fd) {
  int previous = -1;
  {
    std::lock_guard<std::mutex> guard(TheTable().lock);
    auto found = TheTable().sockets.find(name);
    if (found != TheTable().sockets.end()) previous = found->second;
    TheTable().sockets[name] = fd;
  }
  if (previous >= 0 && previous != fd) ::close(previous);
}

int AdoptedSockets::Take(const std::string& name) {
  std::lock_guard<std::mutex> guard(TheTable().lock);
  auto found = TheTable().sockets.find(name);
  if (found == TheTable().sockets.end()) return -1;
  int fd = found->second;
  TheTable().sockets.erase(found);
  return fd;
}

}  // namespace zam::proglibs::ipc2
