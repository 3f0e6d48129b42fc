#ifndef ACCOUNTSETTINGS_SUBMITTERINFO_H
#define ACCOUNTSETTINGS_SUBMITTERINFO_H

#include <string>

namespace zam::iface::accountsettings {

// SubmitterInfo: who submitted the work that an accounting record is about.
// Wire form, in this order: userName, hostName, application (each a text: a 4-byte
// little-endian length and its bytes), then processId (4 bytes, little-endian).
struct SubmitterInfo {
  std::string userName;
  std::string hostName;
  std::string application;
  int processId = 0;

  bool operator==(const SubmitterInfo& other) const {
    return userName == other.userName && hostName == other.hostName && application == other.application &&
           processId == other.processId;
  }
  bool operator!=(const SubmitterInfo& other) const { return !(*this == other); }
};

}  // namespace zam::iface::accountsettings

#endif  // ACCOUNTSETTINGS_SUBMITTERINFO_H
