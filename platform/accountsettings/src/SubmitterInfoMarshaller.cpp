/*
 * Converts a submitter record to and from its wire bytes; no field carries a tag, so Encode and
 * Decode must keep the same field order.
 */
#include "accountsettings/SubmitterInfoMarshaller.h"

#include "Fields.h"

namespace zam::iface::accountsettings {

namespace ipc2 = zam::proglibs::ipc2;

int SubmitterInfoMarshaller::SizeOf(const SubmitterInfo& value) {
  return fields::SizeOf(value.userName) + fields::SizeOf(value.hostName) + fields::SizeOf(value.application) +
         fields::SizeOf(value.processId);
}

void SubmitterInfoMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, const SubmitterInfo& value,
                                     std::shared_ptr<ipc2::ConnectionHandler>) {
  // One capacity check covers the whole record: texts of 3, 2 and 0 bytes claim 7 + 6 + 4 + 4 = 21
  // bytes. A record that does not fit throws std::length_error here, before any field is stored.
  ipc2::WireWriter out(stream->Extend(static_cast<unsigned int>(SizeOf(value))));
  fields::Store(out, value.userName);
  fields::Store(out, value.hostName);
  fields::Store(out, value.application);
  fields::Store(out, value.processId);
}

SubmitterInfo SubmitterInfoMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                              std::shared_ptr<ipc2::ConnectionHandler>) {
  SubmitterInfo value;
  ipc2::WireReader in(*stream);
  fields::Read(in, value.userName);
  fields::Read(in, value.hostName);
  fields::Read(in, value.application);
  fields::Read(in, value.processId);
  return value;
}

}  // namespace zam::iface::accountsettings
