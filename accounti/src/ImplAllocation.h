#ifndef ACCOUNTI_SRC_IMPLALLOCATION_H
#define ACCOUNTI_SRC_IMPLALLOCATION_H

#include <memory>

#include <ipc2/BlockCache.h>

#include "accounti/ImplHolder.h"

namespace zam::iface::accounti::internal {

using zam::proglibs::ipc2::CachedAllocator;

// The value classes' implementations with their shared ownership, in one allocation from the
// thread's cache. Under AddressSanitizer straight from the heap, so that a use after free of an
// implementation is still caught.
template <class Impl, class... Args>
std::shared_ptr<Impl> NewImpl(const Args&... args) {
#if defined(__SANITIZE_ADDRESS__)
  return std::make_shared<Impl>(args...);
#else
  return std::allocate_shared<Impl>(CachedAllocator<Impl>(), args...);
#endif
}

}  // namespace zam::iface::accounti::internal

#endif  // ACCOUNTI_SRC_IMPLALLOCATION_H
