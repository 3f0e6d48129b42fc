// Raw request bytes, everything after the object id, delivered through the in-process transport
// to an exported SettingsStub: key lists, item lists and possible values, with hostile counts.
#include <cstddef>
#include <cstdint>

#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  return DeliverToStub<zam::iface::accounti::SettingsMarshaller, &HarnessFakes::settings, Home::kServer>(data, size);
}
