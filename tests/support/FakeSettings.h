#ifndef ACCOUNTI_TESTS_FAKESETTINGS_H
#define ACCOUNTI_TESTS_FAKESETTINGS_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <accounti/ISettings.h>

namespace testing_support {

// An ISettings over a map: getSetting answers the keys it knows in the order asked, setSetting
// keeps every list it is given, getPossibleValues answers with what a test set.
class FakeSettings : public zam::iface::accounti::ISettings {
 public:
  using SettingItem = zam::iface::accounti::SettingItem;

  std::vector<SettingItem> getSetting(const zam::iface::accounti::SettingKeys& keys) override {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<SettingItem> items;
    for (const std::string& key : keys) {
      auto it = values.find(key);
      if (it == values.end()) continue;
      SettingItem item;
      item.setKey(key);
      item.setValue(it->second);
      items.push_back(item);
    }
    return items;
  }
  void setSetting(const std::vector<SettingItem>& items) override {
    std::lock_guard<std::mutex> guard(lock);
    received.push_back(items);
    for (const SettingItem& item : items) values[item.getKey()] = item.getValue();
  }
  zam::iface::accounti::PossibleValues getPossibleValues(const std::string& key) override {
    std::lock_guard<std::mutex> guard(lock);
    askedPossible.push_back(key);
    return possible;
  }

  std::mutex lock;
  std::map<std::string, std::string> values;
  std::vector<std::vector<SettingItem>> received;
  std::vector<std::string> askedPossible;
  zam::iface::accounti::PossibleValues possible;
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_FAKESETTINGS_H
