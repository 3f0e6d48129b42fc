// Account-id files by names that come from clients: only files inside the data directory, and
// none of the server's own, are read or written, whatever the name or the links on disk say;
// a save is whole or nothing, a kill -9 too.
#include <accounti/ToString.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccountIdFiles.h"
#include "TempDirectory.h"

using accounti_server::AccountIdFiles;
using accounti_server::ConfinedDirectory;
using examples_testing::TempDirectory;
using namespace zam::iface::accounti;

namespace {

// The outside file holds a valid account id, so that a read through a hole would succeed and
// show, and a write through one would change it.
constexpr char kSecret[] = "stolen-id\n";
// An accounting log in the log directory inside the data directory, as the server has it by
// default; the server's own files must be out of reach of account-id names.
constexpr char kLogFile[] = "data/logs/accounting-2024-05-01.log";
constexpr char kLogRecord[] = "time=2024-05-01T09:30:00.250Z user=\"alice\"\n";

// The tests of this file share this tree: a data directory, a secret beside it and a log below it.
// The object under test is confined to "data" and told to keep out of "data/logs", which it is
// given by Id() and not by name. A new fixture is built for each test, so no test sees another's
// files.
struct AccountIdFilesFixture : ::testing::Test {
  AccountIdFilesFixture() {
    temp.MakeDirectory("data");
    temp.Write("outside/secret", kSecret);
    temp.Write(kLogFile, kLogRecord);
    // The log has to be written before this line. Nothing else makes data/logs, and the result of
    // opening it is dereferenced at once to get its Id().
    files = std::make_unique<AccountIdFiles>(ConfinedDirectory::Open(temp / "data"),
                                             ConfinedDirectory::Avoided{ConfinedDirectory::Open(temp / "data/logs")->Id()});
  }
  // The target goes into the link as given, so a relative one is resolved from the link's own
  // directory: "../outside/secret" in data/rel leads to outside/secret. The name is taken below
  // the temporary directory. A failed ASSERT here leaves this helper, not the test that called it.
  void Link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(0, ::symlink(target.c_str(), (temp / name).c_str())) << name;
  }

  // Declared before files, so it is built first and destroyed last: files is given directories
  // that lie in it.
  TempDirectory temp;
  std::unique_ptr<AccountIdFiles> files;
};

// One row is one test. The label becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct HostileName {
  const char* label;
  std::string name;  // empty with absolute: the absolute path of the outside file
  // Needed because the temporary path is known only at run time, while the table is static. The
  // row "Empty" has the same empty name with false here, and does pass the empty string.
  bool absolute;
  // Prepares the data directory.
  std::function<void(AccountIdFilesFixture&)> setup;
};

void Nothing(AccountIdFilesFixture&) {}
// The content is a valid id, so when a row using it is refused, the name or the kind of file must
// be the reason and not what the file holds.
void GoodFile(AccountIdFilesFixture& f) { f.temp.Write("data/good", "good-id\n"); }

