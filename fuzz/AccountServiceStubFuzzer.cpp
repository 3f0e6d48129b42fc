// Raw request bytes, everything after the object id, delivered through the in-process transport
// to the server's root AccountServiceStub, object 0: the handshake, registerClient,
// add/removeClientSession with fabricated ids that call back into the client, getSettingsServer,
// and the release of the root itself.
#include <cstddef>
#include <cstdint>

#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  return DeliverToStub<zam::iface::accounti::AccountServiceMarshaller, &HarnessFakes::root, Home::kServer>(data, size);
}
