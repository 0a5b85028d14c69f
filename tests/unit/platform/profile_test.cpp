/*
 * Tests for the INI-style private profile reader and writer, run in a fresh folder made by the
 * ProfileDirTest fixture. Files are written raw with Put and read raw with Get, so each case pins
 * exact bytes on disk, including CRLF endings and Windows-1251 text made with Cp. Reads are
 * checked for case-blind names, first-match rules and trimming. Writes are checked for in-place
 * edits, deletions, refusals, mode 0600 and replacement by rename, with a before-rename hook used
 * to count, stall or interfere at the last step. The later tests cover writes put off while
 * another program fills the main file, changes kept until the file settles, and which files stay
 * parsed.
 */
#include "platform/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/profile_image.h"
#include "platform/text.h"
#include "unit/platform/profile_support.h"

namespace qv {
namespace {

using qv::testing::Cp;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A bare name, so it resolves inside the fixture's QUORVANE_INI_DIR folder.
const char* const kIni = "test.ini";

// Joins lines, each followed by end. CRLF is the default because that is what the writer produces,
// while LF fixtures show that reads accept either ending.
std::string Lines(std::initializer_list<std::string> lines, const char* end = "\r\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// Adds a read whose fallback is a visible marker, and a file's inode so that tests can tell a
// replacement by rename from an overwrite.
class Profile : public qv::testing::ProfileDirTest {
 protected:
  // The <default> fallback keeps a missing key apart from a key whose value is empty.
  std::string Read(const std::string& section, const std::string& key, const std::string& file = kIni) {
    return GetPrivateProfileString(section, key, "<default>", file);
  }
  ino_t Inode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(stat(PathOf(name).c_str(), &st), 0);
    return st.st_ino;
  }
};

// LF-ended lines, each pinning one reading rule: quotes, an inline ';', a line with no '=',
// Cyrillic names, a header missing its closing bracket, and a second [system] whose keys are never
// reached.
const std::string kReadFixture = Lines(
    {
        "; a comment before any section",
        "Stray=outside every section",
        "[System]",
        "Port = 8080   ",
        "Name=\"  quoted  \"",
        "Single='x'",
        "Unmatched=\"abc'",
        "Lone=\"",
        "Empty=",
        "Blanks=  \t ",
        "Inner=a = b ; c",
        "  ; Port=1 is a comment",
        "a line without an equals sign",
        "After=still [System]",
        "Port=9090",
        "[ Пользователи ]",
        "Иван = 1; 2;",
        "ёлка=tree\t",
        "[system]",
        "Port=7070",
        "Late=only in the second copy",
        "[Tabs]",
        "\tTabbed\t=\tv\t",
        "=no key",
        "[Open",
        "Key=in a header without its bracket",
    },
    "\n");

TEST_F(Profile, ReadsFollowTheProfileRules) {
  Put(kIni, Cp(kReadFixture));
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // The cases show these rules. A matching pair of quotes is stripped once and the blanks inside
  // it are kept. An unmatched or lone quote stays. A ';' after a value belongs to the value. A key
  // above every header belongs to no section.
  const Case cases[] = {
      {"System", "Port", "8080"},  // names case-blind, first key wins, value trimmed
      {"  SYSTEM ", " port\t", "8080"},
      {"System", "Name", "  quoted  "},
      {"System", "Single", "x"},
      {"System", "Unmatched", "\"abc'"},
      {"System", "Lone", "\""},
      {"System", "Empty", ""},
      {"System", "Blanks", ""},
      {"System", "Inner", "a = b ; c"},
      {"System", "After", "still [System]"},  // the line without "=" ends nothing
      {"System", "Late", "<default>"},        // the first section of the name wins
      {"System", "Missing", "<default>"},
      {"System", "Stray", "<default>"},
      {"пользователи", "ИВАН", "1; 2;"},
      {"ПОЛЬЗОВАТЕЛИ", "ЁЛКА", "tree"},
      {"Пользователи", "Ёлка", "tree"},
      {"Tabs", "Tabbed", "v"},
      {"Open", "Key", "in a header without its bracket"},
      {"Nowhere", "Port", "<default>"},
  };
  // Names and values both pass through Cp, so the Cyrillic cases compare Windows-1251 bytes and
  // test case folding on that code page.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(Read(Cp(c.section), Cp(c.key)), Cp(c.value));
  }
  EXPECT_EQ(Read("System", "Port", "missing.ini"), "<default>");
  // The last argument caps the result at 3 bytes: "a = b ; c" comes back as "a =". The default is
  // cut the same way, so "default" becomes "def".
  EXPECT_EQ(GetPrivateProfileString("System", "Inner", "", kIni, 3), "a =");
  EXPECT_EQ(GetPrivateProfileString("System", "Missing", "default", kIni, 3), "def");
}

TEST_F(Profile, IntegerReader) {
  Put(kIni, Lines({"[N]", "a=42", "b=-17", "c=+5", "d=12ab", "e=abc", "f=", "g=2147483648",
                   "h=-99999999999", "i=\"7\"", "j=- 5", "k=0x1F", "l=1.9"}));
  struct Case {
    const char* key;
    int value;
  };
  // The parser takes an optional sign and leading digits and stops at the first other byte: 12ab
  // gives 12, 1.9 gives 1 and 0x1F gives 0. It clamps to the int range, so 2147483648 gives
  // INT_MAX. Quotes are stripped first, and a value with no leading digit gives 0. Only an empty
  // or missing value returns the default.
  const Case cases[] = {
      {"a", 42}, {"b", -17},     {"c", 5},       {"d", 12}, {"e", 0}, {"f", -1}, {"g", INT_MAX},
      {"h", INT_MIN}, {"i", 7}, {"j", 0}, {"k", 0}, {"l", 1}, {"missing", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetPrivateProfileInt("N", c.key, -1, kIni), c.value);
  }
  EXPECT_EQ(GetPrivateProfileInt("N", "a", -1, "missing.ini"), -1);
}

TEST_F(Profile, SectionAndKeysComeInFileOrderOnce) {
  Put(kIni, Cp(kReadFixture));
  EXPECT_EQ(GetPrivateProfileSection(Cp("пользователи"), kIni),
            (Entries{{Cp("Иван"), Cp("1; 2;")}, {Cp("ёлка"), "tree"}}));
  // Each key comes once, in file order. The second Port, the lines without '=' and every key of
  // the later [system] copy are left out.
  EXPECT_EQ(GetPrivateProfileKeys("SYSTEM", kIni),
            (std::vector<std::string>{"Port", "Name", "Single", "Unmatched", "Lone", "Empty", "Blanks", "Inner",
                                      "After"}));
  EXPECT_TRUE(GetPrivateProfileSection("Nowhere", kIni).empty());
  EXPECT_TRUE(GetPrivateProfileKeys("System", "missing.ini").empty());
}

// Sections read at once, from a file read once (kept only as its bytes) or
// from the program's own: by the same rules as every other reading.
TEST_F(Profile, SectionsReadAtOnceFollowTheProfileRulesForAFileReadOnceAndTheProgramsOwn) {
  Put(kIni, Cp(kReadFixture));
  const std::string section[] = {"System", Cp("ПОЛЬЗОВАТЕЛИ"), "Tabs", "Open", "Nowhere", "system"};
  // The same checks run on a plain file and on the main profile, which stays parsed after use.
  // Both routes have to agree with GetPrivateProfileSection on the plain file.
  for (const std::string file : {std::string(kIni), std::string(kMainProfile)}) {
    SCOPED_TRACE(file);
    Put(file, Cp(kReadFixture));
    const ProfileSections read =
        ReadProfileSections({section[0], section[1], section[2], section[3], section[4], section[5]}, file);
    ASSERT_EQ(read.size(), std::size(section));
    for (size_t i = 0; i < read.size(); ++i) {
      Entries got;
      for (const auto& [k, v] : read[i]) got.emplace_back(k, v);
      EXPECT_EQ(got, GetPrivateProfileSection(section[i], kIni)) << section[i];
    }
    struct Case {
      size_t section;
      const char* key;
      const char* value;  // nullptr: not there
    };
    // Find takes an index into the requested list. Index 5 asks for "system" in lower case and
    // still gets the first [System]. An empty key finds nothing.
    const Case cases[] = {
        {0, "PORT", "8080"},  {0, "Late", nullptr}, {0, "Blanks", ""},   {0, "Missing", nullptr},
        {1, "ИВАН", "1; 2;"}, {1, "Ёлка", "tree"},  {2, "tabbed", "v"},  {2, "", nullptr},
        {3, "Key", "in a header without its bracket"}, {4, "Port", nullptr}, {5, "port", "8080"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const ProfileSections::Entry* e = read.Find(c.section, Cp(c.key));
      ASSERT_EQ(e != nullptr, c.value != nullptr);
      if (e) EXPECT_EQ(std::string(e->second), Cp(c.value));
    }
  }
}

TEST_F(Profile, WritesChangeOnlyWhatTheyName) {
  const std::vector<std::string> before = {
      "; settings", "[System]", "HttpPort = 80", "; keep me", "", "[Пользователи]", "Иван=1;", "[Tail]",
  };
  auto file = [](std::vector<std::string> lines, const char* end = "\r\n") {
    std::string out;
    for (const auto& l : lines) out += Cp(l) + end;
    return out;
  };
  // Builds an expected file from before by dropping lines [at, at + drop), inserting add there,
  // and ending every line with CRLF.
  auto with = [&](size_t at, std::vector<std::string> add, size_t drop = 0) {
    std::vector<std::string> lines = before;
    lines.erase(lines.begin() + static_cast<long>(at), lines.begin() + static_cast<long>(at + drop));
    lines.insert(lines.begin() + static_cast<long>(at), add.begin(), add.end());
    return file(lines);
  };
  struct Case {
    const char* what;
    std::string section;
    std::optional<std::string> key, value;
    std::string expected;
  };
  // A write that changes anything rewrites every line with CRLF, although the starting file uses
  // LF, while a deletion that finds nothing leaves the LF file untouched. A new key goes right
  // after the section's last entry, so in [System] it lands before "; keep me". Deleting a section
  // also removes its comment and blank lines, four lines in all.
  const Case cases[] = {
      {"replace in place keeping the key's spelling", "system", "HTTPPORT", "8080", with(2, {"HttpPort=8080"}, 1)},
      {"new key after the last entry", "System", "NewKey", "v", with(3, {"NewKey=v"})},
      {"new key in Cyrillic", Cp("ПОЛЬЗОВАТЕЛИ"), Cp("Пётр"), Cp("2; 3;"), with(7, {"Пётр=2; 3;"})},
      {"new key in an empty section", "tail", "k", "v", with(8, {"k=v"})},
      {"new section at the end", "Mail", "Host", "x", with(8, {"[Mail]", "Host=x"})},
      {"value written as given", "System", "Trail", "abc  ", with(3, {"Trail=abc  "})},
      {"null value deletes the key", Cp("пользователи"), Cp("ИВАН"), std::nullopt, with(6, {}, 1)},
      {"null key deletes the section", "SYSTEM", std::nullopt, std::nullopt, with(1, {}, 4)},
      {"deleting a missing key leaves the file", "System", "Nokey", std::nullopt, file(before, "\n")},
      {"deleting a missing section leaves the file", "Nowhere", std::nullopt, std::nullopt, file(before, "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kIni, file(before, "\n"));
    std::optional<std::string_view> key, value;
    if (c.key) key = *c.key;
    if (c.value) value = *c.value;
    EXPECT_TRUE(WritePrivateProfileString(c.section, key, value, kIni));
    EXPECT_EQ(Get(kIni), c.expected);
    if (c.key) {
      // Writes store the value as given, but reads trim and unquote it, so the expected read
      // passes the written value through ReadValue first.
      std::string expect = c.value ? std::string(profile::ReadValue(*c.value)) : "<default>";
      EXPECT_EQ(Read(c.section, *c.key), expect);
    }
  }
}

TEST_F(Profile, DuplicatesGoWithTheirDeletion) {
  Put(kIni, Lines({"[A]", "k=1", "x=1", "K=2", "[B]", "k=3", "[a]", "k=4"}));
  // Deleting k removes every case-blind match in the first [A], k and K alike, but leaves k in [B]
  // and in [a].
  EXPECT_TRUE(WritePrivateProfileString("A", "k", std::nullopt, kIni));
  EXPECT_EQ(Get(kIni), Lines({"[A]", "x=1", "[B]", "k=3", "[a]", "k=4"}));
  // Deleting a section by name removes every section of that name, here both [A] and [a].
  EXPECT_TRUE(WritePrivateProfileString("a", std::nullopt, std::nullopt, kIni));
  EXPECT_EQ(Get(kIni), Lines({"[B]", "k=3"}));
}

TEST_F(Profile, MissingFileIsCreatedWithMode0600) {
  // umask 0 makes the 0600 seen below the mode the writer itself chooses, not one narrowed by the
  // umask.
  mode_t old_mask = umask(0);
  EXPECT_TRUE(WritePrivateProfileString(Cp("Раздел"), Cp("Ключ"), Cp("значение"), kIni));
  umask(old_mask);
  EXPECT_EQ(Get(kIni), Cp(Lines({"[Раздел]", "Ключ=значение"})));
  struct stat st {};
  ASSERT_EQ(stat(PathOf(kIni).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A deletion in a missing file creates nothing.
  EXPECT_TRUE(WritePrivateProfileString("S", "k", std::nullopt, "other.ini"));
  EXPECT_NE(access(PathOf("other.ini").c_str(), F_OK), 0);
}

// Passwords live in the file: one made readable by others is closed to
// them by the next write.
TEST_F(Profile, RewriteKeepsTheLinkAndMakesTheFile0600) {
  Put("real.ini", Lines({"[S]", "k=1"}));
  ASSERT_EQ(chmod(PathOf("real.ini").c_str(), 0644), 0);
  // test.ini becomes a relative link to a file that others can read. The write has to go through
  // the link, keep the link, and replace what it points to.
  ASSERT_EQ(symlink("real.ini", PathOf(kIni).c_str()), 0);
  ino_t old_inode = Inode("real.ini");

  EXPECT_TRUE(WritePrivateProfileString("S", "k", "2", kIni));
  struct stat st {};
  ASSERT_EQ(lstat(PathOf(kIni).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(PathOf("real.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_ino, old_inode);  // replaced, not written over
  EXPECT_EQ(Get("real.ini"), Lines({"[S]", "k=2"}));
}

TEST_F(Profile, BareNamesLiveInTheProfileFolder) {
  // A name without a folder is placed in the profile folder, and an absolute path is used as
  // given.
  EXPECT_EQ(ProfilePath("Quorvane.ini"), dir_ + "/Quorvane.ini");
  EXPECT_EQ(ProfilePath("/elsewhere/x.ini"), "/elsewhere/x.ini");
  ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
  std::string given = PathOf("sub/Quorvane.ini");
  // The same base name at two places stays two separate files.
  EXPECT_TRUE(WritePrivateProfileString("S", "where", "sub", given));
  EXPECT_TRUE(WritePrivateProfileString("S", "where", "top", "Quorvane.ini"));
  EXPECT_EQ(Get("sub/Quorvane.ini"), Lines({"[S]", "where=sub"}));
  EXPECT_EQ(Get("Quorvane.ini"), Lines({"[S]", "where=top"}));
}

TEST_F(Profile, RefusedWritesLeaveTheFileAndSayOneLine) {
  const std::string before = Lines({"[S]", "k=1"});
  struct Case {
    std::string section;
    std::optional<std::string> key, value;
  };
  // Each case breaks the line format. A key is empty, blank, holds '=', a line break or NUL, or
  // starts with '[' or ';' after blanks. A value holds a line break or NUL. A section name is
  // empty, holds ']' or holds a line break. A deletion with an empty key is refused as well.
  const Case cases[] = {
      {"S", "", "v"},
      {"S", " \t", "v"},
      {"S", "a=b", "v"},
      {"S", "a\rb", "v"},
      {"S", "a\nb", "v"},
      {"S", std::string("a\0b", 3), "v"},
      {"S", "[k", "v"},
      {"S", " ;k", "v"},
      {"S", "k", "a\rb"},
      {"S", "k", "a\nb"},
      {"S", "k", std::string("a\0b", 3)},
      {"S", "", std::nullopt},
      {"", "k", "v"},
      {"a]b", "k", "v"},
      {"a\nb", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.section) + " " + ::testing::PrintToString(c.key) + " " +
                 ::testing::PrintToString(c.value));
    Put(kIni, before);
    std::optional<std::string_view> key, value;
    if (c.key) key = *c.key;
    if (c.value) value = *c.value;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePrivateProfileString(c.section, key, value, kIni));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n');
    EXPECT_EQ(Get(kIni), before);
  }
}

TEST_F(Profile, FilesThatCannotBeReadOrReplacedRefuseWrites) {
  ASSERT_EQ(mkdir(PathOf("folder.ini").c_str(), 0700), 0);
  const std::string no_folder = PathOf("absent/x.ini");
  // A folder standing where the file would be, and a file inside a missing folder: neither can be
  // replaced, so the write fails with one line on stderr and nothing reads back.
  for (const std::string& file : {std::string("folder.ini"), no_folder}) {
    SCOPED_TRACE(file);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", file));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(Read("S", "k", file), "<default>");
  }
}

TEST_F(Profile, OutsideEditIsSeenAtTheNextRead) {
  struct Case {
    const char* what;
    std::function<void()> edit;
    const char* expected;
  };
  // The edits cover each way a change can show: a new size, a new inode at the same size, only a
  // newer time at the same size and inode, and the file being gone.
  const Case cases[] = {
      {"rewritten in place with another size", [&] { Put(kIni, Lines({"[S]", "k=second"})); }, "second"},
      {"replaced by a new file of the same size",
       [&] {
         Put("new.ini", Lines({"[S]", "k=2nd"}));
         ASSERT_EQ(rename(PathOf("new.ini").c_str(), PathOf(kIni).c_str()), 0);
       },
       "2nd"},
      {"same size in place, later time",
       [&] {
         Put(kIni, Lines({"[S]", "k=two"}));
         timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, PathOf(kIni).c_str(), later, 0), 0);
       },
       "two"},
      {"removed", [&] { ASSERT_EQ(unlink(PathOf(kIni).c_str()), 0); }, "<default>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kIni, Lines({"[S]", "k=one"}));
    // Backdating the file ten seconds lets the third edit, which keeps size and inode, differ in
    // modification time.
    timespec earlier[2] = {{0, UTIME_OMIT}, {time(nullptr) - 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf(kIni).c_str(), earlier, 0), 0);
    ASSERT_EQ(Read("S", "k"), "one");
    c.edit();
    EXPECT_EQ(Read("S", "k"), c.expected);
  }
}

// Counts replacements through the before-rename hook, which receives the temporary file's path.
int g_replaces = 0;
void CountReplace(const std::string&) { ++g_replaces; }

TEST_F(Profile, BatchMakesOneReplace) {
  Put(kIni, Lines({"; kept", "[S]", "k=old"}));
  ino_t inode = Inode(kIni);
  g_replaces = 0;
  profile_testing::SetBeforeRenameHook(CountReplace);
  {
    // Writes inside nested batches, including the inner Commit, leave the bytes and inode on disk
    // alone. Only the end of the outermost batch replaces the file, and it does so once.
    ProfileBatch outer(kIni);
    EXPECT_TRUE(WritePrivateProfileString("S", std::nullopt, std::nullopt, kIni));
    {
      ProfileBatch inner(kIni);
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(WritePrivateProfileString("S", "k" + std::to_string(i), std::to_string(i), kIni));
      EXPECT_TRUE(inner.Commit());
    }
    ::testing::internal::CaptureStderr();
    // A refused write inside a batch still fails and reports, without spoiling the batch's other
    // changes.
    EXPECT_FALSE(WritePrivateProfileString("S", "a=b", "refused inside a batch too", kIni));
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(Read("S", "k49"), "49");  // reads see the batch
    EXPECT_EQ(Read("S", "k"), "<default>");
    EXPECT_EQ(Get(kIni), Lines({"; kept", "[S]", "k=old"}));
    EXPECT_EQ(Inode(kIni), inode);
    EXPECT_EQ(g_replaces, 0);
  }
  profile_testing::SetBeforeRenameHook(nullptr);
  // Leaving outer's scope wrote the batch without an explicit Commit.
  EXPECT_EQ(g_replaces, 1);
  std::string after = Get(kIni);
  // The comment before [S] survives. The deleted section was rebuilt after it in write order,
  // starting with k0.
  EXPECT_EQ(after.rfind("; kept\r\n[S]\r\nk0=0\r\n", 0), 0u) << after;
  EXPECT_EQ(profile::Image::Parse(after).Entries("S").size(), 50u);
}

TEST_F(Profile, FailedBatchFallsBackToTheFileOnDisk) {
  ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
  std::string file = PathOf("sub/x.ini");
  ProfileBatch batch(file);
  EXPECT_TRUE(WritePrivateProfileString("S", "k", "v", file));
  // Removing the folder makes the batch's final replace fail. The batch's changes are then
  // dropped, and reads go back to the disk, where k never was.
  ASSERT_EQ(rmdir(PathOf("sub").c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(batch.Commit());
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(Read("S", "k", file), "<default>");
  EXPECT_TRUE(batch.Commit());  // already ended
}

// Write end of the pipe to the parent, set only in the forked child.
int g_report_fd = -1;
// Hook that sends the temporary path to the parent and then blocks for good, leaving the child
// between writing the temporary file and renaming it until it is killed.
void ReportAndHang(const std::string& temp) {
  std::string line = temp + "\n";
  if (write(g_report_fd, line.data(), line.size()) < 0) _exit(2);
  for (;;) pause();
}

TEST_F(Profile, KilledBeforeTheRenameLeavesTheOldFileWhole) {
  const std::string old = Lines({"; comment", "[S]", "k=old", "other=kept"});
  Put(kIni, old);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child stalls inside the rename hook so that the parent can kill it at exactly that step.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    profile_testing::SetBeforeRenameHook(ReportAndHang);
    WritePrivateProfileString("S", "k", std::string(100000, 'n'), kIni);
    _exit(3);  // the hook never returns
  }
  // The parent closes its copy of the write end, so a child that dies early gives end of file
  // instead of a hang.
  close(fds[1]);
  std::string temp;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') temp += c;
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(temp.empty()) << "the child never reached the rename";

  EXPECT_EQ(temp.rfind(dir_ + "/", 0), 0u);  // in the same folder
  EXPECT_EQ(Get(kIni), old);
  EXPECT_EQ(Read("S", "k"), "old");
  // The temporary file survives the kill and holds the full new line, while the real file still
  // holds the old content.
  std::string written = Get(temp.substr(dir_.size() + 1));
  EXPECT_NE(written.find("k=" + std::string(100000, 'n') + "\r\n"), std::string::npos);
}

TEST_F(Profile, EveryByteButLineBreaksAndNulSurvivesInNamesAndValues) {
  std::string value = "<";
  // Every byte from 1 to 255 except CR and LF, wrapped in '<' and '>' so that neither trimming nor
  // quote stripping can touch the ends.
  for (int b = 1; b < 256; ++b)
    if (b != '\r' && b != '\n') value += static_cast<char>(b);
  value += ">";
  std::string key;
  // A key made of the bytes 0x80 to 0xFF. Reading it upper-cased, and parsing it back lower-cased,
  // tests case-blind matching across the code page's upper half.
  for (int b = 0x80; b < 256; ++b) key += static_cast<char>(b);
  EXPECT_TRUE(WritePrivateProfileString("S", key, value, kIni));
  EXPECT_EQ(Read("S", text::UpperCase(key)), value);
  EXPECT_EQ(*profile::Image::Parse(Get(kIni)).Find("s", text::LowerCase(key)), value);
}

// ---- writes that must not replace a file someone else is filling ----------

const char* const kMain = "Quorvane.ini";
// The main file's full content. Its three sections are what the put-off tests treat as the
// configuration a reading has to keep.
const std::string kWhole = Lines({"[System]", "HttpPort=3128", "[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;"});

// Sorted names in dir without "." and "..". A folder that cannot be opened gives an empty list.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A main file of its own for each case, whole and read once: the reading a
// later write stands on. Its path.
std::string TrustedMainFile(size_t n, const std::string& dir) {
  // Each case gets its own numbered subfolder, so one case's main file and its state do not carry
  // into the next.
  const std::string sub = dir + "/" + std::to_string(n);
  EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
  setenv("QUORVANE_INI_DIR", sub.c_str(), 1);  // the fixture's end unsets it
  std::ofstream(sub + "/" + kMain, std::ios::binary) << kWhole;
  EXPECT_EQ(GetPrivateProfileString("System", "HttpPort", "", kMain), "3128");
  return sub + "/" + kMain;
}

// Raw bytes of a file given by full path.
std::string Whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The settling time for one test.
struct Settle {
  // Sets how many seconds a reading that lost sections has to stay unchanged before it is written
  // on. Destruction puts back 30.
  explicit Settle(int seconds) { profile_testing::SetSettleSeconds(seconds); }
  ~Settle() { profile_testing::SetSettleSeconds(30); }
};

TEST_F(Profile, AWriteIsPutOffWhileAnotherProgramHoldsTheFileOpenForWriting) {
  struct Case {
    const char* what;
    int flags;
    std::string filled;    // what that program writes before it closes
    std::string expected;  // the file after our write then
  };
  const Case cases[] = {
      // (sleep 12; cat good.ini) > Quorvane.ini
      {"truncated, filled later through the same descriptor", O_TRUNC, kWhole,
       kWhole + Lines({"[Tickets]", "ivan=1;"})},
      // exec 3>>Quorvane.ini; ...; echo ... >&3
      {"held open to append", O_APPEND, Lines({"[Extra]", "k=v"}),
       kWhole + Lines({"[Extra]", "k=v", "[Tickets]", "ivan=1;"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // &c - cases is the case's index, which gives each case its own subfolder.
    const std::string path = TrustedMainFile(static_cast<size_t>(&c - cases), dir_);

    // A descriptor open for writing, truncating or appending, stands for another program filling
    // the file. fstat records the inode its writes land in.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags);
    ASSERT_GE(fd, 0);
    struct stat held {};
    ASSERT_EQ(fstat(fd, &held), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WritePrivateProfileString("Tickets", "ivan", "1;", kMain));
    EXPECT_FALSE(WritePrivateProfileString("Tickets", "ivan", "1;", kMain));  // the next save: still put off
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;  // said once
    EXPECT_NE(said.find("put off"), std::string::npos) << said;
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, held.st_ino);  // what that program writes still lands in the file

    ASSERT_EQ(write(fd, c.filled.data(), c.filled.size()), static_cast<ssize_t>(c.filled.size()));
    ASSERT_EQ(close(fd), 0);
    // Once the descriptor is closed, the write reads what that program left and adds [Tickets]
    // after it.
    EXPECT_TRUE(WritePrivateProfileString("Tickets", "ivan", "1;", kMain));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.expected);
  }
}

// The write a test makes: an Apply's, kept when it is put off.
bool KeptWrite(const std::string& section, const std::string& key, const std::string& value, bool& kept) {
  // The second argument keeps the batch's changes when its write is put off, and Kept() reports
  // whether they were kept.
  ProfileBatch batch(kMain, true);
  EXPECT_TRUE(WritePrivateProfileString(section, key, value, kMain));
  const bool written = batch.Commit();
  kept = batch.Kept();
  return written;
}

TEST_F(Profile, AReadingThatLostSectionsIsWrittenOnOnlyOnceItHasSettledAndNeverLosesTheConfigurationsOwn) {
  const std::string ticket = Lines({"[Tickets]", "ivan=1;"});
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> edit;
    bool lost;
    std::string expected;  // the file after the write
  };
  // A reading that still has every section is written at once. One that lost sections is kept and
  // waits for Settle. If only [PortMapping] went missing, the edit stands. Once [Users] is lost as
  // well, all of kWhole comes back instead of the file's remains.
  const Case cases[] = {
      {"a key changed and a section added: written at once",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << kWhole << "[Extra]\r\nk=v\r\n"; }, false,
       kWhole + Lines({"[Extra]", "k=v"}) + ticket},
      {"a section of its own removed by hand: taken as the edit it is",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << Lines({"[System]", "HttpPort=8080", "[Users]", "ivan=Ivan;"});
       },
       true, Lines({"[System]", "HttpPort=8080", "[Users]", "ivan=Ivan;"}) + ticket},
      // The configuration comes back whole, never one section alone.
      {"cut short before [Users]",
       [](const std::string& p) { std::ofstream(p, std::ios::binary) << Lines({"[System]", "HttpPort=8080"}); }, true,
       kWhole + ticket},
      {"emptied", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::trunc); }, true,
       kWhole + ticket},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, true, kWhole + ticket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = TrustedMainFile(static_cast<size_t>(&c - cases), dir_);
    c.edit(path);
    // whole marks the cases where the full configuration is put back. It picks the message checked
    // below.
    const bool whole = c.expected == kWhole + ticket;
    {
      // An hour's settle time means a reading that lost sections cannot have settled inside this
      // block.
      Settle wait(3600);
      ::testing::internal::CaptureStderr();
      bool kept = false;
      EXPECT_EQ(KeptWrite("Tickets", "ivan", "1;", kept), !c.lost);
      EXPECT_EQ(kept, c.lost);
      EXPECT_EQ(WriteOwedProfile(kMain), !c.lost);  // a timer's try: still too early
      const std::string said = ::testing::internal::GetCapturedStderr();
      if (c.lost) {
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(whole ? "[users], which it had; the whole" : "[portmapping], which it had; it is"),
                  std::string::npos) << said;
      }
    }
    if (c.lost) {
      Settle none(0);  // as when the file has stayed so long enough
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(WriteOwedProfile(kMain));  // the timer's next try, with the kept change
      const std::string said = ::testing::internal::GetCapturedStderr();
      // "written back" is printed only when the whole configuration was restored.
      EXPECT_EQ(said.find("written back") != std::string::npos, whole) << said;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.expected);
    // Afterwards nothing is owed and nothing is kept, whether or not the case lost sections.
    EXPECT_TRUE(WriteOwedProfile(kMain));  // nothing owed any more
    EXPECT_TRUE(KeptProfileChanges(kMain).empty());
  }
}

TEST_F(Profile, AtTheStopALostReadingSettlesInSeconds) {
  const std::string path = TrustedMainFile(0, dir_);
  // Emptying the file makes the current reading one that lost sections, so with an hour to settle
  // the first write is put off.
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  Settle wait(3600);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(WritePrivateProfileString("Tickets", "ivan", "1;", kMain));
  EXPECT_TRUE(ProfileWritePutOff(kMain));
  // After ProfileWritesAtStop the retries succeed within the 20-second loop, even though Settle
  // still asks for an hour.
  ProfileWritesAtStop();
  const auto start = std::chrono::steady_clock::now();
  while (!WritePrivateProfileString("Tickets", "ivan", "1;", kMain) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ProfileWritePutOff(kMain));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kWhole + Lines({"[Tickets]", "ivan=1;"}));
}

TEST_F(Profile, ChangesKeptFromAWritePutOffAreReadAndWrittenOnceTheOtherProgramIsDone) {
  const std::string path = TrustedMainFile(0, dir_);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  {
    // A batch made without keeping drops its change when put off, so [Tickets] never appears.
    ProfileBatch dropped(kMain);
    EXPECT_TRUE(WritePrivateProfileString("Tickets", "ivan", "1;", kMain));
    EXPECT_FALSE(dropped.Commit());
    EXPECT_FALSE(dropped.Kept());
  }
  bool kept = false;
  // The kept change shows in reads at once, although the file on disk is still kWhole.
  EXPECT_FALSE(KeptWrite("System", "HttpPort", "8080", kept));
  EXPECT_TRUE(kept);
  EXPECT_TRUE(ProfileWritePutOff(kMain));
  EXPECT_EQ(KeptProfileChanges(kMain), std::vector<std::string>{"[System] HttpPort"});
  EXPECT_EQ(GetPrivateProfileString("System", "HttpPort", "", kMain), "8080");
  EXPECT_EQ(GetPrivateProfileString("Tickets", "ivan", "none", kMain), "none");
  EXPECT_FALSE(WriteOwedProfile(kMain));  // still held open
  EXPECT_EQ(Whole(path), kWhole);

  const std::string theirs = Lines({"[Extra]", "k=v"});
  ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(GetPrivateProfileString("Extra", "k", "", kMain), "v");  // their reading, with the change made again
  EXPECT_EQ(GetPrivateProfileString("System", "HttpPort", "", kMain), "8080");
  EXPECT_TRUE(WriteOwedProfile(kMain));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;  // the put-off said once
  // The kept HttpPort is applied over their reading, so [Extra] stays after the original sections.
  EXPECT_EQ(Whole(path), Lines({"[System]", "HttpPort=8080", "[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;",
                                 "[Extra]", "k=v"}));
  EXPECT_TRUE(KeptProfileChanges(kMain).empty());
  EXPECT_FALSE(ProfileWritePutOff(kMain));
}

// A value is taken from a file only when a write could stand on it: whole
// as read, and nobody filling it.
TEST_F(Profile, AWholeValueComesOnlyFromAFileNoOtherProgramIsFilling) {
  struct Case {
    const char* what;
    std::string bytes;  // what is in the file, in place, when the value is read
    bool held;          // and the writer still holds it open
    int settle;         // seconds a reading that lost sections needs
    bool whole;
    std::optional<std::string> value;
  };
  // cut stops two bytes into "web=1", so [PortMapping] is there but its only line is torn.
  const std::string cut = kWhole.substr(0, kWhole.find("web=1") + 2);  // every section there
  const Case cases[] = {
      {"as it was", kWhole, false, 30, true, "3128"},
      {"a key edited by hand", Lines({"[System]", "HttpPort=18080", "[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;"}),
       false, 30, true, "18080"},
      {"a key removed by hand", Lines({"[System]", "[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;"}), false, 30,
       true, std::nullopt},
      // cat backup.ini > Quorvane.ini, paused
      {"torn in the key, filled in place", "[System]\r\nHttpPort=31", true, 30, false, std::nullopt},
      {"torn in its last section, filled in place", cut, true, 30, false, std::nullopt},
      {"the writer gone, sections lost", "[System]\r\nHttpPort=31", false, 30, false, std::nullopt},
      // Lost for good: the whole configuration would be put back.
      {"the writer gone long ago, [Users] lost", "[System]\r\nHttpPort=31", false, 0, false, std::nullopt},
      {"[PortMapping] removed by hand long ago", Lines({"[System]", "HttpPort=8080", "[Users]", "ivan=Ivan;"}), false,
       0, true, "8080"},
      // [System] last: every section is there, and the writer stopped in the
      // value and closed the file (a copy cut short, a crash).
      {"cut in the last line's value, the writer gone",
       Lines({"[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;", "[System]"}) + "HttpPort=31", false, 30, false,
       std::nullopt},
      {"cut between CR and LF, the writer gone",
       Lines({"[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;", "[System]"}) + "HttpPort=3128\r", false, 30, false,
       std::nullopt},
      {"the last line whole", Lines({"[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;", "[System]", "HttpPort=3128"}),
       false, 30, true, "3128"},
      {"another key unended after it",
       Lines({"[Users]", "ivan=Ivan;", "[PortMapping]", "web=1;", "[System]", "HttpPort=3128"}) + "Other=1", false, 30,
       true, "3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = TrustedMainFile(static_cast<size_t>(&c - cases), dir_);
    // Truncating and writing in place keeps the inode, as a program filling the file would. The
    // descriptor stays open when held is set.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    if (!c.held) {
      ASSERT_EQ(close(fd), 0);
    }
    Settle settle(c.settle);
    // Lower-case names show the whole-file lookup is case-blind too.
    const WholeFileValue got = GetWholeProfileString("system", "httpport", kMain);
    EXPECT_EQ(got.whole, c.whole);
    EXPECT_EQ(got.value, c.value);
    // Only held cases go on to finish the file.
    if (!c.held) continue;
    // Once the writer is done, the file it filled is read.
    const std::string rest = kWhole.substr(c.bytes.size());
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(close(fd), 0);
    const WholeFileValue done = GetWholeProfileString("System", "HttpPort", kMain);
    EXPECT_TRUE(done.whole);
    EXPECT_EQ(done.value, "3128");
  }
}

// Path the rename hooks act on, set before each hook is installed.
std::string g_edit_path;
// Rewrites the target in place between the reading and the rename, like a hand edit at the worst
// moment.
void EditBeforeTheRename(const std::string&) {
  std::ofstream(g_edit_path, std::ios::binary | std::ios::trunc) << Lines({"[S]", "k=theirs", "x=1"});
}

int g_held = -1;
// Opens the target for appending once and leaves the descriptor in g_held, so the rename finds it
// held open. The test closes it afterwards.
void OpenForWritingBeforeTheRename(const std::string&) {
  if (g_held < 0) g_held = open(g_edit_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

TEST_F(Profile, AnEditBetweenTheReadingAndTheRenameIsNotWrittenOver) {
  for (const char* file : {kMain, kIni}) {
    SCOPED_TRACE(file);
    Put(file, Lines({"[S]", "k=old"}));
    ASSERT_EQ(Read("S", "k", file), "old");
    g_edit_path = PathOf(file);
    profile_testing::SetBeforeRenameHook(EditBeforeTheRename);
    ::testing::internal::CaptureStderr();
    const bool written = WritePrivateProfileString("S", "k", "ours", file);
    profile_testing::SetBeforeRenameHook(nullptr);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_NE(said.find("put off"), std::string::npos) << said;
    EXPECT_EQ(Get(file), Lines({"[S]", "k=theirs", "x=1"}));
    // On the second pass, Quorvane.ini from the first pass is still there, hence two names.
    EXPECT_EQ(Listing(dir_).size(), file == kIni ? 2u : 1u);  // no temporary file left
    EXPECT_TRUE(WritePrivateProfileString("S", "k", "ours", file));  // the next try stands on their file
    EXPECT_EQ(Get(file), Lines({"[S]", "k=ours", "x=1"}));
  }
  // A program that opened the file to fill it but has written nothing yet:
  // the rename would take what it writes out of sight.
  Put(kIni, Lines({"[S]", "k=old"}));
  ASSERT_EQ(Read("S", "k", kIni), "old");
  g_edit_path = PathOf(kIni);
  profile_testing::SetBeforeRenameHook(OpenForWritingBeforeTheRename);
  ::testing::internal::CaptureStderr();
  const bool written = WritePrivateProfileString("S", "k", "ours", kIni);
  profile_testing::SetBeforeRenameHook(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_NE(said.find("open for writing"), std::string::npos) << said;
  EXPECT_EQ(Get(kIni), Lines({"[S]", "k=old"}));
  EXPECT_EQ(Listing(dir_).size(), 2u);  // no temporary file left
  ASSERT_GE(g_held, 0);
  close(g_held);
  g_held = -1;
  EXPECT_TRUE(WritePrivateProfileString("S", "k", "ours", kIni));
  EXPECT_EQ(Get(kIni), Lines({"[S]", "k=ours"}));
}

TEST_F(Profile, AWritePastTheFileSizeLimitFailsLikeAnyWriteAndLeavesNoTemporaryFile) {
  const std::string before = Lines({"[S]", "k=old"});
  Put(kIni, before);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stderr goes into the pipe so that the parent can check the failure message.
    dup2(err[1], STDERR_FILENO);
    SetUpProcess();
    const rlimit lim{2048, RLIM_INFINITY};
    // A 2048-byte file size limit makes writing the 5000-byte value fail partway. The child exits
    // 0 only if the write reports failure.
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(WritePrivateProfileString("S", "k", std::string(5000, 'n'), kIni) ? 3 : 0);
  }
  // Closing the parent's write end lets the read loop see end of file once the child exits.
  close(err[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
  EXPECT_NE(said.find("File too large"), std::string::npos) << said;
  EXPECT_EQ(Get(kIni), before);
  // Only test.ini remains: the partly written temporary file was removed.
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{kIni});
}

TEST_F(Profile, OnlyThisProgramsOwnTemporaryFilesAreRemovedAsLeftovers) {
  Put(kIni, "[S]\r\n");
  // Leftovers match strictly: a leading dot, the file name, a dot, then exactly six letters or
  // digits. The kept names miss by length, by a dash, by a missing dot, or by another base name.
  const std::vector<std::string> ours = {".test.ini.AbC123", ".test.ini.zz9ZZ9"};
  std::vector<std::string> kept = {kIni, ".test.ini.AbC12", ".test.ini.AbC1234", ".test.ini.Ab-123", "test.ini.AbC123",
                                   ".other.ini.AbC123", ".test.iniXAbC123"};
  for (const auto& n : ours) Put(n, "[S]\r\nsecret=*x\r\n");
  for (const auto& n : kept)
    if (n != kIni) Put(n, "x");
  // A link and a folder with matching names are kept too. Only plain files count as leftovers.
  ASSERT_EQ(symlink(PathOf(kIni).c_str(), PathOf(".test.ini.Link99").c_str()), 0);
  ASSERT_EQ(mkdir(PathOf(".test.ini.Dir999").c_str(), 0700), 0);
  kept.insert(kept.end(), {".test.ini.Link99", ".test.ini.Dir999"});
  if (geteuid() == 0) {  // a file of another user is not ours to remove
    Put(".test.ini.Other9", "x");
    ASSERT_EQ(chown(PathOf(".test.ini.Other9").c_str(), 65534, 65534), 0);
    kept.push_back(".test.ini.Other9");
  }
  EXPECT_EQ(RemoveProfileLeftovers(kIni), ours.size());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Listing(dir_), kept);
}

TEST_F(Profile, OnlyTheMainFileStaysParsedAfterItsUse) {
  Put(kMain, Lines({"[S]", "k=main"}));
  Put("other.ini", Lines({"[S]", "k=other"}));
  const std::string other = PathOf("other.ini");
  EXPECT_EQ(Read("S", "k", kMain), "main");
  EXPECT_EQ(Read("S", "k", other), "other");
  EXPECT_EQ(GetPrivateProfileSections({"S", "T"}, other).at(0).size(), 1u);
  // Reading other.ini, reading sections from it, and writing test.ini all leave no parsed copy
  // behind. Only the main file's copy stays.
  EXPECT_TRUE(WritePrivateProfileString("S", "k", "2", "test.ini"));
  EXPECT_EQ(profile_testing::ParsedFiles(), std::vector<std::string>{PathOf(kMain)});
  {
    ProfileBatch batch(other);
    EXPECT_EQ(profile_testing::ParsedFiles().size(), 2u);  // while it is in use
  }
  // The batch's end drops other.ini's parsed copy again.
  EXPECT_EQ(profile_testing::ParsedFiles(), std::vector<std::string>{PathOf(kMain)});
}

}  // namespace
}  // namespace qv
