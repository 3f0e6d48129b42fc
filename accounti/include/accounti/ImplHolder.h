#ifndef ACCOUNTI_IMPLHOLDER_H
#define ACCOUNTI_IMPLHOLDER_H

#include <memory>
#include <utility>

namespace zam::iface::accounti {

namespace internal {
// The codec's access to the fields of a value class (in the library's sources only).
struct ImplAccess;
// A new Impl, made from args, together with its shared ownership in one allocation; defined in
// the library's sources, beside the members below that use it.
template <class Impl, class... Args>
std::shared_ptr<Impl> NewImpl(const Args&... args);
}  // namespace internal

// ImplHolder<Impl>: the copy function and the implementation object of a value class whose
// fields live in a hidden Impl (SettingItem, PossibleValues). Every holder owns its Impl alone:
// a copy is a deep copy made by the copy function, so two value objects never share fields and
// may be used on different threads without a lock.
// Moved-from: the source keeps its copy function and has no Impl; it may then only be
// destroyed, assigned or copied (the copy has no Impl either). Reading through such a holder is
// a caller's bug.
// Impl need not be complete where this header is read: the members that create or copy an Impl
// are instantiated only in the value class's own unit, beside the Impl's definition.
template <class Impl>
class ImplHolder {
 public:
  using CopyFunction = std::shared_ptr<Impl> (*)(const Impl&);

  ImplHolder() : copy_(&CopyOf), impl_(internal::NewImpl<Impl>()) {}
  ImplHolder(const ImplHolder& other) : copy_(other.copy_), impl_(other.CopyOfImpl()) {}
  ImplHolder(ImplHolder&& other) noexcept : copy_(other.copy_), impl_(std::move(other.impl_)) {}
  ~ImplHolder() = default;

  ImplHolder& operator=(const ImplHolder& other) {
    if (this != &other) {
      // Copied before anything is replaced: a failed allocation leaves this object as it was.
      std::shared_ptr<Impl> fresh = other.CopyOfImpl();
      copy_ = other.copy_;
      impl_ = std::move(fresh);
    }
    return *this;
  }

  ImplHolder& operator=(ImplHolder&& other) noexcept {
    if (this != &other) {
      copy_ = other.copy_;
      impl_ = std::move(other.impl_);
    }
    return *this;
  }

  Impl& operator*() { return *impl_; }
  const Impl& operator*() const { return *impl_; }
  Impl* operator->() { return impl_.get(); }
  const Impl* operator->() const { return impl_.get(); }

 private:
  // The Impl and its shared ownership come from one allocation.
  static std::shared_ptr<Impl> CopyOf(const Impl& impl) { return internal::NewImpl<Impl>(impl); }

  std::shared_ptr<Impl> CopyOfImpl() const { return impl_ ? copy_(*impl_) : nullptr; }

  CopyFunction copy_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_IMPLHOLDER_H
