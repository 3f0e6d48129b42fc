#ifndef ACCOUNTSETTINGS_ACCOUNTINGSTRUCTMARSHALLER_H
#define ACCOUNTSETTINGS_ACCOUNTINGSTRUCTMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accountsettings/AccountingStruct.h"
#include "accountsettings/Api.h"

namespace zam::iface::accountsettings {

// The wire form of a AccountingStruct (see its header). SizeOf is exactly what Encode writes; Decode
// reads back exactly that, and throws ipc2::MalformedMessage when the message ends first.
class ACCOUNTSETTINGS_API AccountingStructMarshaller {
 public:
  static int SizeOf(const AccountingStruct& value);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, const AccountingStruct& value,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  static AccountingStruct Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
};

}  // namespace zam::iface::accountsettings

#endif  // ACCOUNTSETTINGS_ACCOUNTINGSTRUCTMARSHALLER_H
