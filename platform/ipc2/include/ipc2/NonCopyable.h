#ifndef IPC2_NONCOPYABLE_H
#define IPC2_NONCOPYABLE_H

namespace zam::proglibs::ipc2 {

// Base of runtime objects with identity (stubs, proxies, connections): they are neither copied
// nor moved, because the runtime's tables refer to them by address.
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
  NonCopyable(NonCopyable&&) = delete;
  NonCopyable& operator=(NonCopyable&&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_NONCOPYABLE_H