// Where a name could lead to a file, that file mostly exists and holds a valid id, so a missing
// check shows as a successful load. ZeroByteHidesAParent gives its length, 26, because a string
// built from the bare literal would end at the zero byte and be plain "good".
const HostileName kHostileNames[] = {
    {"AbsolutePath", "", true, Nothing},
    {"Parent", "../outside/secret", false, Nothing},
    {"ParentAfterADirectory", "sub/../../outside/secret", false,
     [](AccountIdFilesFixture& f) { f.temp.MakeDirectory("data/sub"); }},
    {"ParentAlone", "..", false, Nothing},
    {"Dot", "./good", false, GoodFile},
    {"Empty", "", false, Nothing},
    {"TrailingSlash", "good/", false, GoodFile},
    {"DoubleSlash", "sub//good", false, [](AccountIdFilesFixture& f) { f.temp.Write("data/sub/good", "good-id\n"); }},
    {"ZeroByteHidesAParent", std::string("good\0/../../outside/secret", 26), false, GoodFile},
    {"SymlinkToAFileOutside", "link", false,
     [](AccountIdFilesFixture& f) { f.Link(f.temp / "outside/secret", "data/link"); }},
    {"RelativeSymlinkOut", "rel", false, [](AccountIdFilesFixture& f) { f.Link("../outside/secret", "data/rel"); }},
    {"SymlinkedDirectoryOut", "dir/secret", false,
     [](AccountIdFilesFixture& f) { f.Link(f.temp / "outside", "data/dir"); }},
    {"DanglingSymlinkOut", "dangling", false,
     [](AccountIdFilesFixture& f) { f.Link(f.temp / "outside/new", "data/dangling"); }},
    {"SymlinkInside", "inlink", false,
     [](AccountIdFilesFixture& f) {
       // The link's target is made as well: following the link would find a good id, so the
       // refusal can't come from a dangling link.
       GoodFile(f);
       f.Link("good", "data/inlink");
     }},
    {"HardLinkToAFileOutside", "hard", false,
     [](AccountIdFilesFixture& f) {
       // A hard link has no target to inspect and looks like a regular file inside the directory,
       // yet writing to it in place would change outside/secret.
       ASSERT_EQ(0, ::link((f.temp / "outside/secret").c_str(), (f.temp / "data/hard").c_str()));
     }},
    {"Fifo", "fifo", false,
     [](AccountIdFilesFixture& f) { ASSERT_EQ(0, ::mkfifo((f.temp / "data/fifo").c_str(), 0600)); }},
    {"Directory", "sub", false, [](AccountIdFilesFixture& f) { f.temp.MakeDirectory("data/sub"); }},
    {"TheStore", "accounti.db", false,
     [](AccountIdFilesFixture& f) { f.temp.Write("data/accounti.db", "store-id\n"); }},
    {"TheLock", "accounti.lock", false, [](AccountIdFilesFixture& f) { f.temp.Write("data/accounti.lock", ""); }},
    {"TooLong", std::string(2000, 'a'), false, Nothing},
    {"AnAccountingLog", "logs/accounting-2024-05-01.log", false, Nothing},
    {"AnyFileOfTheLogDirectory", "logs/mine", false,
     [](AccountIdFilesFixture& f) { f.temp.Write("data/logs/mine", "good-id\n"); }},
    {"TheLogDirectoryBelowADirectory", "logs/sub/mine", false,
     [](AccountIdFilesFixture& f) { f.temp.Write("data/logs/sub/mine", "good-id\n"); }},
    {"ALogFileNameOutsideTheLogDirectory", "accounting-2024-05-01.log", false,
     [](AccountIdFilesFixture& f) { f.temp.Write("data/accounting-2024-05-01.log", "good-id\n"); }},
    {"TheStoresJournal", "accounti.db-journal", false, Nothing},
    {"AServerFileInADirectory", "sub/accounti.db", false,
     [](AccountIdFilesFixture& f) { f.temp.Write("data/sub/accounti.db", "good-id\n"); }},
    {"TheFileOfASaveUnderWay", std::string(AccountIdFiles::kTemporaryPrefix) + "abc", false, Nothing},
};

struct HostileNameTest : AccountIdFilesFixture, ::testing::WithParamInterface<HostileName> {};

// The base fixture has built the tree by now, and the row's setup adds its own trap to it. Both
// directions are then tried with the same name, and the files that must not change are compared
// with their earlier content.
TEST_P(HostileNameTest, IsRefusedForReadingAndWritingAndNothingOutsideChanges) {
  const HostileName& c = GetParam();
  c.setup(*this);
  const std::string name = c.absolute ? temp / "outside/secret" : c.name;
  // Both snapshots are taken after setup, since setup is what creates these files in the rows that
  // have them.
  const std::string storeBefore = temp.Read("data/accounti.db");
  const std::string goodBefore = temp.Read("data/good");

  // Load goes first, so its result can't come from a file that Save has just made. Where the name
  // doesn't exist on disk, as with TheStoresJournal, Load would fail anyway, and it is the refused
  // Save that proves the rule.
  AccountIdFiles::Loaded loaded = files->Load(name);
  EXPECT_EQ(RESULT_READ_ERROR, loaded.result) << ToString(loaded.result);
  EXPECT_EQ("", loaded.accountId);
  EXPECT_EQ(RESULT_WRITE_ERROR, files->Save(name, "new-id"));

  EXPECT_EQ(kSecret, temp.Read("outside/secret"));
  // Creating a file through the link of DanglingSymlinkOut would make this one.
  EXPECT_FALSE(temp.Exists("outside/new"));
  EXPECT_EQ(storeBefore, temp.Read("data/accounti.db"));
  EXPECT_EQ(goodBefore, temp.Read("data/good")) << "a link to a file inside is refused too, not followed";
  EXPECT_EQ(kLogRecord, temp.Read(kLogFile));
}

