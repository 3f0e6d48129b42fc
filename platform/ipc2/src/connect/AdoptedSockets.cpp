/*
 * Holds listening descriptors by registration name under one lock, and checks whether a descriptor
 * can serve a given path. Keep puts one in and Take removes it, so a second Take of the same name
 * gives -1. Problem does not touch the table, and changes the descriptor's flags only after its
 * type and path have passed.
 */
#include "AdoptedSockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace zam::proglibs::ipc2 {

namespace {

struct Table {
  std::mutex lock;
  std::map<std::string, int> sockets;
};

Table& TheTable() {
  // Never deleted, so a call made while the process's static objects are destroyed still finds a
  // live table.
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
  // Closed outside the lock. Keeping 5 and then 7 under one name closes 5; keeping 5 twice leaves
  // it open.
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

std::string AdoptedSockets::Problem(int fd, const std::string& path) {
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  // getsockopt writes the size it used back into length, so it is set anew for each call.
  length = sizeof listening;
  bool accepts = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
  bool local = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
              address.sun_family == AF_UNIX;
  // A path may fill sun_path without a closing zero, hence the bound. An unbound socket gives an
  // empty string, reported below as no path.
  std::string at = local ? std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path)) : "";
  if (!stream || !accepts || !local) {
    return "the socket it was handed (descriptor " + std::to_string(fd) + ") is no listening Unix stream socket";
  }
  if (at != path) {
    return "the socket it was handed is bound to " + (at.empty() ? std::string("no path") : at) +
           ", and clients look for it at " + path;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::string("the socket it was handed cannot be set up: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace zam::proglibs::ipc2
