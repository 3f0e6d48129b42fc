/*
 * Keeps the service state, accounts, settings and possible setting values in one SQLite file, over
 * a single connection. The constructor makes the file private, opens it, turns foreign keys on and
 * creates the schema, in that order. The reading and writing calls take lock_ for their whole
 * SQLite work, while Database, Execute, InTransaction and WritePossibleValues leave locking to
 * their caller. Since lock_ is not recursive, a method that holds it must not call one that takes
 * it.
 */
#include "AccountStore.h"

#include <accounti/SettingValues.h>
#include <accounti/ToString.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AccountingBehaviors.h"
#include "FileDescriptor.h"
#include "Refusal.h"
#include "SqliteStatement.h"
#include "StoreError.h"

namespace accounti_server {

using zam::iface::accounti::AccountingBehavior;
using zam::iface::accounti::PossibleValues;
using zam::iface::accounti::SettingItem;
using zam::iface::accounti::SettingKeys;
using zam::iface::accounti::SettingValues;

namespace {

// Runs only on a file without a schema, so a change here needs a new kSchemaVersion to be noticed
// in existing files. The check on id keeps service_state to one row. Deleting a possible_settings
// row takes its sub-keys and values along, and value_lists keeps the number of lists because an
// empty list has no row in possible_values.
const char kSchema[] = R"sql(
CREATE TABLE service_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  account_id BLOB NOT NULL,
  accounting_behavior INTEGER NOT NULL,
  verification_level INTEGER NOT NULL CHECK (verification_level IN (0, 1))
);
CREATE TABLE accounts (
  account_id BLOB PRIMARY KEY,
  name BLOB NOT NULL
);
CREATE TABLE settings (
  key BLOB PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE TABLE possible_settings (
  setting BLOB PRIMARY KEY,
  value_lists INTEGER NOT NULL CHECK (value_lists >= 0)
);
CREATE TABLE possible_sub_keys (
  setting BLOB NOT NULL REFERENCES possible_settings (setting) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  sub_key BLOB NOT NULL,
  PRIMARY KEY (setting, position)
);
CREATE TABLE possible_values (
  setting BLOB NOT NULL REFERENCES possible_settings (setting) ON DELETE CASCADE,
  list INTEGER NOT NULL,
  position INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (setting, list, position)
);
)sql";

// The columns of the single service_state row.
constexpr const char* kSelectAccountId = "SELECT account_id FROM service_state WHERE id = 1";
constexpr const char* kUpdateAccountId = "UPDATE service_state SET account_id = ?1 WHERE id = 1";
constexpr const char* kSelectBehavior = "SELECT accounting_behavior FROM service_state WHERE id = 1";
constexpr const char* kUpdateBehavior = "UPDATE service_state SET accounting_behavior = ?1 WHERE id = 1";
constexpr const char* kSelectVerification = "SELECT verification_level FROM service_state WHERE id = 1";
constexpr const char* kUpdateVerification = "UPDATE service_state SET verification_level = ?1 WHERE id = 1";

// The file is ours, but it can be edited by hand: a count read from it sizes nothing unchecked.
constexpr long long kMaxValueLists = 4096;

SettingKeys KeysOf(std::initializer_list<const char*> keys) {
  SettingKeys result;
  for (const char* key : keys) result.push_back(key);
  return result;
}

// Describes a setting with one sub-key and one list of values, the shape of both built-in
// settings.
PossibleValues Possible(const char* subKey, SettingValues values) {
  PossibleValues possible;
  possible.setSubKeys(KeysOf({subKey}));
  possible.setValues({std::move(values)});
  return possible;
}

// Stored when the schema is created; an existing store keeps the names it was created with, even
// if the enum grows.
SettingValues BehaviorNames() {
  SettingValues names;
  for (AccountingBehavior behavior : accounti_examples::AllAccountingBehaviors()) {
    names.push_back(zam::iface::accounti::ToString(behavior));
  }
  return names;
}

// Makes the file at path, when missing, with mode 0600 whatever the umask, and takes group and
// others' rights from one that has them: SQLite would make it 0644 less the umask, and its
// journals take the file's mode.
void MakePrivateFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not hold the server at start.
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  // Stops at the first call that fails, so errno still belongs to that call. With O_NOFOLLOW a
  // symbolic link at path fails here too.
  if (!file.Valid() || ::fstat(file.Get(), &status) != 0) {
    throw StoreError("cannot open the store " + path + ": " + std::strerror(errno));
  }
  // A FIFO can be opened without an error, so the type has to be checked on the open descriptor.
  if (!S_ISREG(status.st_mode)) throw StoreError("cannot open the store " + path + ": not a regular file");
  // 077 selects the rights of group and others, and 0700 keeps the owner's: 0644 becomes 0600, and
  // a file already at 0600 is not touched.
  if ((status.st_mode & 077) != 0 && ::fchmod(file.Get(), status.st_mode & 0700) != 0) {
    throw StoreError("cannot make the store " + path + " private: " + std::strerror(errno));
  }
}

}  // namespace

