// The server's SQLite store: what a new file holds, what survives a restart, and texts that
// look like SQL or hold any byte passing through untouched.
#include <accounti/SettingValues.h>
#include <accounti/ToString.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AccountStore.h"
#include "Refusal.h"
#include "StoreError.h"
#include "TempDirectory.h"
#include "Values.h"

using accounti_server::AccountStore;
using accounti_server::StoreError;
using examples_testing::TempDirectory;
using values_test::Item;
using values_test::Possible;
using namespace zam::iface::accounti;

namespace {

// Runs sql on the store's file beside the store, as an operator with the sqlite3 tool would.
void Tamper(const std::string& path, const std::string& sql) {
  sqlite3* database = nullptr;
  // An ASSERT that fails here returns from Tamper alone; the calling test goes on with the file as
  // it was.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &database));
  char* error = nullptr;
  int code = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
  // The text is copied before sqlite3_free releases it, and the code is checked only after the
  // close, so a refused statement leaves no message or handle behind.
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(database);
  ASSERT_EQ(SQLITE_OK, code) << message;
}

// Each test has a fixture of its own and so a store file of its own. A store kept in a test's
// local variable is destroyed before the directory.
struct StoreFixture : ::testing::Test {
  // Every call constructs another store on the same file. A bare Open(); creates the file and
  // closes it at the end of the statement.
  std::unique_ptr<AccountStore> Open() { return std::make_unique<AccountStore>(path); }

  TempDirectory temp;
  // Initialised from temp, so it must stay declared after it.
  std::string path = temp / "accounti.db";
};

TEST_F(StoreFixture, ANewStoreHoldsTheDefaultStateAndTheSeededPossibleValues) {
  auto store = Open();
  EXPECT_EQ("", store->AccountId());
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_UNKNOWN, store->Behavior());
  EXPECT_FALSE(store->VerificationLevel());
  EXPECT_EQ(
      "PossibleValues; sub_keys=[behavior]; values=[[ACCOUNTINGBEHAVIOR_UNKNOWN, ACCOUNTINGBEHAVIOR_DISABLED, "
      "ACCOUNTINGBEHAVIOR_INTERACTIVE, ACCOUNTINGBEHAVIOR_FIXED]]",
      store->PossibleValuesOf("accountingBehavior").toString());
  EXPECT_EQ("PossibleValues; sub_keys=[level]; values=[[0, 1]]",
            store->PossibleValuesOf("verificationLevel").toString());
  // An unknown setting is answered with a default-constructed value, not with an exception.
  EXPECT_EQ(PossibleValues(), store->PossibleValuesOf("no such setting"));
  EXPECT_TRUE(store->Settings(SettingKeys{"a"}).empty());
  EXPECT_FALSE(store->HasAccount(""));
}

TEST_F(StoreFixture, ReopeningTheFileKeepsEveryValueAndSeedsNothingTwice) {
  PossibleValues paper = Possible(SettingKeys{"size", "tray"}, {SettingValues{"A4", "A3"}, SettingValues()});
  {
    // The inner scope destroys this store before the second one opens, so the values checked below
    // come from the file and not from the first object's memory.
    auto store = Open();
    store->SetAccountId("acc-1");
    store->SetBehavior(ACCOUNTINGBEHAVIOR_FIXED);
    store->SetVerificationLevel(true);
    store->PutAccount("acc-1", "Alice");
    store->PutSettings({Item("a", "1")});
    store->PutPossibleValues("paper", paper);
    // Replaces a seeded entry: level goes from [0, 1] to [1], and seeding again would bring the 0
    // back.
    store->PutPossibleValues("verificationLevel", Possible(SettingKeys{"level"}, {SettingValues{"1"}}));
  }
  auto store = Open();
  EXPECT_EQ("acc-1", store->AccountId());
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_FIXED, store->Behavior());
  EXPECT_TRUE(store->VerificationLevel());
  EXPECT_EQ("Alice", store->AccountName("acc-1"));
  EXPECT_EQ(std::vector<SettingItem>{Item("a", "1")}, store->Settings(SettingKeys{"a"}));
  EXPECT_EQ(paper, store->PossibleValuesOf("paper")) << "the empty value list is kept too";
  EXPECT_EQ("PossibleValues; sub_keys=[level]; values=[[1]]", store->PossibleValuesOf("verificationLevel").toString())
      << "a changed seed is not seeded again at the next start";
}

// Texts that break SQL built from strings, and bytes that break C strings.
const std::vector<std::string> kAwkwardTexts = {
    "'",
    "\"",
    "'); DROP TABLE settings; --",
    "x' OR '1'='1",
    "?1",
    std::string("a\0b", 3),
    std::string("\0", 1),
    "",
    "\xff\xfe not UTF-8",
    std::string(100000, 'q'),
};

