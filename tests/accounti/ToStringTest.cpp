#include <accounti/ToString.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <accounti/PossibleValues.h>
#include <accounti/SettingItem.h>
#include <accounti/SettingKeys.h>
#include <accounti/SettingValues.h>
#include <gtest/gtest.h>

#include "ReportCapture.h"
#include "Values.h"

using namespace zam::iface::accounti;
using values_test::Item;
using values_test::Possible;
using testing_support::ReportCapture;

namespace {

std::string PointerText(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

struct TextRow {
  const char* name;
  std::function<std::string()> text;
  std::string expected;
};

template <class T>
std::function<std::string()> Text(T value) {
  return [value] { return ToString(value); };
}

TEST(ToString, WritesEveryCarriedTypeAsAStreamDoes) {
  static int target = 0;
  // Never dereferenced: only the address is written.
  std::shared_ptr<IServerSession> session(std::shared_ptr<void>(), reinterpret_cast<IServerSession*>(&target));
  const TextRow rows[] = {
      {"byte 48 is one character", Text<unsigned char>(48), "0"},
      {"byte 65", Text<unsigned char>(65), "A"},
      {"byte 0 is one zero byte", Text<unsigned char>(0), std::string(1, '\0')},
      {"int -5", Text(-5), "-5"},
      {"int min", Text(INT_MIN), "-2147483648"},
      {"long long min", Text(LLONG_MIN), "-9223372036854775808"},
      {"double 0.1", Text(0.1), "0.1"},
      {"double 1234567.0", Text(1234567.0), "1.23457e+06"},
      {"double 1e20", Text(1e20), "1e+20"},
      {"double 1.5", Text(1.5), "1.5"},
      {"double 2.0", Text(2.0), "2"},
      {"double 123456.0 stays fixed", Text(123456.0), "123456"},
      {"double 123456789.0", Text(123456789.0), "1.23457e+08"},
      {"double 0.0001 stays fixed", Text(0.0001), "0.0001"},
      {"double 0.00001", Text(0.00001), "1e-05"},
      {"bool true", Text(true), "1"},
      {"bool false", Text(false), "0"},
      {"text unchanged", Text(std::string("a, [b]\n")), "a, [b]\n"},
      {"text with zero byte", Text(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {"empty account service", Text(std::shared_ptr<IAccountService>()), PointerText(nullptr)},
      {"empty client session", Text(std::shared_ptr<IClientSession>()), PointerText(nullptr)},
      {"empty settings", Text(std::shared_ptr<ISettings>()), PointerText(nullptr)},
      {"server session address", Text(session), PointerText(&target)},
      {"Result member", Text(RESULT_READ_ERROR), "RESULT_READ_ERROR"},
      {"item a=b", Text(Item("a", "b")), "SettingItem; key=a; value=b"},
      {"default item", Text(SettingItem()), "SettingItem; key=; value="},
      {"semicolon in a key", Text(Item("x;y", "v")), "SettingItem; key=x;y; value=v"},
      {"possible values", Text(Possible({"k"}, {{"v", "w"}, {}})),
       "PossibleValues; sub_keys=[k]; values=[[v, w], []]"},
      {"default possible values", Text(PossibleValues()), "PossibleValues; sub_keys=[]; values=[]"},
      {"keys k1, k2", Text(SettingKeys{"k1", "k2"}), "[k1, k2]"},
      {"no keys", Text(SettingKeys{}), "[]"},
      {"one empty key", Text(SettingKeys{""}), "[]"},
      {"two empty keys", Text(SettingKeys{"", ""}), "[, ]"},
      {"values unquoted", Text(SettingValues{"a, b", "]"}), "[a, b, ]]"},
      {"no items", Text(std::vector<SettingItem>{}), "[]"},
      {"items", Text(std::vector<SettingItem>{Item("a", "b"), Item("c", "d")}),
       "[SettingItem; key=a; value=b, SettingItem; key=c; value=d]"},
      {"no lists", Text(std::vector<SettingValues>{}), "[]"},
      {"one empty list", Text(std::vector<SettingValues>{SettingValues{}}), "[[]]"},
      {"nested lists", Text(std::vector<SettingValues>{{"v", "w"}, {}}), "[[v, w], []]"},
  };
  for (const TextRow& row : rows) EXPECT_EQ(row.expected, row.text()) << row.name;
}

TEST(ToString, MembersGiveTheTextOfToString) {
  EXPECT_EQ("SettingItem; key=a; value=b", Item("a", "b").toString());
  EXPECT_EQ("PossibleValues; sub_keys=[k]; values=[[v, w], []]", Possible({"k"}, {{"v", "w"}, {}}).toString());
}

TEST(ToString, InsertersAppendToWhatTheStreamHolds) {
  std::ostringstream out;
  out << "before: " << Item("a", "b") << " | " << PossibleValues() << " | " << SettingValues{"v"};
  EXPECT_EQ("before: SettingItem; key=a; value=b | PossibleValues; sub_keys=[]; values=[] | [v]", out.str());
}

TEST(EnumText, NamesMembersAndFallsBackForOtherValues) {
  const TextRow rows[] = {
      {"RESULT_NO_ERROR", Text(RESULT_NO_ERROR), "RESULT_NO_ERROR"},
      {"RESULT_SYNTAX_ERROR", Text(RESULT_SYNTAX_ERROR), "RESULT_SYNTAX_ERROR"},
      {"RESULT_READ_ERROR", Text(RESULT_READ_ERROR), "RESULT_READ_ERROR"},
      {"RESULT_WRITE_ERROR", Text(RESULT_WRITE_ERROR), "RESULT_WRITE_ERROR"},
      {"Result 4", Text(static_cast<Result>(4)), "unknown Result"},
      {"Result -1", Text(static_cast<Result>(-1)), "unknown Result"},
      {"Result int min", Text(static_cast<Result>(INT_MIN)), "unknown Result"},
      {"DELETERESULT_NO_ERROR", Text(DELETERESULT_NO_ERROR), "DELETERESULT_NO_ERROR"},
      {"DELETERESULT_DELETE_ERROR", Text(DELETERESULT_DELETE_ERROR), "DELETERESULT_DELETE_ERROR"},
      {"DeleteResult 2", Text(static_cast<DeleteResult>(2)), "unknown DeleteResult"},
      {"ACCOUNTINGBEHAVIOR_UNKNOWN is a member", Text(ACCOUNTINGBEHAVIOR_UNKNOWN), "ACCOUNTINGBEHAVIOR_UNKNOWN"},
      {"ACCOUNTINGBEHAVIOR_DISABLED", Text(ACCOUNTINGBEHAVIOR_DISABLED), "ACCOUNTINGBEHAVIOR_DISABLED"},
      {"ACCOUNTINGBEHAVIOR_INTERACTIVE", Text(ACCOUNTINGBEHAVIOR_INTERACTIVE), "ACCOUNTINGBEHAVIOR_INTERACTIVE"},
      {"ACCOUNTINGBEHAVIOR_FIXED", Text(ACCOUNTINGBEHAVIOR_FIXED), "ACCOUNTINGBEHAVIOR_FIXED"},
      {"AccountingBehavior 4", Text(static_cast<AccountingBehavior>(4)), "unknown AccountingBehavior"},
  };
  ReportCapture reports;
  for (const TextRow& row : rows) EXPECT_EQ(row.expected, row.text()) << row.name;
  EXPECT_TRUE(reports.Reports().empty()) << "a value without a member is no fault";
}

TEST(EnumText, WidthAndFillApplyAsToAnyString) {
  std::ostringstream out;
  out << std::setw(17) << std::setfill('.') << RESULT_NO_ERROR << '|' << std::left << std::setw(22)
      << static_cast<DeleteResult>(9) << '|';
  EXPECT_EQ("..RESULT_NO_ERROR|unknown DeleteResult..|", out.str());
}

TEST(FromString, EveryNameGivesItsMember) {
  ReportCapture reports;
  for (Result value : {RESULT_NO_ERROR, RESULT_SYNTAX_ERROR, RESULT_READ_ERROR, RESULT_WRITE_ERROR}) {
    EXPECT_EQ(value, FromString<Result>(ToString(value)));
  }
  for (DeleteResult value : {DELETERESULT_NO_ERROR, DELETERESULT_DELETE_ERROR}) {
    EXPECT_EQ(value, FromString<DeleteResult>(ToString(value)));
  }
  for (AccountingBehavior value : {ACCOUNTINGBEHAVIOR_UNKNOWN, ACCOUNTINGBEHAVIOR_DISABLED,
                                   ACCOUNTINGBEHAVIOR_INTERACTIVE, ACCOUNTINGBEHAVIOR_FIXED}) {
    EXPECT_EQ(value, FromString<AccountingBehavior>(ToString(value)));
  }
  EXPECT_EQ(DELETERESULT_DELETE_ERROR, FromString<DeleteResult>("DELETERESULT_DELETE_ERROR"));
  EXPECT_TRUE(reports.Reports().empty());
}

// Exactly one fatal report with the module's fixed fields and the given message.
void ExpectOneNotANameReport(const ReportCapture& reports, const std::string& message) {
  const std::vector<kiv::Report> all = reports.Reports();
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(kiv::ReportKind::Fatal, all[0].kind);
  EXPECT_EQ(1, all[0].severity);
  EXPECT_EQ(11504, all[0].message_id);
  EXPECT_EQ(message, all[0].message);
  EXPECT_EQ("src\\accounti_toString.cpp", all[0].path);
  EXPECT_GT(all[0].line, 0);
  EXPECT_EQ("zam::iface::accounti::FromString", all[0].function);
  EXPECT_EQ("ACCOUNTI", all[0].module);
}

struct NotANameRow {
  const char* name;
  std::function<int()> parse;
  std::string message;
};

template <class E>
std::function<int()> Parse(std::string text) {
  return [text] { return static_cast<int>(FromString<E>(text)); };
}

TEST(FromString, TextThatIsNoNameIsReportedAndGivesTheMemberWithValueZero) {
  const NotANameRow rows[] = {
      {"lower case", Parse<Result>("result_no_error"), "Value is not a Result: result_no_error"},
      {"leading blank", Parse<Result>(" RESULT_NO_ERROR"), "Value is not a Result:  RESULT_NO_ERROR"},
      {"trailing blank", Parse<Result>("RESULT_NO_ERROR "), "Value is not a Result: RESULT_NO_ERROR "},
      {"one more letter", Parse<Result>("RESULT_NO_ERRORS"), "Value is not a Result: RESULT_NO_ERRORS"},
      {"last letter missing", Parse<Result>("RESULT_NO_ERRO"), "Value is not a Result: RESULT_NO_ERRO"},
      {"a number", Parse<Result>("0"), "Value is not a Result: 0"},
      {"empty", Parse<Result>(""), "Value is not a Result: "},
      {"zero byte after a name", Parse<Result>(std::string("RESULT_READ_ERROR\0", 18)),
       "Value is not a Result: RESULT_READ_ERROR"},
      {"another enumeration's name", Parse<Result>("DELETERESULT_DELETE_ERROR"),
       "Value is not a Result: DELETERESULT_DELETE_ERROR"},
      {"format directives stay text", Parse<Result>("%s%n%x"), "Value is not a Result: %s%n%x"},
      {"DeleteResult", Parse<DeleteResult>("x"), "Value is not a DeleteResult: x"},
      {"AccountingBehavior", Parse<AccountingBehavior>("FIXED"), "Value is not a AccountingBehavior: FIXED"},
  };
  for (const NotANameRow& row : rows) {
    SCOPED_TRACE(row.name);
    ReportCapture reports;
    EXPECT_EQ(0, row.parse());
    ExpectOneNotANameReport(reports, row.message);
  }
}

TEST(EnumExtraction, ReadsTheWholeContentAndExtractsNothing) {
  ReportCapture reports;
  std::istringstream in("ACCOUNTINGBEHAVIOR_FIXED");
  char head[6] = {};
  in.read(head, 5);
  AccountingBehavior value = ACCOUNTINGBEHAVIOR_DISABLED;
  in >> value;
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_FIXED, value) << "characters already extracted still count";
  EXPECT_EQ(5, in.tellg());
  EXPECT_TRUE(in.good());

  value = ACCOUNTINGBEHAVIOR_DISABLED;
  in >> value;
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_FIXED, value) << "a second extraction sees the same content";
  EXPECT_EQ(5, in.tellg());

  std::istringstream results("RESULT_WRITE_ERROR");
  Result result = RESULT_NO_ERROR;
  results >> result;
  EXPECT_EQ(RESULT_WRITE_ERROR, result);
  std::istringstream deletes("DELETERESULT_DELETE_ERROR");
  DeleteResult deleteResult = DELETERESULT_NO_ERROR;
  deletes >> deleteResult;
  EXPECT_EQ(DELETERESULT_DELETE_ERROR, deleteResult);
  EXPECT_TRUE(reports.Reports().empty());
}

TEST(EnumExtraction, LeavesTheStateFlagsAsTheyWere) {
  std::istringstream in("RESULT_READ_ERROR");
  std::string word;
  in >> word;
  ASSERT_TRUE(in.eof());
  Result value = RESULT_NO_ERROR;
  in >> value;
  EXPECT_EQ(RESULT_READ_ERROR, value) << "a stream at its end still holds its content";
  EXPECT_EQ(std::ios::eofbit, in.rdstate());
}

TEST(EnumExtraction, TrailingLineFeedIsNoNameAndTheFlagsStayClear) {
  ReportCapture reports;
  std::istringstream in("ACCOUNTINGBEHAVIOR_FIXED\n");
  AccountingBehavior value = ACCOUNTINGBEHAVIOR_FIXED;
  in >> value;
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_UNKNOWN, value);
  EXPECT_EQ(std::ios::goodbit, in.rdstate());
  EXPECT_EQ(0, in.tellg());
  ExpectOneNotANameReport(reports, "Value is not a AccountingBehavior: ACCOUNTINGBEHAVIOR_FIXED\n");
}

}  // namespace
