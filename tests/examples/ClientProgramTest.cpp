// accounti-client's commands, their output and exit codes, run in this process against the
// example server or against servers that misbehave on purpose.
#include <accounti/accounti.h>
#include <gtest/gtest.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientExit.h"
#include "ClientProgram.h"
#include "Eventually.h"
#include "ExampleHelpers.h"
#include "FakeAccountService.h"
#include "RunningServer.h"
#include "ServiceConnection.h"
#include "ShutdownSignal.h"
#include "TempDirectory.h"
#include "TransportEnvironment.h"

using accounti_client::RunClient;
using examples_testing::Contains;
using examples_testing::Eventually;
using examples_testing::Outcome;
using examples_testing::Resolved;
using examples_testing::RunningServer;
using examples_testing::RunProgram;
using namespace accounti_client;
using namespace zam::iface::accounti;

namespace {

// Runs one client command through RunProgram in this process and hands back its exit code,
// standard output and standard error as an Outcome. With the default null `in` the client has no
// standard input at all, which is a different case from an empty stream:
// StandardInputIsRefusedWhereThereIsNone depends on the null, the EmptyStandardInput row on the
// empty stream.
Outcome Client(std::vector<std::string> args, const accounti_examples::ShutdownSignal* stop = nullptr,
               std::istream* in = nullptr) {
  return RunProgram("accounti-client", std::move(args), RunClient, stop, in);
}

// One command line with the exact exit code and the complete standard output it must give. The
// output is compared for equality, so the closing line feed belongs to it, and an empty `out`
// means the command prints nothing.
struct Step {
  std::vector<std::string> args;
  int code;
  std::string out;
};

// One session, in order: each step sees what the steps before it left.
const Step kSession[] = {
    {{"ping"}, kClientOk, ""},
    {{"account-id"}, kClientOk, "\n"},
    {{"account-id", "set", "acc-1"}, kClientOk, ""},
    {{"account-id"}, kClientOk, "acc-1\n"},
    {{"check-account", "acc-1"}, kClientOk, "1\n"},
    {{"check-account", "acc-2"}, kClientNegative, "0\n"},
    {{"account-name", "acc-1"}, kClientOk, "Alice\n"},
    {{"account-name", "acc-2"}, kClientOk, "\n"},
    {{"account-id", "save", "mine"}, kClientOk, "RESULT_NO_ERROR\n"},
    {{"account-id", "set", "other"}, kClientOk, ""},
    {{"account-id", "load", "mine"}, kClientOk, "RESULT_NO_ERROR\n"},
    {{"account-id"}, kClientOk, "acc-1\n"},
    {{"account-id", "load", "../outside"}, kClientNegative, "RESULT_READ_ERROR\n"},
    {{"account-id", "save", "../outside"}, kClientNegative, "RESULT_WRITE_ERROR\n"},
    {{"behavior"}, kClientOk, "ACCOUNTINGBEHAVIOR_UNKNOWN\n"},
    {{"behavior", "set", "ACCOUNTINGBEHAVIOR_FIXED"}, kClientOk, ""},
    {{"behavior"}, kClientOk, "ACCOUNTINGBEHAVIOR_FIXED\n"},
    {{"verification"}, kClientOk, "0\n"},
    {{"verification", "set", "on"}, kClientOk, ""},
    {{"verification"}, kClientOk, "1\n"},
    {{"verification", "set", "0"}, kClientOk, ""},
    {{"verification"}, kClientOk, "0\n"},
    {{"verification", "set", "YES"}, kClientOk, ""},
    {{"verification"}, kClientOk, "1\n"},
    {{"verification", "set", "False"}, kClientOk, ""},
    {{"verification"}, kClientOk, "0\n"},
    {{"set", "a=1", "b=x=y", "empty="}, kClientOk, ""},
    {{"get", "b", "missing", "a", "empty"},
     kClientOk,
     "[SettingItem; key=b; value=x=y, SettingItem; key=a; value=1, SettingItem; key=empty; value=]\n"},
    {{"get", "missing"}, kClientOk, "[]\n"},
    {{"possible-values", "verificationLevel"}, kClientOk, "PossibleValues; sub_keys=[level]; values=[[0, 1]]\n"},
    {{"possible-values", "unknown"}, kClientOk, "PossibleValues; sub_keys=[]; values=[]\n"},
    {{"record", "--document", "report", "--pages", "3"}, kClientOk, ""},
    {{"delete-logs"}, kClientOk, "DELETERESULT_NO_ERROR\n"},
    {{"--name", "bob", "account-id"}, kClientOk, "acc-1\n"},
    {{"account-id", "--name", "carol"}, kClientOk, "acc-1\n"},
    {{"account-id", "set", std::string(128, '~')}, kClientOk, ""},
    {{"account-id"}, kClientOk, std::string(128, '~') + "\n"},
    {{"record", "--pages", "0", "--copies", "0", "--bytes", "0"}, kClientOk, ""},
};

TEST(ClientCommands, EachCommandPrintsItsResultInTheModulesTextForm) {
  // One server lives through the whole table, so a row's expectation depends on the rows above it.
  // For example, acc-1 is saved as "mine", "other" replaces it, and loading "mine" brings acc-1
  // back. A row inserted in between can change what later rows must print.
  RunningServer server;
  for (const Step& step : kSession) {
    // The arguments are joined just to label a failure, as the steps share one test and would
    // otherwise be hard to tell apart.
    std::string line;
    for (const std::string& arg : step.args) line += arg + " ";
    Outcome outcome = Client(step.args);
    EXPECT_EQ(step.code, outcome.code) << line << outcome.err;
    EXPECT_EQ(step.out, outcome.out) << line;
  }
  // A name is saved as a file below data/, so "../outside" would land directly in the temporary
  // folder. The step's RESULT_WRITE_ERROR shows what the client was told; this checks that no file
  // was written there either.
  EXPECT_FALSE(server.temp.Exists("outside"));
  // By now the session has set the id to 128 tildes. The file still holds acc-1, so a saved id
  // stays as it was when saved and does not follow later changes.
  EXPECT_EQ("acc-1\n", server.temp.Read("data/mine"));
}

// The client prints nothing for a record, so the proof is the server's log. The first record names
// no account and must be logged with acc-1, the current one; the second names acc-2, which must
// win over the current one.
TEST(ClientCommands, RecordSendsItsOptionsAndDefaultsToTheCurrentAccount) {
  RunningServer server;
  ASSERT_EQ(kClientOk, Client({"account-id", "set", "acc-1"}).code);
  ASSERT_EQ(kClientOk, Client({"record", "--user", "u", "--host", "h", "--application", "app", "--pid", "7",
                               "--document", "report", "--pages", "3", "--copies", "2", "--bytes", "99"})
                           .code);
  ASSERT_EQ(kClientOk, Client({"record", "--account", "acc-2", "--user", "v"}).code);
  Outcome directory = Client({"log-dir"});
  // The expected path goes through Resolved because the whole output is compared, and the same
  // folder can be written in more than one way.
  EXPECT_EQ(Resolved(server.temp / "data/logs") + "\n", directory.out);

  // Stopping the server to get its log has to follow the last client command, since the commands
  // above need it running.
  std::string log = server.StopAndLog();
  EXPECT_TRUE(Contains(log,
                       "user=\"u\" host=\"h\" application=\"app\" pid=7 account=\"acc-1\" document=\"report\" "
                       "pages=3 copies=2 bytes=99"))
      << log;
  // The second record gave no host, application or pid. Those fields stand between the user and
  // the account in the line, so the line is checked in two pieces and their defaults are left
  // open.
  EXPECT_TRUE(Contains(log, "user=\"v\""));
  // These are the defaults of the options left out: an empty document, 0 pages, 1 copy and 0
  // bytes.
  EXPECT_TRUE(Contains(log, "account=\"acc-2\" document=\"\" pages=0 copies=1 bytes=0"));
}

// A command line that must be refused before it changes anything on the server. `inErr` is a
// fragment of the message, not the whole of it, so a row can pin down just the part it is about.
struct Refusal {
  // Becomes the last part of the test's name, so it must be unique within the table and made of
  // letters and digits, as GoogleTest demands of parameter names.
  const char* label;
  std::vector<std::string> args;
  int code;
  std::string inErr;
};

// Every row runs against a server of its own and must leave it untouched, so a command that partly
// succeeds does not belong here. Where a good pair "a=1" stands before a bad one, as in EmptyKey
// and ValueFromAMissingFile, the row shows that the whole command is dropped and not just the bad
// pair.
const Refusal kRefusals[] = {
    {"UnknownBehaviourListsTheValidOnes",
     {"behavior", "set", "FIXE"},
     kClientUnknownBehavior,
     "unknown accounting behaviour \"FIXE\"; valid names: ACCOUNTINGBEHAVIOR_UNKNOWN, ACCOUNTINGBEHAVIOR_DISABLED, "
     "ACCOUNTINGBEHAVIOR_INTERACTIVE, ACCOUNTINGBEHAVIOR_FIXED, or the part after ACCOUNTINGBEHAVIOR_, in any case"},
    {"BehaviourPrefixAlone", {"behavior", "set", "accountingbehavior_"}, kClientUnknownBehavior, "valid names"},
    {"BehaviourNameIsShownEscaped", {"behavior", "set", "\x1b[2Jx\n"}, kClientUnknownBehavior, "\"\\x1b[2Jx\\n\""},
    {"NoCommand", {}, kClientUsage, "no command given; see 'accounti-client --help'"},
    {"UnknownCommand", {"bogus"}, kClientUsage, "unknown command \"bogus\"; see 'accounti-client --help'"},
    {"UnknownCommandIsShownEscaped", {"\x1b]0;x\x07"}, kClientUsage, "unknown command \"\\x1b]0;x\\x07\""},
    {"MissingArgument",
     {"account-id", "set"},
     kClientUsage,
     "ID is required; see 'accounti-client account-id set --help'"},
    {"PairWithoutEquals", {"set", "novalue"}, kClientUsage, "expected KEY=VALUE, got \"novalue\""},
    {"HugePairIsShownCut", {"set", std::string(100000, 'v')}, kClientUsage, "(100000 bytes)"},
    {"NoKeys", {"get"}, kClientUsage, "KEY is required"},
    {"NotALevel", {"verification", "set", "maybe"}, kClientUsage, "maybe"},
    // Numbers other than 1 and 0 are no level, though the option's own conversion would take them.
    {"LevelTwo", {"verification", "set", "2"}, kClientUsage, "not a level (on/off, true/false, yes/no or 1/0): \"2\""},
    {"LevelTen", {"verification", "set", "10"}, kClientUsage, "not a level"},
    {"LevelMinusOne", {"verification", "set", "-1"}, kClientUsage, "not a level"},
    {"LevelWordOutsideTheList", {"verification", "set", "enable"}, kClientUsage, "not a level"},
    {"NegativeTimeout", {"watch", "--timeout", "-1"}, kClientUsage, "--timeout"},
    {"NotANumber", {"record", "--pages", "many"}, kClientUsage, "--pages"},
    {"UnknownOption", {"ping", "--loud"}, kClientUsage, "--loud"},
    // What the server would refuse is refused before it is sent.
    {"EmptyAccountId", {"account-id", "set", ""}, kClientUsage, "not an account id (1 to 128 printable characters"},
    {"AccountIdWithABlank", {"account-id", "set", "acc 1"}, kClientUsage, "not an account id"},
    {"AccountIdWithALineFeed", {"account-id", "set", "acc\n1"}, kClientUsage, "\"acc\\n1\""},
    {"AccountIdOneTooLong", {"account-id", "set", std::string(129, 'x')}, kClientUsage, "not an account id"},
    {"HugeAccountIdIsShownCut", {"account-id", "set", std::string(5000, '\x1b')}, kClientUsage, "(5000 bytes)"},
    {"NegativePages", {"record", "--pages", "-1"}, kClientUsage, "--pages"},
    {"NegativeCopies", {"record", "--copies", "-2"}, kClientUsage, "--copies"},
    {"NegativeBytes", {"record", "--bytes", "-3"}, kClientUsage, "--bytes"},
    {"EmptyKey", {"set", "a=1", "=x"}, kClientUsage, "a setting needs a key, got \"=x\""},
    // A value named by a file or by standard input that cannot be had sends nothing.
    {"ValueFromAMissingFile",
     {"set", "a=1", "b=@/nonexistent/file"},
     kClientUsage,
     "cannot open \"/nonexistent/file\""},
    {"ValueFromADirectory", {"set", "a=@/"}, kClientUsage, "could not read the value from \"/\""},
    {"AtWithoutAFileName", {"set", "a=@"}, kClientUsage, "@ needs a file name"},
    {"StandardInputTwice", {"set", "a=-", "b=-"}, kClientUsage, "standard input (-) can give only one value"},
    // A filter is one word of the monitor's request: a blank would make it two.
    {"MonitorFilterWithABlank", {"monitor", "--method", "a b"}, kClientUsage, "a --method has no blanks: \"a b\""},
    {"MonitorNegativePid", {"monitor", "--pid", "-1"}, kClientUsage, "--pid"},
};

struct RefusalTest : ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, EndsWithItsExitCodeAndSaysWhy) {
  RunningServer server;
  // Standard input is supplied so that StandardInputTwice fails because it is named twice, and not
  // because there is none.
  std::istringstream input("from standard input");
  Outcome outcome = Client(GetParam().args, nullptr, &input);
  EXPECT_EQ(GetParam().code, outcome.code) << outcome.err;
  EXPECT_TRUE(Contains(outcome.err, GetParam().inErr)) << outcome.err;
  EXPECT_EQ("", outcome.out);
  // These three reads cover the state the rows try to change: the behaviour, the account id and
  // the key "a". The expected texts are those of a server nobody has changed yet, as in the first
  // steps of kSession.
  EXPECT_EQ("ACCOUNTINGBEHAVIOR_UNKNOWN\n", Client({"behavior"}).out) << "nothing reached the server";
  EXPECT_EQ("\n", Client({"account-id"}).out);
  EXPECT_EQ("[]\n", Client({"get", "a"}).out);
  // Records cannot be read back through a command, so the log is searched for the call. This ends
  // the server and must therefore come after the reads above.
  EXPECT_FALSE(Contains(server.StopAndLog(), "setAccountingData")) << "no record sent";
  EXPECT_FALSE(Contains(outcome.err, "\x1b")) << "the refused text is shown escaped";
  // Several rows pass a line feed or an escape byte in the refused text, such as "acc\n1". Exactly
  // one line feed in the message means that it was escaped and that the sole real one closes the
  // line.
  EXPECT_EQ(1, std::count(outcome.err.begin(), outcome.err.end(), '\n')) << "one line: " << outcome.err;
}

