#ifndef ACCOUNTSETTINGS_SUBMITTERINFOMARSHALLER_H
#define ACCOUNTSETTINGS_SUBMITTERINFOMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accountsettings/SubmitterInfo.h"
#include "accountsettings/Api.h"

namespace zam::iface::accountsettings {

// The wire form of a SubmitterInfo (see its header). SizeOf is exactly what Encode writes; Decode
// reads back exactly that, and throws ipc2::MalformedMessage when the message ends first.
class ACCOUNTSETTINGS_API SubmitterInfoMarshaller {
 public:
  static int SizeOf(const SubmitterInfo& value);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, const SubmitterInfo& value,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  static SubmitterInfo Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
};

}  // namespace zam::iface::accountsettings

#endif  // ACCOUNTSETTINGS_SUBMITTERINFOMARSHALLER_H
