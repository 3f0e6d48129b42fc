#ifndef ACCOUNTI_SRC_INLINETEXT_H
#define ACCOUNTI_SRC_INLINETEXT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace zam::iface::accounti::internal {

// InlineText<N>: a text of any bytes, zero bytes included, kept inside the object up to N bytes
// and on the heap beyond. The value classes' implementations hold their texts in it: a setting's
// key and value are mostly a little past the 15 bytes that a std::string keeps in place, and a
// list of settings decoded, copied and let go would otherwise cost a heap allocation and a free
// per text. A plain value: copies are deep; one object on one thread at a time, or read by many.
// Order: bytes compared as unsigned values, then the shorter first, as std::string orders them.
template <std::size_t N>
class InlineText {
 public:
  InlineText() = default;
  InlineText(const InlineText& other) { assign(other.data(), other.size()); }
  InlineText(InlineText&& other) noexcept { Take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      Drop();
      Take(other);
    }
    return *this;
  }
  ~InlineText() { Drop(); }

  const char* data() const { return OnHeap() ? there_ : here_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(data(), size_); }

  // The bytes may lie within this text: they are copied before the old storage goes.
  void assign(const char* bytes, std::size_t size) {
    if (size <= N) {
      if (OnHeap()) {
        char* old = there_;
        std::memcpy(here_, bytes, size);
        delete[] old;
      } else if (size != 0) {
        std::memmove(here_, bytes, size);
      }
    } else {
      char* fresh = new char[size];
      std::memcpy(fresh, bytes, size);
      Drop();
      there_ = fresh;
    }
    size_ = size;
  }
  void assign(std::string_view text) { assign(text.data(), text.size()); }

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator!=(const InlineText& a, const InlineText& b) { return !(a == b); }
  friend bool operator<(const InlineText& a, const InlineText& b) { return a.view() < b.view(); }

 private:
  bool OnHeap() const { return size_ > N; }
  void Drop() {
    if (OnHeap()) delete[] there_;
    size_ = 0;
  }
  // Leaves other empty.
  void Take(InlineText& other) {
    size_ = other.size_;
    if (other.OnHeap()) {
      there_ = other.there_;
    } else {
      std::memcpy(here_, other.here_, other.size_);
    }
    other.size_ = 0;
  }

  std::size_t size_ = 0;
  union {
    char here_[N];
    char* there_;
  };
  static_assert(N >= sizeof(char*), "the inline room also holds the pointer to the heap's bytes");
};

}  // namespace zam::iface::accounti::internal

#endif  // ACCOUNTI_SRC_INLINETEXT_H