// The label replaces the running number in the test's name, which then ends for example in
// /LevelTwo and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(ClientCommands, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.label; });

// No server is started here, so the test also shows that help, for the program and for a nested
// command, is answered without a connection.
TEST(ClientCommands, HelpGoesToOutWithEveryCommandAndTheExitCodes) {
  Outcome outcome = Client({"--help"});
  EXPECT_EQ(kClientOk, outcome.code);
  for (const char* part : {"account-id ",
                           "account-id set ID ",
                           "account-id load NAME ",
                           "account-id save NAME ",
                           "check-account ID ",
                           "account-name ID ",
                           "behavior ",
                           "behavior set NAME ",
                           "verification ",
                           "verification set LEVEL ",
                           "log-dir ",
                           "delete-logs ",
                           "record ",
                           "get KEY... ",
                           "set PAIR... ",
                           "possible-values KEY ",
                           "watch ",
                           "monitor ",
                           "stats ",
                           "ping ",
                           "--json",
                           "--version"}) {
    // The line feed and the two blanks tie each part to the start of an entry in the help's lists.
    // A mention of the same words within a description does not count.
    EXPECT_TRUE(Contains(outcome.out, std::string("\n  ") + part)) << part << "\n" << outcome.out;
  }
  EXPECT_TRUE(Contains(outcome.out, "\nExit codes: 0 done;"));
  EXPECT_TRUE(Contains(outcome.out, "; 9 watch, monitor: the server stopped (a clean stop, where 6 is a crash"));
  Outcome nested = Client({"account-id", "load", "--help"});
  EXPECT_EQ(kClientOk, nested.code);
  EXPECT_TRUE(Contains(nested.out, "getAccountidFile"));
}

