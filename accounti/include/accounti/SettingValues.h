#ifndef ACCOUNTI_SETTINGVALUES_H
#define ACCOUNTI_SETTINGVALUES_H

#include <iosfwd>
#include <string>
#include <vector>

#include "accounti/Api.h"

namespace zam::iface::accounti {

// SettingValues: an ordered list of setting values, with the whole interface of a vector of
// strings (its equality, and its order, in which bytes compare as unsigned values). A class of
// its own so that keys and values cannot be passed for one another.
class ACCOUNTI_API SettingValues : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

// "[v, w]": the values as they are, without quotes or escaping.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const SettingValues& values);
// "[[v, w], []]": each list in the form above.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const std::vector<SettingValues>& lists);

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGVALUES_H
