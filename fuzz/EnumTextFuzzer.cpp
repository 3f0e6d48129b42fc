// The text forms of the three enumerations read back: FromString and operator>> on a string
// stream. The whole input is the text; its first byte also says how many characters are taken
// from the stream before operator>>, which must still read the stream's whole content.
//
// Checked: FromString of a member's name gives that member, whose ToString is the text again;
// any other text makes exactly one report and gives the member with value 0; operator>> gives
// what FromString gives, with the same reports, and leaves the read position and the state flags
// of the stream as they were, on a first and a second extraction alike.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <sstream>
#include <string>

#include <accounti/accounti.h>
#include <kiv/trace.h>

#include "FuzzSupport.h"

namespace {

namespace accounti = zam::iface::accounti;

std::atomic<int> fatalReports{0};

void CountReports() {
  static const bool counting = (kiv::SetSink([](const kiv::Report& report) {
                                  if (report.kind == kiv::ReportKind::Fatal) ++fatalReports;
                                }),
                                true);
  (void)counting;
}

// The members are numbered from 0 without gaps; the first value without one has the fallback text.
template <class E>
bool IsMemberName(const std::string& text) {
  const std::string fallback = accounti::ToString(static_cast<E>(-1));
  for (int value = 0;; ++value) {
    const std::string name = accounti::ToString(static_cast<E>(value));
    if (name == fallback) return false;
    if (name == text) return true;
  }
}

// Where the stream reads next, asked of its buffer: tellg would set failbit on a stream at its end.
std::streamoff ReadPosition(std::istringstream& in) {
  return in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
}

template <class E>
void CheckText(const std::string& text, std::size_t taken) {
  fatalReports = 0;
  const E value = accounti::FromString<E>(text);
  const int reports = fatalReports;
  const bool named = IsMemberName<E>(text);
  FUZZ_CHECK(reports == (named ? 0 : 1));
  if (named) {
    FUZZ_CHECK(accounti::ToString(value) == text);
  } else {
    FUZZ_CHECK(value == static_cast<E>(0));
  }

  std::istringstream in(text);
  in.ignore(static_cast<std::streamsize>(taken));
  const std::ios::iostate state = in.rdstate();
  const std::streamoff position = ReadPosition(in);
  for (int extraction = 0; extraction < 2; ++extraction) {
    fatalReports = 0;
    E read = static_cast<E>(-2);
    in >> read;
    FUZZ_CHECK(read == value);
    FUZZ_CHECK(fatalReports == reports);
    FUZZ_CHECK(in.rdstate() == state);
    FUZZ_CHECK(ReadPosition(in) == position);
  }
}

// Texts of names are short; long ones only slow the search.
constexpr std::size_t kMaxInputSize = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CountReports();
  if (size > kMaxInputSize) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t taken = size == 0 ? 0 : data[0] % (size + 1);
  CheckText<accounti::Result>(text, taken);
  CheckText<accounti::DeleteResult>(text, taken);
  CheckText<accounti::AccountingBehavior>(text, taken);
  return 0;
}
