// Raw request bytes, everything after the object id, delivered through the in-process transport
// to an exported ServerSessionStub: every method id, enumerations and values without a member,
// and the accountsettings records.
#include <cstddef>
#include <cstdint>

#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  return DeliverToStub<zam::iface::accounti::ServerSessionMarshaller, &HarnessFakes::session, Home::kServer>(data, size);
}