TEST(ClientCommands, CommandHelpShowsNoNamesOfTheParsersChecks) {
  const std::vector<std::string> commands[] = {{"account-id", "set"}, {"verification", "set"}, {"set"}, {"get"},
                                               {"record"}, {"watch"}, {"monitor"}};
  // Each argument list is copied because --help is appended to it, while the table's elements are
  // const.
  for (std::vector<std::string> args : commands) {
    args.push_back("--help");
    Outcome outcome = Client(args);
    EXPECT_EQ(kClientOk, outcome.code) << args[0];
    for (const char* internal : {"TEXT:", "BOOLEAN", "NONNEGATIVE", ":ID", ":LEVEL", ":KEY=VALUE"}) {
      EXPECT_FALSE(Contains(outcome.out, internal)) << internal << "\n" << outcome.out;
    }
  }
  // The two blanks before LEVEL and the REQUIRED right after it show that nothing, neither a type
  // nor the name of a check, stands between the argument's name and its mark.
  EXPECT_TRUE(Contains(Client({"verification", "set", "--help"}).out, "  LEVEL REQUIRED "));
}

TEST(ClientCommands, VersionPrintsTheNameAndVersion) {
  // The first element spells out its type because a range-for over a braced list needs one to
  // deduce its element type from; the second is then converted to it. Written as two bare lists,
  // this would not compile.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"--json", "--version"}}) {
    Outcome outcome = Client(args);
    EXPECT_EQ(kClientOk, outcome.code);
    // regex_match has to match the whole output, so any extra line fails the test. The same
    // pattern serves both command lines: --json does not change the form of the version.
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex("accounti-client [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << outcome.out;
    EXPECT_EQ("", outcome.err);
  }
}

