/*
 * Supplies what the generic reference marshaller needs for IAccountService: its stub and proxy
 * classes, its exported name and the texts of its reports.
 */
#include "accounti/AccountServiceMarshaller.h"

#include "ReferenceCodec.h"
#include "accounti/AccountServiceProxy.h"
#include "accounti/AccountServiceStub.h"

namespace zam::iface::accounti {

template <>
struct ReferenceTraits<IAccountService> {
  using Stub = AccountServiceStub;
  using Proxy = AccountServiceProxy;
  static constexpr char kTypeName[] = "AccountService";
  static constexpr bool kHomeIsServer = true;
  static constexpr char kPath[] = "src\\AccountServiceMarshaller.cpp";
  static constexpr char kDecodeFunction[] = "zam::iface::accounti::AccountServiceMarshaller::Decode";
  static constexpr char kDecodeFailure[] = "Failed to decode AccountService";
};

// Must stay below the specialisation, which has to be declared before anything instantiates
// ReferenceTraits<IAccountService>.
template class ReferenceMarshaller<IAccountService>;

}  // namespace zam::iface::accounti