INSTANTIATE_TEST_SUITE_P(AccountIdFiles, HostileNameTest, ::testing::ValuesIn(kHostileNames),
                         [](const ::testing::TestParamInfo<HostileName>& info) { return info.param.label; });

// The id is empty in the rows that expect an error: a failed load hands out no part of what it
// read.
struct Content {
  const char* label;
  std::string bytes;
  Result result;
  std::string accountId;
};

// One line feed at the end is dropped, and 1 to 128 printable characters without blanks must
// remain. The limit counts the id and not the file: 128 letters and a line feed are 129 bytes and
// pass, 129 letters are as many bytes and fail. "acc-1\n\n" fails because a line feed is still
// there after the first is dropped. The literal in Binary is split because \x7f would otherwise
// take the E as another hex digit.
const Content kContents[] = {
    {"IdAndLineFeed", "acc-1\n", RESULT_NO_ERROR, "acc-1"},
    {"IdAlone", "acc-1", RESULT_NO_ERROR, "acc-1"},
    {"LongestId", std::string(128, 'x') + "\n", RESULT_NO_ERROR, std::string(128, 'x')},
    {"PunctuationIsPrintable", "a.b_c-d@e:f+1\n", RESULT_NO_ERROR, "a.b_c-d@e:f+1"},
    {"Empty", "", RESULT_SYNTAX_ERROR, ""},
    {"LineFeedAlone", "\n", RESULT_SYNTAX_ERROR, ""},
    {"OneTooLong", std::string(129, 'x'), RESULT_SYNTAX_ERROR, ""},
    {"Huge", std::string(1 << 20, 'x'), RESULT_SYNTAX_ERROR, ""},
    {"Blank", "acc 1\n", RESULT_SYNTAX_ERROR, ""},
    {"TwoLines", "acc-1\nacc-2\n", RESULT_SYNTAX_ERROR, ""},
    {"TwoLineFeeds", "acc-1\n\n", RESULT_SYNTAX_ERROR, ""},
    {"CarriageReturn", "acc-1\r\n", RESULT_SYNTAX_ERROR, ""},
    {"ZeroByte", std::string("acc\0-1", 6), RESULT_SYNTAX_ERROR, ""},
    {"NotAscii", "k\xc3\xa4se\n", RESULT_SYNTAX_ERROR, ""},
    {"Binary",
     std::string("\x7f"
                 "ELF\x02\x01\x01",
                 7),
     RESULT_SYNTAX_ERROR, ""},
};

struct ContentTest : AccountIdFilesFixture, ::testing::WithParamInterface<Content> {};

TEST_P(ContentTest, IsReadAsAnAccountIdOrRefusedAsSyntax) {
  const Content& c = GetParam();
  // The name is a plain one that the name rules accept, so the content alone decides the result.
  temp.Write("data/file", c.bytes);
  AccountIdFiles::Loaded loaded = files->Load("file");
  EXPECT_EQ(c.result, loaded.result) << ToString(loaded.result);
  EXPECT_EQ(c.accountId, loaded.accountId);
}

INSTANTIATE_TEST_SUITE_P(AccountIdFiles, ContentTest, ::testing::ValuesIn(kContents),
                         [](const ::testing::TestParamInfo<Content>& info) { return info.param.label; });