// A spelling a user may type and the behaviour it must select. The prefix can be left out and the
// case of the letters does not matter, with or without it.
struct BehaviorName {
  const char* written;
  AccountingBehavior meant;
};

const BehaviorName kBehaviorNames[] = {
    {"FIXED", ACCOUNTINGBEHAVIOR_FIXED},
    {"fixed", ACCOUNTINGBEHAVIOR_FIXED},
    {"Disabled", ACCOUNTINGBEHAVIOR_DISABLED},
    {"iNTERACTIVE", ACCOUNTINGBEHAVIOR_INTERACTIVE},
    {"unknown", ACCOUNTINGBEHAVIOR_UNKNOWN},
    {"ACCOUNTINGBEHAVIOR_FIXED", ACCOUNTINGBEHAVIOR_FIXED},
    {"accountingbehavior_disabled", ACCOUNTINGBEHAVIOR_DISABLED},
    {"AccountingBehavior_Interactive", ACCOUNTINGBEHAVIOR_INTERACTIVE},
};

TEST(ClientCommands, BehaviourSetTakesTheFullOrShortNameInAnyCase) {
  RunningServer server;
  for (const BehaviorName& name : kBehaviorNames) {
    Outcome set = Client({"behavior", "set", name.written});
    EXPECT_EQ(kClientOk, set.code) << name.written << ": " << set.err;
    // Whatever spelling was typed, the reading command prints the full name: "iNTERACTIVE" comes
    // back as ACCOUNTINGBEHAVIOR_INTERACTIVE. All rows share one server, each overwriting the
    // behaviour the row before it set.
    EXPECT_EQ(ToString(name.meant) + "\n", Client({"behavior"}).out) << name.written;
  }
}

// A way of writing a value on the command line and the bytes the server must end up with. In
// `written`, "@FILE" is a placeholder: the test puts `stored` into a file and replaces the
// placeholder with "@" and that file's path.
struct ValueSource {
  const char* label;
  std::string written;  // after "key="
  std::string input;    // standard input
  std::string stored;
};

// A value from a file (the file holds its text), from standard input, and the escapes of the
// texts that would name either.
const std::string kMegabyte = [] {
  std::string text;
  // 7 and 256 have no common factor, so the bytes run through all 256 values before they repeat:
  // 0, 7, 14 and so on, with i = 37 giving 259 % 256 = 3. Zero bytes, line feeds and bytes that
  // are not UTF-8 are thus all included. The loop stops at exactly 1048576 bytes.
  for (std::size_t i = 0; text.size() < (std::size_t{1} << 20); ++i) text += static_cast<char>(i * 7 % 256);
  return text;
}();
// This table copies kMegabyte, so it must stay below it: objects of one source file are
// initialised from top to bottom. The last rows mark the limits of the special forms: "@" counts
// only at the start, "@@" stands for one "@", "@-" for a dash, and "-" names standard input only
// when it is the whole value.
const ValueSource kValueSources[] = {
    {"File", "@FILE", "", "from a\nfile\x1b\xff"},
    {"MegabyteFromAFile", "@FILE", "", kMegabyte},
    {"StandardInput", "-", "from\ninput\n", "from\ninput\n"},
    {"MegabyteFromStandardInput", "-", kMegabyte, kMegabyte},
    {"EmptyStandardInput", "-", "", ""},
    {"DoubleAtIsOneAt", "@@home", "", "@home"},
    {"AtDashIsADash", "@-", "", "-"},
    {"AtInsideIsText", "a@b", "", "a@b"},
    {"DashInsideIsText", "--", "", "--"},
};

struct ValueSourceTest : ::testing::TestWithParam<ValueSource> {};

