#ifndef ACCOUNTI_SETTINGKEYS_H
#define ACCOUNTI_SETTINGKEYS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "accounti/Api.h"

namespace zam::iface::accounti {

// SettingKeys: an ordered list of setting keys, with the whole interface of a vector of strings
// (its equality, and its order, in which bytes compare as unsigned values). A class of its own
// so that keys and values cannot be passed for one another.
class ACCOUNTI_API SettingKeys : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

// "[k1, k2]": the keys as they are, without quotes or escaping.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const SettingKeys& keys);

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGKEYS_H
