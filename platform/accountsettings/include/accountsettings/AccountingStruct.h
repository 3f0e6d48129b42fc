#ifndef ACCOUNTSETTINGS_ACCOUNTINGSTRUCT_H
#define ACCOUNTSETTINGS_ACCOUNTINGSTRUCT_H

#include <string>

namespace zam::iface::accountsettings {

// AccountingStruct: one accounting record, what is charged to which account.
// Wire form, in this order: accountId, documentName (each a text: a 4-byte little-endian length
// and its bytes), pages, copies (4 bytes each), bytes (8 bytes), all little-endian.
struct AccountingStruct {
  std::string accountId;
  std::string documentName;
  int pages = 0;
  int copies = 0;
  long long bytes = 0;

  bool operator==(const AccountingStruct& other) const {
    return accountId == other.accountId && documentName == other.documentName && pages == other.pages &&
           copies == other.copies && bytes == other.bytes;
  }
  bool operator!=(const AccountingStruct& other) const { return !(*this == other); }
};

}  // namespace zam::iface::accountsettings

#endif  // ACCOUNTSETTINGS_ACCOUNTINGSTRUCT_H