TEST_P(ValueSourceTest, IsStoredWholeAndReadBackWhole) {
  const ValueSource& c = GetParam();
  RunningServer server;
  std::string written = c.written;
  if (written == "@FILE") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the client opens the file. Binary mode keeps the bytes as they are.
    std::ofstream(server.temp / "value", std::ios::binary) << c.stored;
    // The slash binds tighter than the plus, so the path is put together first and the "@" is set
    // before it.
    written = "@" + server.temp / "value";
  }
  // Every row gets a stream, even if an empty one. For EmptyStandardInput that means a value of no
  // bytes and not a refusal.
  std::istringstream input(c.input);
  Outcome set = Client({"set", "key=" + written}, nullptr, &input);
  ASSERT_EQ(kClientOk, set.code) << set.err;
  // The value is read from the server object and not with the client's get command, whose text
  // form escapes bytes and so could not be compared with the original.
  auto items = server.instance->Server()->getSettingsServer("main")->getSetting({"key"});
  ASSERT_EQ(1u, items.size());
  // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both values, which
  // may be a megabyte of raw bytes each.
  EXPECT_TRUE(items[0].getValue() == c.stored) << "a value of " << items[0].getValue().size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(ClientCommands, ValueSourceTest, ::testing::ValuesIn(kValueSources),
                         [](const ::testing::TestParamInfo<ValueSource>& info) { return info.param.label; });

TEST(ClientCommands, StandardInputIsRefusedWhereThereIsNone) {
  RunningServer server;
  // No stream is passed, so "-" names something that does not exist. The command must be refused
  // as a usage error instead of storing an empty value.
  Outcome outcome = Client({"set", "key=-"});
  EXPECT_EQ(kClientUsage, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "no standard input")) << outcome.err;
}

// Values no line of the client may show as they are: each must stay inside its record's line
// and reach no terminal as a control sequence.
struct HostileValue {
  const char* label;
  std::string value;
  // Control characters and bytes beyond ASCII appear as escapes, and a backslash is doubled. The
  // doubling keeps two cases apart: a real line feed is shown as \n, the two characters backslash
  // and n as \\n.
  std::string shown;   // in the text form
  // JSON keeps valid UTF-8 as it was. A byte that is not part of valid UTF-8 becomes the
  // replacement character U+FFFD, so the two bytes ff fe give two of them.
  std::string inJson;  // the JSON string's text, decoded
};

