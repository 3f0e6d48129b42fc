/*
 * Packs the calls that transport tests make to a PeerStub as raw little-endian bytes and unpacks
 * what comes back. The constructor writes the call's header, the chained methods append arguments
 * in the order the stub's method reads them, and Send copies the whole to a connection. The
 * readers consume a reply from its current position, so they must run in the order in which the
 * stub wrote the fields.
 */
#include "PeerCall.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include <accounti/ServerSessionMarshaller.h>
#include <ipc2/Wire.h>

#include "PeerStub.h"

namespace transport_test {

namespace ipc2 = zam::proglibs::ipc2;

// The kernel's thread id, an int that a Hop can carry between processes.
int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

std::string ServerClosedReport(const std::string& server, const std::string& problem) {
  return "The connection with the client user " + std::to_string(::geteuid()) + ", group " +
         std::to_string(::getegid()) + ", process " + std::to_string(::getpid()) + " of the server " + server +
         " is closed: " + problem;
}

// Nine bytes come before the arguments: object id (4), module (1), method (4). PeerStub::Receive
// starts reading at the module byte.
PeerCall::PeerCall(int objectId, int method) {
  Int(objectId);
  Byte(0);
  Int(method);
}

PeerCall& PeerCall::Int(std::int32_t value) {
  unsigned char bytes[4];
  ipc2::wire::StoreLittleEndian(bytes, value);
  bytes_.insert(bytes_.end(), bytes, bytes + 4);
  return *this;
}

PeerCall& PeerCall::Byte(unsigned char value) {
  bytes_.push_back(value);
  return *this;
}

// A length and then the characters, with no terminator: "ab" becomes 02 00 00 00 61 62.
PeerCall& PeerCall::Text(const std::string& value) {
  Int(static_cast<std::int32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

PeerCall& PeerCall::Fill(std::size_t count, unsigned char value) {
  bytes_.insert(bytes_.end(), count, value);
  return *this;
}

// Leaves bytes_ as they are, so one PeerCall can be sent again.
std::shared_ptr<ipc2::ByteStream> PeerCall::Send(ipc2::ConnectionHandler& connection) const {
  auto request = connection.Allocate(static_cast<int>(bytes_.size()));
  request->Write(bytes_.data(), static_cast<unsigned int>(bytes_.size()));
  return connection.Send(std::move(request), true);
}

std::int32_t PeerCall::ReadInt(ipc2::ByteStream& reply) {
  return ipc2::wire::LoadLittleEndian<std::int32_t>(reply.Read(4));
}

std::string PeerCall::ReadText(ipc2::ByteStream& reply) {
  int size = ReadInt(reply);
  // Checked before the cast below, which would turn -1 into a length of 4294967295.
  if (size < 0) throw std::runtime_error("negative text length");
  const unsigned char* bytes = reply.Read(static_cast<unsigned int>(size));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Mirrors the reply layout of PeerStub::Bounce: a count, then nine bytes a hop.
std::vector<Hop> PeerCall::ReadHops(ipc2::ByteStream& reply) {
  std::vector<Hop> hops;
  int count = ReadInt(reply);
  for (int i = 0; i < count; ++i) {
    Hop hop;
    hop.pid = ReadInt(reply);
    hop.tid = ReadInt(reply);
    hop.locked = *reply.Read(1) != 0;
    hops.push_back(hop);
  }
  return hops;
}

std::shared_ptr<zam::iface::accounti::IServerSession> PeerCall::NewSession(
    const std::shared_ptr<ipc2::ConnectionHandler>& connection, int index) {
  std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kNewSession).Int(index).Send(*connection);
  if (!reply) return nullptr;
  auto session = zam::iface::accounti::ServerSessionMarshaller::Decode(reply, connection);
  // The reply goes back to its connection only after Decode has read it.
  connection->Free(std::move(reply));
  return session;
}

}  // namespace transport_test