// The names in the directory, sorted.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  // A directory that can't be opened gives an empty list, which the caller's comparison then shows
  // as a difference.
  if (DIR* directory = ::opendir(path.c_str())) {
    while (struct dirent* entry = ::readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
  }
  // readdir returns names in no fixed order, and the caller compares whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AccountIdFilesFixture, SavedIdLoadsBackAndReplacesALongerContentLeavingNothingElse) {
  // The old content is 101 bytes and the new one 6. Writing over it in place without truncating
  // would leave 95 old bytes behind the new id.
  temp.Write("data/mine", std::string(100, 'z') + "\n");
  EXPECT_EQ(RESULT_NO_ERROR, files->Save("mine", "acc-7"));
  EXPECT_EQ("acc-7\n", temp.Read("data/mine"));
  AccountIdFiles::Loaded loaded = files->Load("mine");
  EXPECT_EQ(RESULT_NO_ERROR, loaded.result);
  EXPECT_EQ("acc-7", loaded.accountId);
  // "logs" comes from the fixture, so "mine" is the one name the save may leave.
  EXPECT_EQ((std::vector<std::string>{"logs", "mine"}), Entries(temp / "data")) << "no file of the save is left";
}

// A save writes a new file and renames it over the old one: killed at any moment, the file
// holds the old id or a new one, never less. The child saves without end and is killed at a
// later point of its work each round; whenever that is, the check holds.
TEST_F(AccountIdFilesFixture, AKillDuringASaveLeavesTheOldIdOrTheNewOne) {
  ASSERT_EQ(RESULT_NO_ERROR, files->Save("target", "old-id"));
  // The delays run from 0 to 8700 microseconds in steps of 300, so the kills fall at different
  // points of a save.
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // The loop has no end on purpose: the child must not return into the test framework it was
      // forked with, and SIGKILL is what stops it.
      for (unsigned i = 0;; ++i) files->Save("target", i % 2 == 0 ? "new-a" : "new-b");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    // Waiting reaps the child and makes sure it has ended before the file is read.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    std::string content = temp.Read("data/target");
    // The old id stays a valid outcome because a child killed early, as in round 0 without a
    // delay, may not have finished one save.
    EXPECT_TRUE(content == "old-id\n" || content == "new-a\n" || content == "new-b\n")
        << "round " << round << ": \"" << content << "\"";
  }
}

TEST_F(AccountIdFilesFixture, SaveCreatesAFileOnlyTheServerMayRead) {
  EXPECT_EQ(RESULT_NO_ERROR, files->Save("new", "acc-1"));
  struct stat status {};
  ASSERT_EQ(0, ::stat((temp / "data/new").c_str(), &status));
  // The mask removes the file type from the mode. The comparison is exact, so 0640 or 0644 would
  // fail.
  EXPECT_EQ(0600u, status.st_mode & 0777u);
}

TEST_F(AccountIdFilesFixture, NamesWithQuotesAndSqlAreJustFileNames) {
  for (std::string name : {"it's", "\"quoted\"", "x'); DROP TABLE accounts; --", "sub/a b;c"}) {
    // Save makes no directories, so the parent of "sub/a b;c" has to be there first.
    if (name.find('/') != std::string::npos) temp.MakeDirectory("data/sub");
    EXPECT_EQ(RESULT_NO_ERROR, files->Save(name, "acc-1")) << name;
    EXPECT_EQ("acc-1\n", temp.Read("data/" + name)) << name;
    EXPECT_EQ(RESULT_NO_ERROR, files->Load(name).result) << name;
  }
}

TEST_F(AccountIdFilesFixture, AnIdThatCouldNotBeReadBackIsNotWritten) {
  // Save applies the rules that Load applies to content. The ids are strings with explicit lengths
  // where needed: "a\0b" would otherwise shrink to the valid id "a".
  for (const std::string& id :
       {std::string(), std::string("two words"), std::string("a\nb"), std::string("a\0b", 3), std::string(129, 'x')}) {
    EXPECT_EQ(RESULT_SYNTAX_ERROR, files->Save("target", id)) << id;
    // The refusal must come before a file is created under the name, since an empty or partial one
    // would be a syntax error on the next load.
    EXPECT_FALSE(temp.Exists("data/target")) << id;
  }
}

TEST_F(AccountIdFilesFixture, MissingFileAndMissingDirectoryAreReadErrors) {
  EXPECT_EQ(RESULT_READ_ERROR, files->Load("absent").result);
  EXPECT_EQ(RESULT_READ_ERROR, files->Load("nodir/absent").result);
  EXPECT_EQ(RESULT_WRITE_ERROR, files->Save("nodir/absent", "acc-1")) << "no directory is made for a name";
}

}  // namespace