// Some literals are split in two because a hex escape in C++ takes in every hex digit that
// follows. Written in one piece, "\x9b2J" would be read as \x9b2 and a J; the same goes for the
// "e" after \x9f.
const HostileValue kHostileValues[] = {
    {"LineFeed", "a\nfake line", "a\\nfake line", "a\nfake line"},
    {"CarriageReturn", "a\rb", "a\\rb", "a\rb"},
    {"EscapeSequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\x1b[31mred\x1b[0m"},
    {"Delete", "x\x7fy", "x\\x7fy", "x\x7fy"},
    {"C1InUtf8",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J",
     "\xc2\x9b"
     "2J"},
    {"C1Byte",
     "\x9b"
     "2J",
     "\\x9b2J",
     "\xef\xbf\xbd"
     "2J"},
    {"NotUtf8", "\xff\xfe", "\\xff\\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"TruncatedUtf8", "ok\xc3", "ok\\xc3", "ok\xef\xbf\xbd"},
    {"Utf8",
     "Gr\xc3\xbc\xc3\x9f"
     "e",
     "Gr\\xc3\\xbc\\xc3\\x9f"
     "e",
     "Gr\xc3\xbc\xc3\x9f"
     "e"},
    {"Backslash", "a\\nb", "a\\\\nb", "a\\nb"},
    {"QuoteAndBrace", "\"}{", "\"}{", "\"}{"},
};

bool PrintableAscii(const std::string& text) {
  for (char c : text) {
    // This works whether char is signed or not. The byte c3 is -61 as a signed char and fails the
    // lower bound, or 195 as an unsigned one and fails the upper. The line feed is let through
    // because it ends each line of output.
    if ((c < 0x20 || c > 0x7e) && c != '\n') return false;
  }
  return true;
}

struct HostileValueTest : ::testing::TestWithParam<HostileValue> {};

TEST_P(HostileValueTest, IsEscapedInTextAndJsonAndInWatch) {
  const HostileValue& c = GetParam();
  RunningServer server;
  SettingItem stored;
  stored.setKey("k");
  stored.setValue(c.value);
  // One client at a time in this process (RunClient's contract): the changes come from the
  // server's own side while a watcher runs. The timeout only bounds a lost notification.
  auto watchWhileSetting = [&](std::vector<std::string> args) {
    // Written by the watcher thread and read after the join, so it needs no lock. The captures by
    // reference hold for the same reason: the thread ends before this function returns.
    Outcome outcome;
    std::thread watcher([&] { outcome = Client(std::move(args)); });
    // The value may be set only once the watcher's session is in the hub. Set earlier, the
    // notification would pass it by and the watch would run into its 60 second timeout.
    EXPECT_TRUE(Eventually([&] { return server.instance->Context().hub->Count() == 1; }));
    server.instance->Server()->getSettingsServer("main")->setSetting({stored});
    watcher.join();
    return outcome;
  };
  Outcome watchText = watchWhileSetting({"watch", "--count", "1", "--timeout", "60"});
  // The first run has already stored this very value, so this one also relies on the server
  // sending a notification when a setting is written again unchanged.
  Outcome watchJson = watchWhileSetting({"--json", "watch", "--count", "1", "--timeout", "60"});

  // Text: one line each.
  const std::string item = "SettingItem; key=k; value=" + c.shown;
  EXPECT_EQ("[" + item + "]\n", Client({"get", "k"}).out);
  EXPECT_EQ("notifyText [" + item + "]\n", watchText.out);
  // JSON: the value as it was, where it is UTF-8.
  Outcome got = Client({"--json", "get", "k"});
  // The JSON is compared after parsing, so spacing and the order of keys do not matter. The extra
  // pair of braces makes "settings" an array with one object in it.
  EXPECT_EQ(nlohmann::json({{"settings", {{{"key", "k"}, {"value", c.inJson}}}}}), nlohmann::json::parse(got.out))
      << got.out;
  // Here the text inside the JSON string carries the value without the escapes of the text form.
  // JSON's own escaping is what protects the line, so escaping twice would make this comparison
  // fail.
  EXPECT_EQ(nlohmann::json({{"notification", "notifyText"}, {"text", "[SettingItem; key=k; value=" + c.inJson + "]"}}),
            nlohmann::json::parse(watchJson.out))
      << watchJson.out;
  for (const Outcome* outcome : {&got, &watchText, &watchJson}) {
    // This looks at the raw output, before any JSON parsing. The JSON form must therefore write
    // characters beyond ASCII as escapes too, although the decoded value contains them.
    EXPECT_TRUE(PrintableAscii(outcome->out)) << outcome->out;
    EXPECT_EQ(1, std::count(outcome->out.begin(), outcome->out.end(), '\n')) << outcome->out;
  }
}

INSTANTIATE_TEST_SUITE_P(ClientOutput, HostileValueTest, ::testing::ValuesIn(kHostileValues),
                         [](const ::testing::TestParamInfo<HostileValue>& info) { return info.param.label; });

// The monitor and stats commands look for the server's monitor socket in the runtime folder, even
// with the runtime kept in process: each test gives the client an empty folder of its own, so a
// server serving in this machine's default folder is never reached.
class ClientWithoutServer : public ::testing::Test {
 protected:
  ClientWithoutServer() {
    const char* before = std::getenv("IPC2_RUNTIME_DIR");
    // The text is copied because the pointer from getenv need not stay valid once setenv changes
    // the same variable.
    if (before != nullptr) before_ = before;
    ::setenv("IPC2_RUNTIME_DIR", runtime_.Path().c_str(), 1);
  }
  ~ClientWithoutServer() override {
    // An unset variable and an empty one are different states, which is why the old value is an
    // optional: if there was none, the variable is removed and not left empty. This runs before
    // runtime_ is destroyed, so the variable stops naming that folder first.
    if (before_) {
      ::setenv("IPC2_RUNTIME_DIR", before_->c_str(), 1);
    } else {
      ::unsetenv("IPC2_RUNTIME_DIR");
    }
  }

 private:
  examples_testing::TempDirectory runtime_;
  std::optional<std::string> before_;
};

TEST_F(ClientWithoutServer, SaysThatNoServerRunsAndWhereItLooked) {
  Outcome outcome = Client({"behavior"});
  EXPECT_EQ(kClientNoServer, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "no server running")) << outcome.err;
  EXPECT_TRUE(Contains(outcome.err, "ACCOUNTI")) << "the registration name it looked for: " << outcome.err;
  EXPECT_EQ("", outcome.out);
  // There is still no server here, yet the exit code is the one for an unknown behaviour. The name
  // is therefore checked before the client tries to connect.
  EXPECT_EQ(kClientUnknownBehavior, Client({"behavior", "set", "NOPE"}).code) << "a typing error needs no server";
}

TEST_F(ClientWithoutServer, LooksInTheRuntimeDirOfItsOption) {
  // Sockets on, with a runtime folder of the test's own in IPC2_RUNTIME_DIR, which the option
  // takes precedence over.
  transport_test::TransportEnvironment environment;
  // The option's folder differs from the one in IPC2_RUNTIME_DIR, so the path in the message tells
  // which of the two was used.
  const std::string elsewhere = environment.Base() + "/elsewhere";
  Outcome outcome = Client({"--runtime-dir", elsewhere, "ping"});
  EXPECT_EQ(kClientNoServer, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "(looked for its socket at " + elsewhere + "/ACCOUNTI)")) << outcome.err;
  // An empty folder name is a usage error. It does not fall back to the folder from the
  // environment.
  Outcome empty = Client({"--runtime-dir", "", "ping"});
  EXPECT_EQ(kClientUsage, empty.code);
  EXPECT_TRUE(Contains(empty.err, "a runtime folder needs a name")) << empty.err;
}

TEST_F(ClientWithoutServer, MonitorAndStatsSayThatNoMonitorCanBeReached) {
  for (const char* command : {"monitor", "stats"}) {
    Outcome outcome = Client({command});
    EXPECT_EQ(kClientNoServer, outcome.code) << command;
    EXPECT_TRUE(Contains(outcome.err, "ACCOUNTI")) << command << ": " << outcome.err;
    EXPECT_EQ("", outcome.out) << command;
  }
}