AccountStore::AccountStore(const std::string& path) {
  // Must come before SQLite opens the file. Besides the mode, closing any descriptor of a file
  // drops the POSIX locks that the process holds on it, SQLite's included.
  MakePrivateFile(path);
  // NOMUTEX turns off SQLite's own locking of the connection, so lock_ is what keeps two threads
  // from using it at once.
  int code =
      sqlite3_open_v2(path.c_str(), &database_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // It is null when SQLite could not allocate one, and closing null does nothing.
    std::string message = database_ != nullptr ? sqlite3_errmsg(database_) : sqlite3_errstr(code);
    sqlite3_close_v2(database_);
    database_ = nullptr;
    throw StoreError("cannot open the store " + path + ": " + message);
  }
  try {
    // Waits up to 2000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(database_, 2000);
    Execute("PRAGMA foreign_keys = ON");
    CreateSchema();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here.
    sqlite3_close_v2(database_);
    database_ = nullptr;
    throw;
  }
}

AccountStore::~AccountStore() { Close(); }

// Waits for a running call to finish. Calls made afterwards get a StoreError from Database, and a
// second Close, such as the destructor's, finds null and does nothing.
void AccountStore::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  sqlite3_close_v2(database_);
  database_ = nullptr;
}

// Call with lock_ held, or from the constructor, where no other thread knows the object yet;
// otherwise Close could take the handle away in between.
sqlite3* AccountStore::Database() {
  if (database_ == nullptr) throw StoreError("the store is closed");
  return database_;
}

void AccountStore::Execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(Database(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied before the free, because the text belongs to SQLite's allocator.
    std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw StoreError("SQLite failed: " + message);
  }
}

// Runs body between BEGIN and COMMIT and undoes its writes if it throws. SQLite transactions do
// not nest, so body must not call InTransaction again.
template <class Body>
void AccountStore::InTransaction(Body&& body) {
  // IMMEDIATE takes the write lock at once, so that two servers on one file fail at BEGIN
  // rather than halfway.
  Execute("BEGIN IMMEDIATE");
  // BEGIN stays outside, since a failed one leaves nothing to roll back. COMMIT is inside, because
  // a failed commit can leave the transaction open, which would make the next BEGIN fail.
  try {
    body();
    Execute("COMMIT");
  } catch (...) {
    // Called directly, with its result ignored: Execute could throw and replace the error that led
    // here, and SQLite may have rolled back by itself already.
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The version is read inside the write transaction. When two servers start on one new file, the
// second waits at BEGIN, then finds the version set and creates nothing.
void AccountStore::CreateSchema() {
  InTransaction([this] {
    SqliteStatement version(Database(), "PRAGMA user_version");
    // SQLite reports 0 for a file whose user_version was never set, so 0 stands for a new store.
    long long found = version.Step() ? version.Integer(0) : 0;
    // Leaves only the lambda; InTransaction still commits, with nothing changed.
    if (found == kSchemaVersion) return;
    // An older version is refused as well as a newer one, as there is no migration; the throw
    // rolls back and fails the constructor.
    if (found != 0) {
      throw StoreError("the store has schema version " + std::to_string(found) + "; this server knows version " +
                       std::to_string(kSchemaVersion));
    }
    Execute(kSchema);
    SqliteStatement state(Database(),
                          "INSERT INTO service_state (id, account_id, accounting_behavior, verification_level) "
                          "VALUES (1, ?1, ?2, ?3)");
    // The one state row, with no account id, the unknown behaviour and verification off. Later
    // writes are plain updates and the reads throw without it, so it has to be created here.
    state.Bind(1, std::string())
        .Bind(2, static_cast<long long>(zam::iface::accounti::ACCOUNTINGBEHAVIOR_UNKNOWN))
        .Bind(3, 0LL)
        .Step();
    // WritePossibleValues rather than PutPossibleValues, which would begin a second transaction
    // inside this one.
    WritePossibleValues("accountingBehavior", Possible("behavior", BehaviorNames()));
    WritePossibleValues("verificationLevel", Possible("level", SettingValues{"0", "1"}));
    // The pragma takes no parameter; the number is our own constant.
    Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  });
}

long long AccountStore::ReadInteger(const char* sql) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement select(Database(), sql);
  // CreateSchema inserts the row and no call here deletes it, so its absence means that the file
  // was changed from outside.
  if (!select.Step()) throw StoreError("the service state row is missing");
  return select.Integer(0);
}

std::string AccountStore::ReadText(const char* sql) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement select(Database(), sql);
  if (!select.Step()) throw StoreError("the service state row is missing");
  return select.Text(0);
}

