/*
 * Converts an accounting record to and from its wire bytes, with SizeOf fixing the space that
 * Encode claims and Decode reading the fields in the order Encode stores them.
 */
#include "accountsettings/AccountingStructMarshaller.h"

#include "Fields.h"

namespace zam::iface::accountsettings {

namespace ipc2 = zam::proglibs::ipc2;

int AccountingStructMarshaller::SizeOf(const AccountingStruct& value) {
  // The numbers take 4 + 4 + 8 bytes and each text 4 plus its length, so an empty record takes 24.
  return fields::SizeOf(value.accountId) + fields::SizeOf(value.documentName) + fields::SizeOf(value.pages) +
         fields::SizeOf(value.copies) + fields::SizeOf(value.bytes);
}

void AccountingStructMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, const AccountingStruct& value,
                                        std::shared_ptr<ipc2::ConnectionHandler>) {
  ipc2::WireWriter out(stream->Extend(static_cast<unsigned int>(SizeOf(value))));
  fields::Store(out, value.accountId);
  fields::Store(out, value.documentName);
  fields::Store(out, value.pages);
  fields::Store(out, value.copies);
  fields::Store(out, value.bytes);
}

AccountingStruct AccountingStructMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                    std::shared_ptr<ipc2::ConnectionHandler>) {
  // fields::Read leaves a text untouched when its length is 0, so decoding has to start from a
  // fresh record.
  AccountingStruct value;
  ipc2::WireReader in(*stream);
  fields::Read(in, value.accountId);
  fields::Read(in, value.documentName);
  fields::Read(in, value.pages);
  fields::Read(in, value.copies);
  fields::Read(in, value.bytes);
  return value;
}

}  // namespace zam::iface::accountsettings
