#ifndef ACCOUNTI_TESTS_TRANSPORT_PEERCALL_H
#define ACCOUNTI_TESTS_TRANSPORT_PEERCALL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <accounti/IServerSession.h>
#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

namespace transport_test {

// One hop of a bounce: where it ran and whether it got its process's caller lock.
struct Hop {
  int pid = 0;
  int tid = 0;
  bool locked = false;
};

// PeerCall: a request to a PeerStub (object id, module 0, method, arguments), sized exactly.
class PeerCall {
 public:
  PeerCall(int objectId, int method);
  PeerCall& Int(std::int32_t value);
  PeerCall& Byte(unsigned char value);
  PeerCall& Text(const std::string& value);
  PeerCall& Fill(std::size_t count, unsigned char value);
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> Send(zam::proglibs::ipc2::ConnectionHandler& connection) const;

  static std::int32_t ReadInt(zam::proglibs::ipc2::ByteStream& reply);
  static std::string ReadText(zam::proglibs::ipc2::ByteStream& reply);
  static std::vector<Hop> ReadHops(zam::proglibs::ipc2::ByteStream& reply);
  // The session of index from the PeerStub root of connection; empty when the call failed.
  static std::shared_ptr<zam::iface::accounti::IServerSession> NewSession(
      const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection, int index);

 private:
  std::vector<unsigned char> bytes_;
};

int ThreadId();

// The runtime's report when a server end closes a connection of a client of this process.
std::string ServerClosedReport(const std::string& server, const std::string& problem);

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_PEERCALL_H
