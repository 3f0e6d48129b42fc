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
  unsigned char* out = stream->Extend(static_cast<unsigned int>(SizeOf(value)));
  fields::Store(out, value.userName);
  fields::Store(out, value.hostName);
  fields::Store(out, value.application);
  fields::Store(out, value.processId);
}

SubmitterInfo SubmitterInfoMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                              std::shared_ptr<ipc2::ConnectionHandler>) {
  SubmitterInfo value;
  fields::Read(*stream, value.userName);
  fields::Read(*stream, value.hostName);
  fields::Read(*stream, value.application);
  fields::Read(*stream, value.processId);
  return value;
}

}  // namespace zam::iface::accountsettings
