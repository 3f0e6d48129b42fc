#ifndef ACCOUNTI_TOSTRING_H
#define ACCOUNTI_TOSTRING_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "accounti/AccountingBehavior.h"
#include "accounti/Api.h"
#include "accounti/DeleteResult.h"
#include "accounti/Result.h"

// The text forms of the module's carried types: the enumerations' names in both directions
// (operator<<, FromString, operator>>) and ToString for every carried type. The inserters of the
// value classes and their lists are declared beside those classes.
// Threads: no shared state; any thread at once, each with its own stream.
// Reports: only FromString, and so operator>>, reports, for a text that is no name.

namespace zam::iface::accounti {

// Only named here: neither the list below nor a pointer's text needs a complete type.
class IAccountService;
class IServerSession;
class IClientSession;
class ISettings;
class SettingItem;
class PossibleValues;
class SettingKeys;
class SettingValues;

// The member's name ("RESULT_READ_ERROR"), or for a value without a member the fallback text
// "unknown Result" (likewise "unknown DeleteResult", "unknown AccountingBehavior"). Written as a
// plain string, so the stream's width and fill apply. Never reports anything.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const Result& value);
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const DeleteResult& value);
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const AccountingBehavior& value);

// ToString(value): what operator<< writes for value into a fresh std::ostringstream (default
// formatting: precision 6, width 0). The library provides it for exactly the types below;
// unsigned char is one character, bool is 1 or 0, a pointer is its address.
// Each instantiation carries the export mark itself: the interfaces are only declared here,
// and without it a pointer to a type not yet marked would make the symbol hidden.
template <class T>
ACCOUNTI_API std::string ToString(const T& value);

extern template ACCOUNTI_API std::string ToString<unsigned char>(const unsigned char&);
extern template ACCOUNTI_API std::string ToString<int>(const int&);
extern template ACCOUNTI_API std::string ToString<long long>(const long long&);
extern template ACCOUNTI_API std::string ToString<double>(const double&);
extern template ACCOUNTI_API std::string ToString<bool>(const bool&);
extern template ACCOUNTI_API std::string ToString<std::string>(const std::string&);
extern template ACCOUNTI_API std::string ToString<std::shared_ptr<IAccountService>>(const std::shared_ptr<IAccountService>&);
extern template ACCOUNTI_API std::string ToString<std::shared_ptr<IServerSession>>(const std::shared_ptr<IServerSession>&);
extern template ACCOUNTI_API std::string ToString<std::shared_ptr<IClientSession>>(const std::shared_ptr<IClientSession>&);
extern template ACCOUNTI_API std::string ToString<std::shared_ptr<ISettings>>(const std::shared_ptr<ISettings>&);
extern template ACCOUNTI_API std::string ToString<Result>(const Result&);
extern template ACCOUNTI_API std::string ToString<DeleteResult>(const DeleteResult&);
extern template ACCOUNTI_API std::string ToString<AccountingBehavior>(const AccountingBehavior&);
extern template ACCOUNTI_API std::string ToString<SettingItem>(const SettingItem&);
extern template ACCOUNTI_API std::string ToString<PossibleValues>(const PossibleValues&);
extern template ACCOUNTI_API std::string ToString<SettingKeys>(const SettingKeys&);
extern template ACCOUNTI_API std::string ToString<SettingValues>(const SettingValues&);
extern template ACCOUNTI_API std::string ToString<std::vector<SettingItem>>(const std::vector<SettingItem>&);
extern template ACCOUNTI_API std::string ToString<std::vector<SettingValues>>(const std::vector<SettingValues>&);

// FromString<E>(text): the member whose name is exactly text (case-sensitive, untrimmed, no
// prefixes, no numbers). Any other text makes the module's fatal report "Value is not a
// Result: <text>" (likewise for DeleteResult and AccountingBehavior) and then gives the member
// with value 0. Provided for the three enumerations only.
template <class E>
E FromString(const std::string& text);

template <>
ACCOUNTI_API Result FromString<Result>(const std::string& text);
template <>
ACCOUNTI_API DeleteResult FromString<DeleteResult>(const std::string& text);
template <>
ACCOUNTI_API AccountingBehavior FromString<AccountingBehavior>(const std::string& text);

// Sets value from the stream's whole content, in.str(), characters already extracted
// included, through FromString. Extracts nothing: the read position and the state flags stay as
// they were, also when the content is no name.
ACCOUNTI_API std::istream& operator>>(std::istringstream& in, Result& value);
ACCOUNTI_API std::istream& operator>>(std::istringstream& in, DeleteResult& value);
ACCOUNTI_API std::istream& operator>>(std::istringstream& in, AccountingBehavior& value);

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_TOSTRING_H