// Binds value as ?1 of an update of the state row. Outside a BEGIN, SQLite commits each statement
// by itself, so the change is committed when Step has succeeded, before a session publishes it.
template <class Value>
void AccountStore::WriteState(const char* sql, const Value& value) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement update(Database(), sql);
  update.Bind(1, value).Step();
}

std::string AccountStore::AccountId() { return ReadText(kSelectAccountId); }

void AccountStore::SetAccountId(const std::string& accountId) { WriteState(kUpdateAccountId, accountId); }

AccountingBehavior AccountStore::Behavior() {
  // The column holds whatever a client sent, a value without a member too; int is its range.
  return static_cast<AccountingBehavior>(static_cast<int>(ReadInteger(kSelectBehavior)));
}

void AccountStore::SetBehavior(AccountingBehavior behavior) {
  WriteState(kUpdateBehavior, static_cast<long long>(behavior));
}

bool AccountStore::VerificationLevel() { return ReadInteger(kSelectVerification) != 0; }

// Written as 1 or 0, the two values that the column's check admits.
void AccountStore::SetVerificationLevel(bool level) { WriteState(kUpdateVerification, level ? 1LL : 0LL); }

void AccountStore::PutAccount(const std::string& accountId, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  // A known id gets the new name instead of a primary key error.
  SqliteStatement upsert(Database(),
                         "INSERT INTO accounts (account_id, name) VALUES (?1, ?2) "
                         "ON CONFLICT (account_id) DO UPDATE SET name = excluded.name");
  upsert.Bind(1, accountId).Bind(2, name).Step();
}

bool AccountStore::HasAccount(const std::string& accountId) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement select(Database(), "SELECT 1 FROM accounts WHERE account_id = ?1");
  // Step is true when there is a row, so the constant 1 selected is never read.
  return select.Bind(1, accountId).Step();
}

std::string AccountStore::AccountName(const std::string& accountId) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement select(Database(), "SELECT name FROM accounts WHERE account_id = ?1");
  return select.Bind(1, accountId).Step() ? select.Text(0) : std::string();
}

// Two passes over the keys under one lock: the first adds up sizes, the second copies values, so
// an answer that is too large is refused before a value is read. Unknown keys are skipped, and a
// key given twice counts and is returned twice.
std::vector<SettingItem> AccountStore::Settings(const SettingKeys& keys, std::uint64_t mostBytes) {
  std::lock_guard<std::mutex> guard(lock_);
  SqliteStatement size(Database(), "SELECT length(value) FROM settings WHERE key = ?1");
  std::uint64_t items = 0;
  std::uint64_t textBytes = 0;
  for (const std::string& key : keys) {
    // A stepped statement must be reset before it can be bound again. Doing it at the top of the
    // loop also covers the turns that end in continue.
    size.Reset();
    if (!size.Bind(1, key).Step()) continue;
    ++items;
    // A 5-byte key with a value of 1000000 bytes, named 3 times, gives items 3 and textBytes
    // 3000015.
    textBytes += key.size() + static_cast<std::uint64_t>(size.Integer(0));
    // Stops at once: a request of few bytes may name one large value many times.
    if (AnswerBytes(items, textBytes) > mostBytes) {
      throw Refusal("the answer would take more than " + std::to_string(mostBytes) + " bytes");
    }
  }

  SqliteStatement select(Database(), "SELECT value FROM settings WHERE key = ?1");
  std::vector<SettingItem> found;
  // The first pass counted the keys it found, repeats included, so this is the expected length of
  // the answer.
  found.reserve(static_cast<std::size_t>(items));
  for (const std::string& key : keys) {
    select.Reset();
    if (!select.Bind(1, key).Step()) continue;
    SettingItem item;
    item.setKey(key);
    item.setValue(select.Text(0));
    found.push_back(std::move(item));
  }
  return found;
}

