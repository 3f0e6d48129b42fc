#ifndef ACCOUNTI_SRC_CALLTEXT_H
#define ACCOUNTI_SRC_CALLTEXT_H

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <accountsettings/accountsettings.h>
#include <ipc2/ByteStream.h>

#include "accounti/AccountSettingsCodecs.h"
#include "accounti/CodecOf.h"
#include "accounti/MethodInfo.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ToString.h"

namespace zam::iface::accounti {

// CallText: how the module's calls read on a server's call monitor, the one mechanism under the
// per-interface tables (ServerSessionCalls.cpp and its siblings, generated with ModuleCalls.h,
// which names each interface's references and lists the tables): the text of each argument of a
// request and of a reply's result, taken from the method's signature as the stub's Dispatch
// takes its codecs. Values are shown in their text forms (ToString), a reference as its
// interface and object id (decoding it would make a proxy), and a text longer than kMostText
// characters is cut, its size shown.
//
// The bytes come from a peer: a value that cannot be read ends the list with a note of what was
// left; nothing is reported (the stub that served the request has reported it already).
// Threads: no state; any thread.
class CallText {
 public:
  using Stream = std::shared_ptr<zam::proglibs::ipc2::ByteStream>;
  using ArgumentsText = std::vector<std::string> (*)(Stream& request);
  using ResultText = std::string (*)(Stream& reply);

  static constexpr std::size_t kMostText = 160;

  // One row of an interface's table.
  struct Entry {
    MethodInfo method;
    ArgumentsText arguments;
    ResultText result;
  };
  // An interface's table: its type name, reserved ids and rows.
  struct Interface {
    const char* typeName;
    int releaseId;
    int addReferenceId;
    const Entry* entries;
    std::size_t count;
  };

  // text, or its first kMostText characters and its size.
  static std::string Cut(std::string text);
  // A stream holding exactly bytes, to be read by the codecs.
  static Stream StreamOf(const unsigned char* bytes, std::size_t size);
  // The note that ends a list whose value from start on could not be read.
  static std::string Unreadable(const zam::proglibs::ipc2::ByteStream& stream, unsigned int start);

  // The texts of values of types T..., read in order; the first one that cannot be read gives
  // the Unreadable note in its place and ends the list. The only way a row reads a value, so a
  // decoder's MalformedMessage never leaves a row.
  template <class... T>
  static std::vector<std::string> Texts(Stream& stream) {
    std::vector<std::string> texts;
    [[maybe_unused]] bool readable = true;
    // In declaration order; after one that cannot be read, nothing more is.
    ((readable = readable && Append<T>(stream, texts)), ...);
    return texts;
  }

  // The table functions of one method, from its signature.
  template <auto Method>
  static std::vector<std::string> Arguments(Stream& request) {
    return ArgumentsOf(Method, request);
  }
  template <auto Method>
  static std::string Result(Stream& reply) {
    return ResultOf(Method, reply);
  }

 private:
  template <class T>
  struct IsReference : std::false_type {};
  template <class T>
  struct IsReference<std::shared_ptr<T>> : std::true_type {};

  template <class I>
  static const char* ReferenceName();

  // A described record (one with a generated VisitFields) reads as its fields by name,
  // "{userName=alice, processId=7}"; every other value as its ToString.
  template <class T, class = void>
  struct IsRecord : std::false_type {};
  // VisitFields takes any visitor, so an int does for the check.
  template <class T>
  struct IsRecord<T, std::void_t<decltype(VisitFields(std::declval<const T&>(), 0))>> : std::true_type {};

  template <class T>
  static std::string ValueText(const T& value) {
    if constexpr (IsRecord<T>::value) {
      std::string text;
      VisitFields(value, [&text](const char* name, const auto& field) {
        text += text.empty() ? "{" : ", ";
        text += name;
        text += "=";
        text += FieldText(field);
      });
      return text + "}";
    } else {
      return ToString(value);
    }
  }
  // A record's field: a text as it is, a number in decimal.
  static const std::string& FieldText(const std::string& text) { return text; }
  template <class N>
  static std::string FieldText(N number) {
    return std::to_string(number);
  }

  template <class T>
  static std::string TextOf(Stream& stream) {
    if constexpr (IsReference<T>::value) {
      return std::string(ReferenceName<typename T::element_type>()) + "#" +
             std::to_string(PrimitiveMarshaller<int>::Decode(stream, nullptr));
    } else {
      return Cut(ValueText(CodecFor<T>::Decode(stream, nullptr)));
    }
  }

  template <class I, class R, class... A>
  static std::vector<std::string> ArgumentsOf(R (I::*)(A...), Stream& request) {
    return Texts<std::decay_t<A>...>(request);
  }
  template <class I, class R, class... A>
  static std::string ResultOf(R (I::*)(A...), Stream& reply) {
    if constexpr (std::is_void_v<R>) {
      return "";
    } else {
      return Texts<R>(reply).front();
    }
  }
  template <class T>
  static bool Append(Stream& stream, std::vector<std::string>& texts);
};

template <class T>
bool CallText::Append(Stream& stream, std::vector<std::string>& texts) {
  const unsigned int start = stream->Position();
  try {
    texts.push_back(TextOf<T>(stream));
    return true;
  } catch (const std::exception&) {
    texts.push_back(Unreadable(*stream, start));
    return false;
  }
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_CALLTEXT_H
