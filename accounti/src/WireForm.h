#ifndef ACCOUNTI_SRC_WIREFORM_H
#define ACCOUNTI_SRC_WIREFORM_H

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <ipc2/ByteStream.h>
#include <ipc2/WireReader.h>
#include <ipc2/WireWriter.h>

#include "ImplAccess.h"
#include "InlineText.h"
#include "accounti/ListMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/RecordMarshaller.h"

namespace zam::iface::accounti::internal {

using zam::proglibs::ipc2::WireReader;
using zam::proglibs::ipc2::WireWriter;

// The wire forms beneath the public marshallers. A form has three static operations over a
// borrowed cursor: Size(value), the exact bytes that Store writes; Store(WireWriter&, value);
// and Load(WireReader&, value&), which fills a default-constructed value. A public Encode sizes
// its whole value once, claims that many bytes of the message with one check and stores every
// field raw; a public Decode reads in place, a bounds check per field. Nested parts call their
// forms directly: no shared pointer changes hands and no field is copied on the way.
// FormFor<Codec> is the form of a public marshaller, found through the template it is made of.

template <class T>
struct PrimitiveForm;
template <class List, class ElementCodec>
struct ListForm;
template <class Record, class... Fields>
struct RecordForm;

template <class T>
PrimitiveForm<T> FormOf(const PrimitiveMarshaller<T>*);
template <class List, class ElementCodec>
ListForm<List, ElementCodec> FormOf(const ListMarshaller<List, ElementCodec>*);
template <class Record, class... Fields>
RecordForm<Record, Fields...> FormOf(const RecordMarshaller<Record, Fields...>*);

template <class Codec>
using FormFor = decltype(FormOf(static_cast<const Codec*>(nullptr)));

// unsigned char, int and long long: the integer's own bytes.
template <class T>
struct PrimitiveForm {
  static std::size_t Size(T) { return sizeof(T); }
  static void Store(WireWriter& out, T value) { out.Integer<T>(value); }
  static void Load(WireReader& in, T& value) { value = in.Integer<T>(); }
};

// One byte; any non-zero byte reads as true.
template <>
struct PrimitiveForm<bool> {
  static std::size_t Size(bool) { return 1; }
  static void Store(WireWriter& out, bool value) { out.Integer<unsigned char>(value ? 1 : 0); }
  static void Load(WireReader& in, bool& value) { value = in.Integer<unsigned char>() != 0; }
};

// The IEEE 754 bit pattern, as a 64-bit integer.
template <>
struct PrimitiveForm<double> {
  static std::size_t Size(double) { return 8; }
  static void Store(WireWriter& out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out.Integer<std::uint64_t>(bits);
  }
  static void Load(WireReader& in, double& value) {
    const std::uint64_t bits = in.Integer<std::uint64_t>();
    std::memcpy(&value, &bits, sizeof value);
  }
};

// The length as an int, then the bytes, zero bytes included. The texts of the value classes'
// implementations (InlineText) travel in the same form as std::string.
template <>
struct PrimitiveForm<std::string> {
  template <class Text>
  static std::size_t Size(const Text& text) {
    return 4 + text.size();
  }
  template <class Text>
  static void Store(WireWriter& out, const Text& text) {
    out.Integer<std::int32_t>(static_cast<std::int32_t>(text.size()));
    out.Bytes(text.data(), text.size());
  }
  template <class Text>
  static void Load(WireReader& in, Text& text) {
    const std::int32_t length = in.Integer<std::int32_t>();
    if (length == 0) return;
    // A negative length becomes a count larger than any message, which the reader refuses
    // before any byte is touched or any memory is set aside for the text.
    const unsigned char* bytes = in.Take(static_cast<unsigned int>(length));
    Fill(text, reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

 private:
  // Made whole and moved in: cheaper than assign, which first plans a replacement.
  static void Fill(std::string& text, const char* bytes, std::size_t size) { text = std::string(bytes, size); }
  template <std::size_t N>
  static void Fill(InlineText<N>& text, const char* bytes, std::size_t size) {
    text.assign(bytes, size);
  }
};

// The count as an int, then each element in its own form, first element first.
template <class List, class ElementCodec>
struct ListForm {
  using Element = FormFor<ElementCodec>;

  // Every element form of the module begins with a 4-byte length or count, so a message with
  // n bytes left holds at most n / 4 more elements, whatever count it announces.
  static constexpr unsigned int kSmallestElementSize = 4;

  static std::size_t Size(const List& list) {
    std::size_t size = 4;
    for (const auto& element : list) size += Element::Size(element);
    return size;
  }

  static void Store(WireWriter& out, const List& list) {
    out.Integer<std::int32_t>(static_cast<std::int32_t>(list.size()));
    for (const auto& element : list) Element::Store(out, element);
  }

  static void Load(WireReader& in, List& list) {
    const std::int32_t count = in.Integer<std::int32_t>();
    if (count < 1) return;
    // The count is the peer's word: 2^31 - 1 announced in an 8-byte message must not set aside
    // room for 2^31 - 1 elements before the bytes run out.
    list.reserve(std::min(static_cast<unsigned int>(count), in.Remaining() / kSmallestElementSize));
    for (std::int32_t i = 0; i < count; ++i) {
      // Each element is decoded where it stays: no element is moved or copied after.
      list.emplace_back();
      Element::Load(in, list.back());
    }
  }
};

// Each field in its own form, in the order listed; the fields are the Impl's own (LentField).
template <class Record, class... Fields>
struct RecordForm {
  template <class Field>
  using FieldForm = FormFor<typename Field::FieldCodec>;
  template <class Field>
  static constexpr auto kMember = LentField<Field::kGet>::kMember;

  static std::size_t Size(const Record& record) {
    const auto& impl = ImplAccess::Of(record);
    return (std::size_t{0} + ... + FieldForm<Fields>::Size(impl.*kMember<Fields>));
  }

  // The comma folds run left to right: fields travel in the order they are listed.
  static void Store(WireWriter& out, const Record& record) {
    const auto& impl = ImplAccess::Of(record);
    (FieldForm<Fields>::Store(out, impl.*kMember<Fields>), ...);
  }

  static void Load(WireReader& in, Record& record) {
    auto& impl = ImplAccess::Of(record);
    (FieldForm<Fields>::Load(in, impl.*kMember<Fields>), ...);
  }
};

// The public marshallers' operations, for a value of Form.
template <class Form, class T>
int SizeOfValue(const T& value) {
  return static_cast<int>(Form::Size(value));
}

template <class Form, class T>
void EncodeValue(zam::proglibs::ipc2::ByteStream& stream, const T& value) {
  const std::size_t size = Form::Size(value);
  if (size > UINT_MAX) throw std::length_error("a value of " + std::to_string(size) + " bytes has no wire form");
  unsigned char* place = stream.Extend(static_cast<unsigned int>(size));
  WireWriter out(place);
  Form::Store(out, value);
  assert(out.Next() == place + size && "Size and Store of a form disagree");
}

template <class Form, class T>
T DecodeValue(zam::proglibs::ipc2::ByteStream& stream) {
  WireReader in(stream);
  T value{};
  Form::Load(in, value);
  return value;
}

}  // namespace zam::iface::accounti::internal

#endif  // ACCOUNTI_SRC_WIREFORM_H
