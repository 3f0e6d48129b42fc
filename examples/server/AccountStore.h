#ifndef ACCOUNTI_EXAMPLES_ACCOUNTSTORE_H
#define ACCOUNTI_EXAMPLES_ACCOUNTSTORE_H

#include <accounti/AccountingBehavior.h>
#include <accounti/PossibleValues.h>
#include <accounti/SettingItem.h>
#include <accounti/SettingKeys.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace accounti_server {

class SqliteStatement;

// AccountStore: the server's state in one SQLite file, kept across restarts: the current
// account id, the accounting behaviour, the verification level, the known accounts with their
// names, the settings and the possible values of settings. The schema is made, and the
// possible values seeded, when the file is new; PRAGMA user_version holds the schema version.
// Every value reaches SQL as a bound parameter; texts are stored as blobs, byte for byte.
// Threads: any number at once; one lock serialises the calls, and nothing outside the store
// runs under it. Failures throw StoreError, also every call after Close.
class AccountStore {
 public:
  static constexpr int kSchemaVersion = 1;

  // Opens the database file at path, creating it when missing, with mode 0600 (SQLite gives its
  // journals the mode of the file); a file that others may read or write is made 0600 too,
  // since it holds the server's data alone. A symbolic link at path is refused, as is a file
  // with a newer schema.
  explicit AccountStore(const std::string& path);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  void Close();

  std::string AccountId();
  void SetAccountId(const std::string& accountId);
  zam::iface::accounti::AccountingBehavior Behavior();
  void SetBehavior(zam::iface::accounti::AccountingBehavior behavior);
  bool VerificationLevel();
  void SetVerificationLevel(bool level);

  // Adds the account, or renames it when it is known.
  void PutAccount(const std::string& accountId, const std::string& name);
  bool HasAccount(const std::string& accountId);
  // The account's name; empty for an unknown account.
  std::string AccountName(const std::string& accountId);

  // The items of the keys that have a value, in the order of keys (a key asked twice comes twice).
  // Throws Refusal, having built nothing, when their wire form (AnswerBytes) would pass
  // mostBytes: the sizes are looked up first, under the same lock as the values.
  std::vector<zam::iface::accounti::SettingItem> Settings(
      const zam::iface::accounti::SettingKeys& keys,
      std::uint64_t mostBytes = std::numeric_limits<std::uint64_t>::max());
  // The bytes of a list of setting items on the wire: its count, and per item the length and
  // bytes of its key and of its value.
  static std::uint64_t AnswerBytes(std::uint64_t items, std::uint64_t textBytes) { return 4 + 8 * items + textBytes; }
  // Stores every item in one transaction: all of them or, on a failure, none. Of two items with
  // one key the later wins.
  void PutSettings(const std::vector<zam::iface::accounti::SettingItem>& items);

  // The possible values of key; the default object when there are none.
  zam::iface::accounti::PossibleValues PossibleValuesOf(const std::string& key);
  // Replaces the possible values of key.
  void PutPossibleValues(const std::string& key, const zam::iface::accounti::PossibleValues& values);

 private:
  sqlite3* Database();
  void Execute(const char* sql);
  template <class Body>
  void InTransaction(Body&& body);
  void CreateSchema();
  void WritePossibleValues(const std::string& key, const zam::iface::accounti::PossibleValues& values);
  // The single service_state row, one column by its fixed SQL; the value itself is bound.
  long long ReadInteger(const char* select);
  std::string ReadText(const char* select);
  template <class Value>
  void WriteState(const char* update, const Value& value);

  std::mutex lock_;
  sqlite3* database_ = nullptr;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTSTORE_H