// Without --verbose the client keeps the module's reports to itself; a setting it could not read
// once went unmentioned that way.
TEST_F(ClientWithoutServer, AnUnreadableSettingIsOneWarningLineWithoutVerbose) {
  setenv("IPC2_CALL_TIMEOUT_MS", "abc", 1);
  Outcome outcome = Client({"ping"});
  // The variable is removed as soon as the client has returned and before the checks, so later
  // tests in this process do not meet the bad value.
  unsetenv("IPC2_CALL_TIMEOUT_MS");
  const std::string warning =
      "IPC2 warning: IPC2_CALL_TIMEOUT_MS=abc is not a number from 1 to 2147483647; the default is used\n";
  EXPECT_EQ(kClientNoServer, outcome.code);
  // Position 0 means that the warning opens the error output; the message about the missing server
  // comes after it. The next check searches from the end of the warning, so it would find a second
  // mention of the variable.
  EXPECT_EQ(0u, outcome.err.find(warning)) << outcome.err;
  EXPECT_EQ(std::string::npos, outcome.err.find("IPC2_CALL_TIMEOUT_MS", warning.size())) << "one line: " << outcome.err;
}

TEST_F(ClientWithoutServer, VerboseAlsoShowsTheModulesReport) {
  Outcome outcome = Client({"--verbose", "ping"});
  EXPECT_EQ(kClientNoServer, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "zam::iface::accounti::IAccountServiceConnector::Connect")) << outcome.err;
}

// A server that answers registerClient with nothing, and takes every client session only to
// close its connection: the two failures a client must tell from a missing server.
class RefusingServer : public testing_support::FakeAccountService {
 public:
  // An empty session in place of an error: the call itself succeeds, and the client has to take
  // the null as a refusal.
  std::shared_ptr<IServerSession> registerClient(const std::string&) override { return nullptr; }
  void addClientSession(std::shared_ptr<IClientSession> session) override {
    // The connection is closed while the client still waits for the answer to addClientSession, so
    // the client sees the loss within a call. With closeAtOnce off, the session is merely stored
    // and a test can close it later, during the watch.
    if (closeAtOnce) Close(session);
    std::lock_guard<std::mutex> guard(lock);
    clients.push_back(session);
  }
  static void Register(std::shared_ptr<RefusingServer> server) { RegisterServer(std::move(server)); }
  static void Close(const std::shared_ptr<IClientSession>& session) {
    // On the server's side a client's session is a proxy, and the proxy knows the connection it
    // came over. The session must really have come over a connection: for a local object the cast
    // gives null.
    std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(session)->GetConnectionHandler()->Close();
  }
  // Read on the thread that serves addClientSession and not guarded by the lock, so a test has to
  // change it before it starts the client.
  bool closeAtOnce = true;
};

struct MisbehavingServerFixture : ::testing::Test {
  MisbehavingServerFixture() : server(std::make_shared<RefusingServer>()) { RefusingServer::Register(server); }
  ~MisbehavingServerFixture() override {
    // The kept sessions are dropped before the server is unregistered. The fixture holds its own
    // pointer to the server, so the object is still there for this call and for the tests that
    // look at Clients().
    server->ForgetClients();
    RefusingServer::Unregister();
  }

  std::shared_ptr<RefusingServer> server;
};

TEST_F(MisbehavingServerFixture, AnEmptyRegistrationIsARefusal) {
  Outcome outcome = Client({"--name", "eve", "ping"});
  EXPECT_EQ(kClientRefused, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "the server refused to register the client \"eve\"")) << outcome.err;
}

// Input and result of ServiceConnection::ConnectFailure, which is called directly, so outcomes
// such as a refused user or a failed thread can be tested without bringing them about.
struct ConnectCase {
  const char* label;
  bool reached;
  zam::proglibs::ipc2::ConnectFailure why;
  std::vector<std::string> reports;
  int code;  // kClientOk: no failure
  std::string message;
};

using Kind = zam::proglibs::ipc2::ConnectFailure::Kind;

// What connecting can end in: the runtime's reason when it made no connection, the module's
// version report when it did.
const ConnectCase kConnectCases[] = {
    {"ReachedQuietly", true, {}, {}, kClientOk, ""},
    {"NothingRegistered",
     false,
     {Kind::NoServer, "No server listens at /run/x/ACCOUNTI"},
     {"No connection to the server registered as ACCOUNTI"},
     kClientNoServer,
     "no server running: No connection to the server registered as ACCOUNTI"},
    {"RuntimeSaidNo",
     false,
     {Kind::Refused, "The server ACCOUNTI refused the connection: user 1001 is not allowed"},
     {"No connection to the server registered as ACCOUNTI"},
     kClientRefused,
     "the connection was refused: The server ACCOUNTI refused the connection: user 1001 is not allowed"},
    {"ServerStopped",
     false,
     {Kind::NoAnswer, "The server ACCOUNTI did not answer within 300 ms"},
     {"The server ACCOUNTI did not answer within 300 ms"},
     kClientServerError,
     "the server did not answer: The server ACCOUNTI did not answer within 300 ms"},
    {"NoThreadHere",
     false,
     {Kind::LocalFailure, "No thread could be started for the connection to the server ACCOUNTI"},
     {},
     kClientLocalFailure,
     "this client could not connect: No thread could be started for the connection to the server ACCOUNTI"},
    {"HandshakeUnanswered",
     false,
     {},
     {},
     kClientServerError,
     "the server did not answer the handshake: it broke off the connection or took too long"},
    {"OtherVersion",
     true,
     {},
     {"Server version differs from client version (2.0.0 != 1.0.0)"},
     kClientRefused,
     "the server speaks another version: Server version differs from client version (2.0.0 != 1.0.0)"},
};

struct ConnectCaseTest : ::testing::TestWithParam<ConnectCase> {};

