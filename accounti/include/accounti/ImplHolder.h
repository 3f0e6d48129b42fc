#ifndef ACCOUNTI_IMPLHOLDER_H
#define ACCOUNTI_IMPLHOLDER_H

#include <memory>
#include <utility>

namespace zam::iface::accounti {

namespace internal {
// The codec's access to the fields of a value class (in the library's sources only).
struct ImplAccess;
}  // namespace internal

// ImplHolder<Impl>: the copy function and the implementation object of a value class whose
// fields live in a hidden Impl (SettingItem, PossibleValues). A copy shares its source's Impl
// until one of them is written to: the writer first makes an Impl of its own with the copy
// function, so that copies behave as deep ones (a change to one is never seen in the other) and
// copying a list of values, as an implementation that returns its stored settings does, costs
// no allocation per value. Two value objects may be used on different threads without a lock:
// a shared Impl is only ever read, and a writer that finds itself its only owner has seen every
// other owner let go (the count is taken with an atomic increment, which orders after their
// release), before it writes in place.
// Moved-from: the source keeps its copy function and has no Impl; it may then only be
// destroyed, assigned or copied (the copy has no Impl either). Reading through such a holder is
// a caller's bug.
// Impl need not be complete where this header is read: the members that create or copy an Impl
// are instantiated only in the value class's own unit, beside the Impl's definition.
template <class Impl>
class ImplHolder {
 public:
  using CopyFunction = std::shared_ptr<Impl> (*)(const Impl&);

  ImplHolder() : copy_(&CopyOf), impl_(std::make_shared<Impl>()) {}
  ImplHolder(const ImplHolder& other) : copy_(other.copy_), impl_(other.impl_) {}
  ImplHolder(ImplHolder&& other) noexcept : copy_(other.copy_), impl_(std::move(other.impl_)) {}
  ~ImplHolder() = default;

  ImplHolder& operator=(const ImplHolder& other) {
    if (this != &other) {
      copy_ = other.copy_;
      impl_ = other.impl_;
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

  // For writing: the Impl, made this holder's own first when it is shared.
  Impl& operator*() { return *Own(); }
  const Impl& operator*() const { return *impl_; }
  Impl* operator->() { return Own(); }
  const Impl* operator->() const { return impl_.get(); }
  // For filling a value made just now, of which no copy exists yet (a decoder's).
  Impl& Fresh() { return *impl_; }

 private:
  // The Impl and its shared ownership come from one allocation.
  static std::shared_ptr<Impl> CopyOf(const Impl& impl) { return std::make_shared<Impl>(impl); }

  Impl* Own() {
    if (!impl_) return nullptr;
    if (impl_.use_count() == 1) {
      // Taken again with an increment, which orders after the releases of former owners, so
      // that their reads come before the write that follows.
      std::shared_ptr<Impl> probe = impl_;
      if (probe.use_count() == 2) return impl_.get();
    }
    // Made before anything is replaced: a failed allocation leaves this object as it was.
    impl_ = copy_(*impl_);
    return impl_.get();
  }

  CopyFunction copy_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_IMPLHOLDER_H
