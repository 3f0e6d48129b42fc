/*
 * Describes ISettings to the shared reference codec and instantiates that codec, so that Settings
 * references can cross a connection.
 */
#include "accounti/SettingsMarshaller.h"

#include "ReferenceCodec.h"
#include "accounti/SettingsProxy.h"
#include "accounti/SettingsStub.h"

namespace zam::iface::accounti {

template <>
struct ReferenceTraits<ISettings> {
  using Stub = SettingsStub;
  using Proxy = SettingsProxy;
  static constexpr char kTypeName[] = "Settings";
  static constexpr bool kHomeIsServer = true;
  static constexpr char kPath[] = "src\\SettingsMarshaller.cpp";
  static constexpr char kDecodeFunction[] = "zam::iface::accounti::SettingsMarshaller::Decode";
  static constexpr char kDecodeFailure[] = "Failed to decode Settings";
};

// The specialisation above must come first: the primary ReferenceTraits is only declared, so the
// codec's bodies cannot be instantiated without it.
template class ReferenceMarshaller<ISettings>;

}  // namespace zam::iface::accounti
