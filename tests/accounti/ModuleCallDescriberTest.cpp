// How the module's calls read on a server's call monitor: names, the texts of arguments and
// results from the wire bytes, and what a describer does with bytes that do not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ipc2/CallDescriber.h>

#include "FakeAccountService.h"
#include "Hex.h"

namespace {

using testing_support::BytesOf;
using testing_support::FakeAccountService;
using zam::proglibs::ipc2::CallDescriber;

// The module's describer, as a registered server hands it to the runtime.
const CallDescriber& Describer() {
  static auto server = FakeAccountService::Register();
  static std::shared_ptr<const CallDescriber> describer = CallDescriber::Of("accounti");
  if (!describer) throw std::logic_error("registering a server registers no describer for accounti");
  return *describer;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " | ") + text;
  return out;
}

// "04 00 00 00 61 62 63 64" for "abcd": a text's wire form.
std::string TextHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  const std::size_t size = text.size();
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return testing_support::HexOf(bytes);
}

TEST(ModuleCallDescriber, NamesEveryMethodIdAndTheReservedOnes) {
  struct Case {
    int id;
    const char* interfaceName;
    const char* method;
  };
  const Case kCases[] = {
      {0, "AccountService", "handshake"},     {1, "AccountService", "release"},
      {3, "AccountService", "registerClient"}, {8, "ServerSession", "addReference"},
      {9, "ServerSession", "ping"},           {22, "ServerSession", "getAccountingLogDirectory"},
      {23, "ClientSession", "release"},       {28, "ClientSession", "notifyAccountingData"},
      {33, "Settings", "getPossibleValues"},
  };
  const CallDescriber& describer = Describer();
  for (const Case& c : kCases) {
    std::string interfaceName;
    std::string method;
    ASSERT_TRUE(describer.Name(c.id, interfaceName, method)) << c.id;
    EXPECT_EQ(c.interfaceName, interfaceName) << c.id;
    EXPECT_EQ(c.method, method) << c.id;
  }
  std::string interfaceName;
  std::string method;
  for (int unknown : {-1, 34, 1 << 30}) EXPECT_FALSE(describer.Name(unknown, interfaceName, method)) << unknown;
}

TEST(ModuleCallDescriber, ArgumentsReadInTheirTextForms) {
  struct Case {
    const char* label;
    int id;
    std::string hex;  // the request after its method id
    std::string expected;
  };
  const std::string longText(300, 'x');
  const Case kCases[] = {
      {"no arguments", 9, "", ""},
      {"a text", 16, TextHex("acc-1"), "acc-1"},
      {"a long text is cut, its size shown", 16, TextHex(longText),
       std::string(160, 'x') + "... (300 bytes)"},
      {"an enumeration by name", 12, "03 00 00 00", "ACCOUNTINGBEHAVIOR_FIXED"},
      {"a flag", 25, "01", "1"},
      {"a reference as its interface and id", 4, "05 00 00 00", "ClientSession#5"},
      {"a release's count", 7, "02 00 00 00", "2"},
      {"two records", 10,
       TextHex("u") + " " + TextHex("h") + " " + TextHex("a") + " 2a 00 00 00 " + TextHex("acc") + " " + TextHex("d") +
           " 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00",
       "{userName=u, hostName=h, application=a, processId=42} | {accountId=acc, documentName=d, pages=1, copies=2, "
       "bytes=3}"},
      {"setting keys", 31, "02 00 00 00 " + TextHex("a") + " " + TextHex("b"), "[a, b]"},
      {"a text cut off", 16, "0a 00 00 00 61 62", "(unreadable: 6 bytes left)"},
      {"the second record cut off", 10, TextHex("u") + " " + TextHex("h") + " " + TextHex("a") + " 2a 00 00 00 ff",
       "{userName=u, hostName=h, application=a, processId=42} | (unreadable: 1 bytes left)"},
      {"a negative text length", 16, "ff ff ff ff", "(unreadable: 4 bytes left)"},
      {"an unknown id", 99, "01 02", ""},
  };
  const CallDescriber& describer = Describer();
  for (const Case& c : kCases) {
    std::vector<unsigned char> bytes = BytesOf(c.hex);
    EXPECT_EQ(c.expected, Joined(describer.Arguments(c.id, bytes.data(), bytes.size()))) << c.label;
  }
}

TEST(ModuleCallDescriber, ResultsReadInTheirTextForms) {
  struct Case {
    const char* label;
    int id;
    std::string hex;  // the whole reply
    std::string expected;
  };
  const Case kCases[] = {
      {"no result", 9, "", ""},
      {"the handshake: root and version", 0, "00 00 00 00 " + TextHex("1.0.0"), "AccountService#0, version 1.0.0"},
      {"a reference", 3, "01 00 00 00", "ServerSession#1"},
      {"a text", 17, TextHex("acc-1"), "acc-1"},
      {"a result by name", 20, "00 00 00 00", "RESULT_NO_ERROR"},
      {"an empty list", 31, "00 00 00 00", "[]"},
      {"a reply cut off", 17, "05 00 00 00 61", "(unreadable: 5 bytes left)"},
      {"a release has none", 7, "01", ""},
      // The handshake's row is written by hand; a short reply once threw out of the describer.
      {"a handshake reply without a root", 0, "", "(unreadable: 0 bytes left)"},
      {"a handshake reply with half a root", 0, "00 00", "(unreadable: 2 bytes left)"},
      {"a handshake reply with its version cut off", 0, "00 00 00 00 05 00 00 00 31",
       "AccountService#0, version (unreadable: 5 bytes left)"},
  };
  const CallDescriber& describer = Describer();
  for (const Case& c : kCases) {
    std::vector<unsigned char> bytes = BytesOf(c.hex);
    EXPECT_EQ(c.expected, describer.Result(c.id, bytes.data(), bytes.size())) << c.label;
  }
}

}  // namespace