TEST_F(StoreFixture, TextsThatLookLikeSqlOrHoldAnyByteComeBackUnchanged) {
  auto store = Open();
  // One store takes all the texts in turn, so the rows of earlier texts stay beside the later ones
  // and are counted after the loop.
  for (const std::string& text : kAwkwardTexts) {
    // Cut to 40 bytes so that a failure with the text of 100000 bytes stays readable.
    SCOPED_TRACE(ToString(text.substr(0, 40)));
    store->SetAccountId(text);
    EXPECT_EQ(text, store->AccountId());
    // The name differs from the id, so a mix-up of the two would show.
    store->PutAccount(text, text + "-name");
    EXPECT_TRUE(store->HasAccount(text));
    EXPECT_EQ(text + "-name", store->AccountName(text));
    store->PutSettings({Item(text, text)});
    EXPECT_EQ(std::vector<SettingItem>{Item(text, text)}, store->Settings(SettingKeys{text}));
    PossibleValues possible = Possible(SettingKeys{text}, {SettingValues{text, text}});
    store->PutPossibleValues(text, possible);
    EXPECT_EQ(possible, store->PossibleValuesOf(text));
  }
  EXPECT_FALSE(store->HasAccount("a")) << "a text with a zero byte is not cut at it";
  // Settings leaves out keys it does not find, so ten items for the ten texts mean that each row
  // is still found after all the later writes.
  EXPECT_EQ(kAwkwardTexts.size(), [&] {
    SettingKeys keys(kAwkwardTexts.begin(), kAwkwardTexts.end());
    return store->Settings(keys).size();
  }()) << "every table is still there and every key distinct";
}

TEST_F(StoreFixture, SettingsComeInTheOrderAskedWithoutTheMissingKeys) {
  auto store = Open();
  store->PutSettings({Item("a", "1"), Item("b", "2")});
  // The answer follows the request and not the order of storing: b, missing, a, b gives b, a, b. A
  // key asked twice is answered at both places.
  EXPECT_EQ((std::vector<SettingItem>{Item("b", "2"), Item("a", "1"), Item("b", "2")}),
            store->Settings(SettingKeys{"b", "missing", "a", "b"}));
  EXPECT_TRUE(store->Settings(SettingKeys()).empty());
}

TEST_F(StoreFixture, OfTwoItemsWithOneKeyTheLaterWins) {
  auto store = Open();
  store->PutSettings({Item("k", "first"), Item("k", "second")});
  EXPECT_EQ(std::vector<SettingItem>{Item("k", "second")}, store->Settings(SettingKeys{"k"}));
  store->PutSettings({Item("k", "third")});
  EXPECT_EQ(std::vector<SettingItem>{Item("k", "third")}, store->Settings(SettingKeys{"k"}));
}

TEST_F(StoreFixture, ItemsOfOneCallAreStoredAllOrNone) {
  // Creates the tables and closes the file again; the trigger below needs the settings table to
  // exist.
  Open();
  // SQLite never holds a text equal to a blob, so without the cast the trigger would not match the
  // keys, which are stored as blobs. RAISE(ABORT) undoes only the failing statement, so the rows
  // before it go only if the store rolls back its whole transaction.
  Tamper(path,
         "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = CAST('bad' AS BLOB) "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto store = Open();
  // The refused item stands in the middle: "good" has already been inserted when it fails, and
  // "late" has not been reached.
  EXPECT_THROW(store->PutSettings({Item("good", "1"), Item("bad", "2"), Item("late", "3")}), StoreError);
  EXPECT_TRUE(store->Settings(SettingKeys{"good", "late"}).empty()) << "the items before the failure were rolled back";
  store->PutSettings({Item("good", "1")});
  EXPECT_EQ(1u, store->Settings(SettingKeys{"good"}).size()) << "the store takes calls after a failed one";
}

TEST_F(StoreFixture, ABehaviourWithoutAMemberIsKeptAsItCame) {
  {
    auto store = Open();
    store->SetBehavior(static_cast<AccountingBehavior>(-5));
  }
  // Read through a new store, so the number made the way through the file with its sign, without
  // being mapped to a known member.
  EXPECT_EQ(-5, static_cast<int>(Open()->Behavior()));
}

TEST_F(StoreFixture, AnAccountIsRenamedByPuttingItAgain) {
  auto store = Open();
  store->PutAccount("acc-1", "Alice");
  store->PutAccount("acc-1", "Alice B.");
  EXPECT_EQ("Alice B.", store->AccountName("acc-1"));
  // A missing account also gives an empty name; HasAccount is what tells it from an account whose
  // name is empty.
  EXPECT_EQ("", store->AccountName("acc-2"));
  EXPECT_FALSE(store->HasAccount("acc-2"));
}

TEST_F(StoreFixture, AStoreOfANewerSchemaIsRefused) {
  Open();
  // user_version is a number SQLite keeps in the file for the application's own use; the store
  // refuses to open when it finds 2 there.
  Tamper(path, "PRAGMA user_version = 2");
  EXPECT_THROW(Open(), StoreError);
}

TEST_F(StoreFixture, AHandEditedCountOfValueListsSizesNothing) {
  Open();
  // The row now claims a billion value lists where one was seeded. Reading it has to end in a
  // StoreError, not in an allocation of that size.
  Tamper(path,
         "UPDATE possible_settings SET value_lists = 1000000000 WHERE setting = CAST('verificationLevel' AS BLOB)");
  auto store = Open();
  EXPECT_THROW(store->PossibleValuesOf("verificationLevel"), StoreError);
  EXPECT_EQ(1u, store->PossibleValuesOf("accountingBehavior").getValues().size()) << "other settings are unharmed";
}

TEST_F(StoreFixture, ASymbolicLinkInPlaceOfTheFileIsRefused) {
  // SQLite takes an empty file for an empty database, so a store that followed the link would
  // create its tables here; the last check shows that nothing was written.
  temp.Write("elsewhere.db", "");
  ASSERT_EQ(0, ::symlink((temp / "elsewhere.db").c_str(), path.c_str()));
  EXPECT_THROW(Open(), StoreError);
  EXPECT_EQ("", temp.Read("elsewhere.db"));
}

TEST_F(StoreFixture, EveryCallAfterCloseFailsWithAStoreError) {
  auto store = Open();
  // Reads and writes alike must throw from here on, although the object itself still lives.
  store->Close();
  EXPECT_THROW(store->AccountId(), StoreError);
  EXPECT_THROW(store->SetVerificationLevel(true), StoreError);
  EXPECT_THROW(store->PutSettings({Item("a", "1")}), StoreError);
  EXPECT_THROW(store->PossibleValuesOf("accountingBehavior"), StoreError);
  store->Close();  // a second close is harmless
}

}  // namespace