// When the server was reached, a report means another version and no report means success. When it
// was not, the kind of reason picks the code, and an empty reason stands for an unanswered
// handshake. The message quotes the reason's text, except for NoServer, which quotes the module's
// report.
TEST_P(ConnectCaseTest, TheRuntimesReasonDecidesTheExitCode) {
  const ConnectCase& c = GetParam();
  std::optional<ClientError> failure = ServiceConnection::ConnectFailure(c.reached, c.why, c.reports);
  ASSERT_EQ(c.code != kClientOk, failure.has_value());
  // A row with kClientOk expects no error object, and the checks below would read an empty
  // optional.
  if (!failure) return;
  EXPECT_EQ(c.code, failure->Code());
  EXPECT_EQ(c.message, failure->what());
}

INSTANTIATE_TEST_SUITE_P(ClientConnect, ConnectCaseTest, ::testing::ValuesIn(kConnectCases),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.label; });

TEST_F(MisbehavingServerFixture, AConnectionLostDuringACallIsItsOwnExitCode) {
  // closeAtOnce keeps its default here, so the connection goes while the client is still adding
  // its session. The message must name that call, unlike the next test, where the loss comes after
  // the call has returned.
  Outcome outcome = Client({"watch"});
  EXPECT_EQ(kClientConnectionLost, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "the connection to the server was lost during addClientSession")) << outcome.err;
}

TEST_F(MisbehavingServerFixture, AConnectionLostWhileWatchingEndsTheWatch) {
  server->closeAtOnce = false;
  Outcome outcome;
  std::thread watcher([&] { outcome = Client({"watch"}); });
  // The session must have arrived before it is closed: until then Clients() is empty and there is
  // no first element to use.
  ASSERT_TRUE(Eventually([&] { return server->Clients().size() == 1; }));
  RefusingServer::Close(server->Clients()[0]);
  watcher.join();
  EXPECT_EQ(kClientConnectionLost, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "lost while watching")) << outcome.err;
}

TEST(ClientCommands, AServerThatCannotServeIsAServerError) {
  RunningServer server;
  // The server keeps running and answering while its store is closed. The client connects normally
  // and the call itself fails, which must give the server error code and pass on the server's own
  // reason.
  server.instance->Context().store->Close();
  Outcome outcome = Client({"behavior"});
  EXPECT_EQ(kClientServerError, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "the server could not serve getAccountingBehavior")) << outcome.err;
  EXPECT_TRUE(Contains(outcome.err, "the store is closed")) << outcome.err;
}

TEST(ClientWatch, PrintsEachNotificationAsItComes) {
  RunningServer server;
  Outcome outcome;
  // The count matches the four changes made below, and there is no timeout, so the watch ends on
  // the fourth notification. Adding or removing a change means adjusting the count and the
  // expected text with it.
  std::thread watcher([&] { outcome = Client({"watch", "--count", "4"}); });
  ASSERT_TRUE(Eventually([&] { return server.instance->Context().hub->Count() == 1; }));

  auto root = server.instance->Server();
  // The changes are made on the server object within the process, because RunClient allows one
  // client at a time and the watcher is that client.
  auto session = root->registerClient("changer");
  session->setAccountingBehavior(ACCOUNTINGBEHAVIOR_DISABLED);
  session->setVerificationLevel(true);
  SettingItem item;
  item.setKey("k");
  // The comma and the blank also separate items in the printed list. They are expected unescaped,
  // so the text form is meant for reading and cannot be split reliably at commas.
  item.setValue("v, w");
  root->getSettingsServer("main")->setSetting({item});
  // The first group is the user, host, application and pid, the second the account, document,
  // pages, copies and bytes. The numbers all differ, so swapped fields would show in the expected
  // line.
  session->setAccountingData({"alice", "pc1", "editor", 42}, {"acc-1", "my doc", 1, 2, 300});
  watcher.join();

  EXPECT_EQ(kClientOk, outcome.code) << outcome.err;
  EXPECT_EQ(
      "notifyAccountingBehavior ACCOUNTINGBEHAVIOR_DISABLED\n"
      "notifyFlag 1\n"
      "notifyText [SettingItem; key=k; value=v, w]\n"
      "notifyAccountingData user=\"alice\" host=\"pc1\" application=\"editor\" pid=42 account=\"acc-1\" "
      "document=\"my doc\" pages=1 copies=2 bytes=300\n",
      outcome.out);
  // The opening remark goes to the error output, which leaves standard output with nothing but
  // notifications, as the exact comparison above requires.
  EXPECT_TRUE(Contains(outcome.err, "watching for notifications"));
  EXPECT_TRUE(Eventually([&] { return server.instance->Context().hub->Count() == 0; }))
      << "the watcher took its session back";
}

TEST(ClientWatch, EndsAtItsTimeoutOrWhenStopped) {
  RunningServer server;
  // The timeout is in seconds and may be a fraction. Running out of time is a normal end with
  // kClientOk, even if no notification came.
  Outcome timed = Client({"watch", "--timeout", "0.05"});
  EXPECT_EQ(kClientOk, timed.code) << timed.err;
  EXPECT_EQ("", timed.out);

  accounti_examples::ShutdownSignal stop;
  Outcome stopped;
  std::thread watcher([&] { stopped = Client({"watch"}, &stop); });
  // Waiting for the session makes sure that the stop request meets a watch already under way and
  // not a client that is still connecting.
  ASSERT_TRUE(Eventually([&] { return server.instance->Context().hub->Count() == 1; }));
  stop.Request();
  watcher.join();
  EXPECT_EQ(kClientOk, stopped.code) << stopped.err;
  // A stopped watch must also take its session out of the hub, or the server would go on notifying
  // a client that has ended.
  EXPECT_EQ(0u, server.instance->Context().hub->Count());
}

}  // namespace
