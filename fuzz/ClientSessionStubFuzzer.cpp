// Raw request bytes, everything after the object id, delivered from the server end through the
// in-process transport to the client's exported ClientSessionStub: the callbacks' bool,
// enumeration, text and accountsettings records.
#include <cstddef>
#include <cstdint>

#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  return DeliverToStub<zam::iface::accounti::ClientSessionMarshaller, &HarnessFakes::callbacks, Home::kClient>(data, size);
}
