/*
 * Turns the module's values into text, and the names of its enum members back into values. One
 * table per enum serves both directions, so a name that is written can also be parsed. Lists are
 * written in brackets through the operator<< of their elements, and ToString collects what a
 * type's operator<< writes into a string. The instantiations at the end fix the types for which
 * other sources can link ToString.
 */
#include "accounti/ToString.h"

#include <cstddef>
#include <ostream>
#include <sstream>

#include "Report.h"
#include "accounti/PossibleValues.h"
#include "accounti/SettingItem.h"
#include "accounti/SettingKeys.h"
#include "accounti/SettingValues.h"

namespace zam::iface::accounti {

namespace {

constexpr char kPath[] = "src\\accounti_toString.cpp";
// Shared by the three enums; the format in kNotAName tells which one a report is about.
constexpr char kFromStringFunction[] = "zam::iface::accounti::FromString";

// The value is held as an int so that one row type fits every enum.
struct EnumName {
  int value;
  const char* name;
};

// EnumText<E>: the names of E's members in the order in which FromString tries them, the text
// for a value without a member, and the format of the report for a text that is no name.
template <class E>
struct EnumText;

template <>
struct EnumText<Result> {
  // A member missing here is written as kFallback, and its name is refused by ParseName, so a new
  // member of the enum needs a row.
  static constexpr EnumName kNames[] = {
      {RESULT_NO_ERROR, "RESULT_NO_ERROR"},
      {RESULT_SYNTAX_ERROR, "RESULT_SYNTAX_ERROR"},
      {RESULT_READ_ERROR, "RESULT_READ_ERROR"},
      {RESULT_WRITE_ERROR, "RESULT_WRITE_ERROR"},
  };
  // Not a name in the table: parsed back, this text is reported and gives the value 0.
  static constexpr const char* kFallback = "unknown Result";
  // ParseName passes exactly one argument, a C string, so each of these formats must hold a single
  // %s.
  static constexpr const char* kNotAName = "Value is not a Result: %s";
};

template <>
struct EnumText<DeleteResult> {
  static constexpr EnumName kNames[] = {
      {DELETERESULT_NO_ERROR, "DELETERESULT_NO_ERROR"},
      {DELETERESULT_DELETE_ERROR, "DELETERESULT_DELETE_ERROR"},
  };
  static constexpr const char* kFallback = "unknown DeleteResult";
  static constexpr const char* kNotAName = "Value is not a DeleteResult: %s";
};

template <>
struct EnumText<AccountingBehavior> {
  static constexpr EnumName kNames[] = {
      {ACCOUNTINGBEHAVIOR_UNKNOWN, "ACCOUNTINGBEHAVIOR_UNKNOWN"},
      {ACCOUNTINGBEHAVIOR_DISABLED, "ACCOUNTINGBEHAVIOR_DISABLED"},
      {ACCOUNTINGBEHAVIOR_INTERACTIVE, "ACCOUNTINGBEHAVIOR_INTERACTIVE"},
      {ACCOUNTINGBEHAVIOR_FIXED, "ACCOUNTINGBEHAVIOR_FIXED"},
  };
  static constexpr const char* kFallback = "unknown AccountingBehavior";
  static constexpr const char* kNotAName = "Value is not a AccountingBehavior: %s";
};

// Accepts any value, including a number received from elsewhere that no row lists: the loop then
// runs out and the fallback is written.
template <class E>
std::ostream& WriteName(std::ostream& out, E value) {
  for (const EnumName& entry : EnumText<E>::kNames) {
    if (entry.value == static_cast<int>(value)) return out << entry.name;
  }
  return out << EnumText<E>::kFallback;
}

template <class E>
E ParseName(const std::string& text) {
  // std::string's == compares lengths first: a prefix, a trailing blank or an embedded zero
  // byte never matches.
  for (const EnumName& entry : EnumText<E>::kNames) {
    if (text == entry.name) return static_cast<E>(entry.value);
  }
  // The peer's or caller's text travels only as the argument, never as part of the format.
  ACCOUNTI_REPORT_FATAL(kPath, kFromStringFunction, EnumText<E>::kNotAName, text.c_str());
  // The caller gets the value 0 after the report, so the result alone does not tell a refused text
  // from the name of a member whose value is 0.
  return static_cast<E>(0);
}

template <class E>
std::istream& ReadName(std::istringstream& in, E& value) {
  // str() gives the whole buffer wherever the read position stands, so the stream must hold one
  // name and nothing else: "RESULT_NO_ERROR 5" is refused.
  value = FromString<E>(in.str());
  return in;
}

template <class List>
std::ostream& WriteList(std::ostream& out, const List& list) {
  out << "[";
  // Empty for the first element only: elements a, b and c give "[a, b, c]", and an empty list
  // gives "[]".
  const char* separator = "";
  for (const auto& element : list) {
    out << separator << element;
    separator = ", ";
  }
  return out << "]";
}

}  // namespace

// Without these overloads the enums would convert to int and be written as numbers.
std::ostream& operator<<(std::ostream& out, const Result& value) { return WriteName(out, value); }
std::ostream& operator<<(std::ostream& out, const DeleteResult& value) { return WriteName(out, value); }
std::ostream& operator<<(std::ostream& out, const AccountingBehavior& value) { return WriteName(out, value); }

template <>
Result FromString<Result>(const std::string& text) {
  return ParseName<Result>(text);
}
template <>
DeleteResult FromString<DeleteResult>(const std::string& text) {
  return ParseName<DeleteResult>(text);
}
template <>
AccountingBehavior FromString<AccountingBehavior>(const std::string& text) {
  return ParseName<AccountingBehavior>(text);
}

// The parameter is a string stream, not any istream, because ReadName needs its str().
std::istream& operator>>(std::istringstream& in, Result& value) { return ReadName(in, value); }
std::istream& operator>>(std::istringstream& in, DeleteResult& value) { return ReadName(in, value); }
std::istream& operator>>(std::istringstream& in, AccountingBehavior& value) { return ReadName(in, value); }

std::ostream& operator<<(std::ostream& out, const SettingKeys& keys) { return WriteList(out, keys); }
std::ostream& operator<<(std::ostream& out, const SettingValues& values) { return WriteList(out, values); }
std::ostream& operator<<(std::ostream& out, const std::vector<SettingItem>& items) { return WriteList(out, items); }
// Each inner list goes through the SettingValues overload above, so the brackets nest, as in "[[a,
// b], [c]]".
std::ostream& operator<<(std::ostream& out, const std::vector<SettingValues>& lists) {
  return WriteList(out, lists);
}

// The stream keeps its default format: a double has six significant digits (3.14159265 gives
// "3.14159"), a bool gives "1" or "0", and an unsigned char is written as a character (65 gives
// "A").
template <class T>
std::string ToString(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The body of ToString stands in this source alone, so a type used elsewhere needs its line here,
// or the program does not link.
template std::string ToString<unsigned char>(const unsigned char&);
template std::string ToString<int>(const int&);
template std::string ToString<long long>(const long long&);
template std::string ToString<double>(const double&);
template std::string ToString<bool>(const bool&);
template std::string ToString<std::string>(const std::string&);
template std::string ToString<std::shared_ptr<IAccountService>>(const std::shared_ptr<IAccountService>&);
template std::string ToString<std::shared_ptr<IServerSession>>(const std::shared_ptr<IServerSession>&);
template std::string ToString<std::shared_ptr<IClientSession>>(const std::shared_ptr<IClientSession>&);
template std::string ToString<std::shared_ptr<ISettings>>(const std::shared_ptr<ISettings>&);
template std::string ToString<Result>(const Result&);
template std::string ToString<DeleteResult>(const DeleteResult&);
template std::string ToString<AccountingBehavior>(const AccountingBehavior&);
template std::string ToString<SettingItem>(const SettingItem&);
template std::string ToString<PossibleValues>(const PossibleValues&);
template std::string ToString<SettingKeys>(const SettingKeys&);
template std::string ToString<SettingValues>(const SettingValues&);
template std::string ToString<std::vector<SettingItem>>(const std::vector<SettingItem>&);
template std::string ToString<std::vector<SettingValues>>(const std::vector<SettingValues>&);

}  // namespace zam::iface::accounti
