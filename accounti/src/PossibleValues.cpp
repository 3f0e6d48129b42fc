#include "accounti/PossibleValues.h"

#include <ostream>
#include <sstream>
#include <tuple>

#include "PossibleValuesImpl.h"

namespace zam::iface::accounti {

PossibleValues::PossibleValues() = default;
PossibleValues::PossibleValues(const PossibleValues& other) = default;
PossibleValues::PossibleValues(PossibleValues&& other) noexcept = default;
PossibleValues::~PossibleValues() = default;
PossibleValues& PossibleValues::operator=(const PossibleValues& other) = default;
PossibleValues& PossibleValues::operator=(PossibleValues&& other) noexcept = default;

SettingKeys PossibleValues::getSubKeys() const { return impl_->sub_keys; }
std::vector<SettingValues> PossibleValues::getValues() const { return impl_->values; }
void PossibleValues::setSubKeys(const SettingKeys& subKeys) { impl_->sub_keys = subKeys; }
void PossibleValues::setValues(const std::vector<SettingValues>& values) { impl_->values = values; }

namespace {

// The fields in the order in which they decide: the sub keys first, then the values, each
// compared as a list, element by element, down to strings whose bytes compare as unsigned values.
auto Fields(const PossibleValuesImpl& impl) { return std::tie(impl.sub_keys, impl.values); }

}  // namespace

bool PossibleValues::equals(const PossibleValues& other) const { return Fields(*impl_) == Fields(*other.impl_); }
bool PossibleValues::lessThan(const PossibleValues& other) const { return Fields(*impl_) < Fields(*other.impl_); }

std::string PossibleValues::toString() const {
  std::ostringstream text;
  text << "PossibleValues; sub_keys=" << impl_->sub_keys << "; values=" << impl_->values;
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const PossibleValues& possibleValues) {
  return out << possibleValues.toString();
}

}  // namespace zam::iface::accounti
