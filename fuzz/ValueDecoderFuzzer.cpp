// Every value decoder of the module and of accountsettings. The first byte picks the decoder, the
// rest is the message. A decoded value is encoded again into a buffer of exactly its SizeOf, which
// must fill it; the bytes written must be the bytes the decoder consumed where the form is
// canonical; and the new bytes must decode to the same value and encode to themselves. Failing
// any of that is a finding; MalformedMessage is the answer bad bytes are meant to get.
//
// Two forms are not canonical, and are checked for what they do instead:
// - bool: any non-zero byte reads as true, which writes 01;
// - lists: a count below 1 reads as the empty list, which writes the count 0 in the same 4 bytes,
//   so a negative count, also one nested in another list, is the only place where bytes differ.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <accounti/accounti.h>
#include <ipc2/ipc2.h>

#include "FuzzSupport.h"

namespace {

namespace ipc2 = zam::proglibs::ipc2;
namespace accounti = zam::iface::accounti;
namespace accountsettings = zam::iface::accountsettings;

using Stream = std::shared_ptr<ipc2::ByteStream>;
using Bytes = std::vector<std::uint8_t>;

enum class Form { kCanonical, kAnyNonZeroIsTrue, kCountsBelowOneBecomeZero };

template <class Codec>
using ValueOf = decltype(Codec::Decode(std::declval<Stream>(), nullptr));

Stream StreamOf(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(size));
  stream->Write(data, static_cast<unsigned int>(size));
  return stream;
}

// A double is compared by its bits: a decoded NaN must come back as the same NaN.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
template <>
bool Same<double>(const double& a, const double& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// SizeOf bytes, which Encode must fill exactly: a buffer never grows, so writing more throws.
template <class Codec>
Bytes Encoded(const ValueOf<Codec>& value) {
  const int size = Codec::SizeOf(value);
  FUZZ_CHECK(size >= 0);
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(size));
  bool overflowed = false;
  try {
    Codec::Encode(stream, value, nullptr);
  } catch (const std::length_error&) {
    overflowed = true;
  }
  FUZZ_CHECK(!overflowed);
  FUZZ_CHECK(stream->Size() == static_cast<unsigned int>(size));
  return Bytes(stream->Data(), stream->Data() + stream->Size());
}

// in and out have the same size and differ only in 4-byte windows where in holds a negative count
// and out the count 0. Windows can overlap in ambiguous ways (00 00 00 ff is negative too), so
// every split is tried: matched[j] says whether the first j bytes can be paired up so.
bool DiffersOnlyInCountsBelowOne(const std::uint8_t* in, const Bytes& out) {
  const std::size_t n = out.size();
  std::vector<bool> matched(n + 1, false);
  matched[0] = true;
  for (std::size_t j = 0; j < n; ++j) {
    if (!matched[j]) continue;
    if (in[j] == out[j]) matched[j + 1] = true;
    if (j + 4 <= n && out[j] == 0 && out[j + 1] == 0 && out[j + 2] == 0 && out[j + 3] == 0 &&
        ipc2::wire::LoadLittleEndian<std::int32_t>(in + j) < 0) {
      matched[j + 4] = true;
    }
  }
  return matched[n];
}

template <class Codec, Form kForm>
void RoundTrip(const std::uint8_t* data, std::size_t size) {
  Stream in = StreamOf(data, size);
  ValueOf<Codec> value{};
  try {
    value = Codec::Decode(in, nullptr);
  } catch (const ipc2::MalformedMessage&) {
    return;
  }
  const std::size_t consumed = in->Position();
  const Bytes out = Encoded<Codec>(value);
  FUZZ_CHECK(out.size() == consumed);
  switch (kForm) {
    case Form::kCanonical:
      FUZZ_CHECK(std::memcmp(data, out.data(), consumed) == 0);
      break;
    case Form::kAnyNonZeroIsTrue:
      FUZZ_CHECK(out[0] == (data[0] != 0 ? 1 : 0));
      break;
    case Form::kCountsBelowOneBecomeZero:
      FUZZ_CHECK(DiffersOnlyInCountsBelowOne(data, out));
      break;
  }
  // What was written is canonical: it reads back whole as the same value and writes itself again.
  Stream again = StreamOf(out.data(), out.size());
  const ValueOf<Codec> reread = Codec::Decode(again, nullptr);
  FUZZ_CHECK(again->Remaining() == 0);
  FUZZ_CHECK(Same(value, reread));
  FUZZ_CHECK(Encoded<Codec>(reread) == out);
}

struct Decoder {
  const char* name;
  void (*roundTrip)(const std::uint8_t* data, std::size_t size);
};

// The first input byte is an index into this table: new decoders go at the end, so that the
// corpus keeps its meaning.
const Decoder kDecoders[] = {
    {"bool", &RoundTrip<accounti::PrimitiveMarshaller<bool>, Form::kAnyNonZeroIsTrue>},
    {"unsigned char", &RoundTrip<accounti::PrimitiveMarshaller<unsigned char>, Form::kCanonical>},
    {"int", &RoundTrip<accounti::PrimitiveMarshaller<int>, Form::kCanonical>},
    {"long long", &RoundTrip<accounti::PrimitiveMarshaller<long long>, Form::kCanonical>},
    {"double", &RoundTrip<accounti::PrimitiveMarshaller<double>, Form::kCanonical>},
    {"std::string", &RoundTrip<accounti::PrimitiveMarshaller<std::string>, Form::kCanonical>},
    {"Result", &RoundTrip<accounti::ResultMarshaller, Form::kCanonical>},
    {"DeleteResult", &RoundTrip<accounti::DeleteResultMarshaller, Form::kCanonical>},
    {"AccountingBehavior", &RoundTrip<accounti::AccountingBehaviorMarshaller, Form::kCanonical>},
    {"SettingItem", &RoundTrip<accounti::SettingItemMarshaller, Form::kCanonical>},
    {"PossibleValues", &RoundTrip<accounti::PossibleValuesMarshaller, Form::kCountsBelowOneBecomeZero>},
    {"SettingKeys", &RoundTrip<accounti::SettingKeysMarshaller, Form::kCountsBelowOneBecomeZero>},
    {"SettingValues", &RoundTrip<accounti::SettingValuesMarshaller, Form::kCountsBelowOneBecomeZero>},
    {"SettingItems", &RoundTrip<accounti::SettingItemsMarshaller, Form::kCountsBelowOneBecomeZero>},
    {"SettingValuesList", &RoundTrip<accounti::SettingValuesListMarshaller, Form::kCountsBelowOneBecomeZero>},
    {"SubmitterInfo", &RoundTrip<accountsettings::SubmitterInfoMarshaller, Form::kCanonical>},
    {"AccountingStruct", &RoundTrip<accountsettings::AccountingStructMarshaller, Form::kCanonical>},
};

constexpr std::size_t kDecoderCount = sizeof kDecoders / sizeof kDecoders[0];
// Large inputs only slow the search; every form here is exercised by a few hundred bytes.
constexpr std::size_t kMaxInputSize = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::SilenceReports();
  if (size == 0 || size > kMaxInputSize) return 0;
  kDecoders[data[0] % kDecoderCount].roundTrip(data + 1, size - 1);
  return 0;
}