void AccountStore::PutSettings(const std::vector<SettingItem>& items) {
  std::lock_guard<std::mutex> guard(lock_);
  // One transaction for the whole list: either all items are stored or none. If a key occurs
  // twice, the later value wins.
  InTransaction([&] {
    SqliteStatement upsert(Database(),
                           "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                           "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    for (const SettingItem& item : items) {
      upsert.Reset();
      upsert.Bind(1, item.getKey()).Bind(2, item.getValue()).Step();
    }
  });
}

PossibleValues AccountStore::PossibleValuesOf(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  PossibleValues possible;
  SqliteStatement setting(Database(), "SELECT value_lists FROM possible_settings WHERE setting = ?1");
  // An unknown setting gives an empty result, not an error.
  if (!setting.Bind(1, key).Step()) return possible;
  long long listCount = setting.Integer(0);
  // Checked before the count is used as a vector size below; a negative one would turn into a huge
  // size_t.
  if (listCount < 0 || listCount > kMaxValueLists) {
    throw StoreError("possible values of a setting hold " + std::to_string(listCount) + " value lists");
  }

  SettingKeys subKeys;
  SqliteStatement keys(Database(), "SELECT sub_key FROM possible_sub_keys WHERE setting = ?1 ORDER BY position");
  for (keys.Bind(1, key); keys.Step();) subKeys.push_back(keys.Text(0));

  // Sized by the stored count, not by the rows found, so that empty lists keep their place: with a
  // count of 3 and rows only for lists 0 and 2, list 1 comes back empty.
  std::vector<SettingValues> lists(static_cast<std::size_t>(listCount));
  // The bounds on list keep the index used below inside lists, even if a row carries another
  // number. The ordering restores the sequence that WritePossibleValues numbered.
  SqliteStatement values(Database(),
                         "SELECT list, value FROM possible_values WHERE setting = ?1 AND list >= 0 AND list < ?2 "
                         "ORDER BY list, position");
  for (values.Bind(1, key).Bind(2, listCount); values.Step();) {
    lists[static_cast<std::size_t>(values.Integer(0))].push_back(values.Text(1));
  }
  possible.setSubKeys(subKeys);
  possible.setValues(lists);
  return possible;
}

void AccountStore::PutPossibleValues(const std::string& key, const PossibleValues& values) {
  std::lock_guard<std::mutex> guard(lock_);
  // Readers see the old values or the new ones, not the state between the delete and the inserts.
  InTransaction([&] { WritePossibleValues(key, values); });
}

// Replaces everything stored for key. Needs an open transaction from its caller, or a failure
// partway would leave the setting half written.
void AccountStore::WritePossibleValues(const std::string& key, const PossibleValues& possible) {
  SqliteStatement remove(Database(), "DELETE FROM possible_settings WHERE setting = ?1");
  // Removes the old sub-keys and values too, through the cascade; for a new key it deletes
  // nothing.
  remove.Bind(1, key).Step();
  std::vector<SettingValues> lists = possible.getValues();
  SqliteStatement setting(Database(), "INSERT INTO possible_settings (setting, value_lists) VALUES (?1, ?2)");
  // The parent row goes in first, since the foreign keys of the rows below are checked as each one
  // is inserted.
  setting.Bind(1, key).Bind(2, static_cast<long long>(lists.size())).Step();

  SqliteStatement subKey(Database(), "INSERT INTO possible_sub_keys (setting, position, sub_key) VALUES (?1, ?2, ?3)");
  long long position = 0;
  for (const std::string& text : possible.getSubKeys()) {
    subKey.Reset();
    subKey.Bind(1, key).Bind(2, position++).Bind(3, text).Step();
  }
  SqliteStatement value(Database(),
                        "INSERT INTO possible_values (setting, list, position, value) VALUES (?1, ?2, ?3, ?4)");
  // Lists and the values within them are numbered from 0. For verificationLevel this writes two
  // rows, list 0 position 0 with "0" and list 0 position 1 with "1"; an empty list writes none and
  // survives only in value_lists.
  for (std::size_t list = 0; list < lists.size(); ++list) {
    long long inList = 0;
    for (const std::string& text : lists[list]) {
      value.Reset();
      value.Bind(1, key).Bind(2, static_cast<long long>(list)).Bind(3, inList++).Bind(4, text).Step();
    }
  }
}

}  // namespace accounti_server