namespace {

// Sets the umask for a scope: 0 lets through every right a creator asks for.
struct Umask {
  // umask returns the mask it replaces. The mask belongs to the whole process, so it must be put
  // back or later tests would run with it.
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

// Returns the permission bits with the set-id and sticky bits. A failed stat gives 07777, which
// differs from the expected 0600, so a missing file fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

TEST_F(StoreFixture, TheFileAndItsJournalsArePrivateWhateverTheUmask) {
  // Set before the file is created and held to the end of the test, since the journals are created
  // later. A strict mask would hide a creator that asks for too many rights.
  Umask open(0);
  // Closed at once, so that no other connection is on the file when its journal mode is changed.
  Open().reset();
  EXPECT_EQ(0600u, ModeOf(path));
  // With a write-ahead log the journals stay while the store is open, to be looked at.
  Tamper(path, "PRAGMA journal_mode = WAL");
  // The journal mode is recorded in the file, so this store uses the write-ahead log without
  // asking for it.
  auto store = Open();
  store->PutSettings({Item("a", "1")});
  EXPECT_EQ(0600u, ModeOf(path + "-wal"));
  EXPECT_EQ(0600u, ModeOf(path + "-shm"));
}

TEST_F(StoreFixture, AFileThatOthersMayReadIsMadePrivateAndKeepsItsData) {
  // The store is closed at the end of this statement, so the id is in the file before its mode
  // changes.
  Open()->SetAccountId("acc-1");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  auto store = Open();
  // Opening narrows the rights of an existing file; it neither refuses the file nor starts a new
  // one.
  EXPECT_EQ(0600u, ModeOf(path));
  EXPECT_EQ("acc-1", store->AccountId());
}

TEST_F(StoreFixture, SettingsPastTheirBoundAreRefusedBeforeAnyIsRead) {
  auto store = Open();
  store->PutSettings({Item("k", std::string(1000, 'v')), Item("e", "")});
  // One item of key k: 4 for the count, 4 + 1 for the key, 4 + 1000 for the value.
  const std::uint64_t one = 4 + 4 + 1 + 4 + 1000;
  // The arguments are the number of items and the bytes of all keys and values together: 4 + 1 * 8
  // + 1001 = 1013.
  EXPECT_EQ(one, AccountStore::AnswerBytes(1, 1 + 1000));
  EXPECT_EQ(1u, store->Settings(SettingKeys{"k"}, one).size()) << "at the bound: answered";
  EXPECT_THROW(store->Settings(SettingKeys{"k"}, one - 1), accounti_server::Refusal);
  // Each repeat adds 4 + 1 + 4 + 1000 = 1009 bytes, so 300 of them come to 302704 with the count,
  // far past 65536.
  EXPECT_THROW(store->Settings(SettingKeys(300, "k"), 64 * 1024), accounti_server::Refusal)
      << "one value asked many times counts each time";
  // Each "e" takes 4 + 1 + 4 + 0 = 9 bytes, so the bound of 22 is met exactly; any charge for the
  // missing key would pass it.
  EXPECT_EQ(2u, store->Settings(SettingKeys{"missing", "e", "e"}, 4 + 2 * 9).size())
      << "missing keys cost nothing, empty values only their lengths";
}

}  // namespace
