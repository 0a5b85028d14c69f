/*
 * Tests three parts of the service installer: UnitText rendering UnitSettings as systemd unit
 * text, SettingsFromEnvironment building those settings from the QUORVANE_* variables and the
 * program path, and OpenToOthers judging whether anyone but root could change the program or a
 * folder above it. UnitText is checked both for its quoting and for the inputs it refuses. The two
 * later tests change process-wide state (the current directory, the environment and file modes)
 * and put it back before they end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/service.h"

namespace qv::service {
namespace {

// The program path packs a space, a percent sign, a dollar, a quote and a backslash, so every
// quoting rule shows in one ExecStart line.
TEST(UnitText, QuotesValuesTheWaySystemdReadsThem) {
  UnitSettings s;
  s.program = "/opt/my gate/100%/$HOME/a\"b\\c/Daemonize";
  s.environment = {{"QUORVANE_HOME", "/srv/q 50%"}, {"QUORVANE_INI_DIR", "/etc/$q"}};
  const std::string text = UnitText(s);
  // Specifiers doubled everywhere, variables only where systemd expands them.
  EXPECT_NE(text.find("\nExecStart=\"/opt/my gate/100%%/$$HOME/a\\\"b\\\\c/Daemonize\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEnvironment=\"QUORVANE_HOME=/srv/q 50%%\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"QUORVANE_INI_DIR=/etc/$q\"\n"), std::string::npos) << text;
  // An empty user or working directory leaves its whole line out of the unit.
  EXPECT_EQ(text.find("User="), std::string::npos);  // root
  EXPECT_EQ(text.find("WorkingDirectory="), std::string::npos);
  // WorkingDirectory is written without quotes, but its percent sign is still doubled: "/srv/q
  // 50%" becomes "/srv/q 50%%".
  s.workingDirectory = "/srv/q 50%";
  EXPECT_NE(UnitText(s).find("\nWorkingDirectory=/srv/q 50%%\n"), std::string::npos);
  s.user = "quorvane";
  EXPECT_NE(UnitText(s).find("\nUser=quorvane\n"), std::string::npos);
}

TEST(UnitText, RefusesWhatWouldBreakTheFile) {
  // Fields go in the order program, environment, user, workingDirectory; the cases hold line
  // breaks that would add keys, a user with a blank, relative paths, and a trailing blank.
  const UnitSettings cases[] = {
      {"/opt/a\nExecStartPre=/bin/evil", {}, "", ""},
      {"/opt/a", {{"QUORVANE_HOME", "/x\r\n[Service]"}}, "", ""},
      {"/opt/a", {}, "root\nUser=x", ""},
      {"/opt/a", {}, "a b", ""},
      // systemd would take these from "/", not from where the installer meant.
      {"Daemonize", {}, "", ""},
      {"/opt/a", {{"QUORVANE_HOME", "home"}}, "", ""},
      {"/opt/a", {}, "", "home"},
      {"/opt/a", {}, "", "/srv/q\n[Service]"},
      {"/opt/a", {}, "", "/srv/q "},
  };
  // An empty result is how UnitText refuses; the message prints the fields so a failing case can
  // be told apart.
  for (const auto& s : cases) EXPECT_EQ(UnitText(s), "") << s.program << s.user << s.workingDirectory;
}

// mkdtemp turns the XXXXXX template into a fresh, unique folder, and the destructor removes it
// along with everything inside.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-service-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// The test changes into the temporary folder so that relative values resolve there: "home/"
// becomes here.path + "/home" without its trailing slash, while the absolute INI folder passes
// through unchanged.
TEST(SettingsFromEnvironment, RelativeFoldersAreTakenFromWhereTheInstallerRuns) {
  TempFolder here;
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(chdir(here.path.c_str()), 0);
  setenv("QUORVANE_HOME", "home/", 1);
  setenv("QUORVANE_INI_DIR", "/etc/quorvane", 1);
  setenv("QUORVANE_RUNTIME_DIR", "run", 1);
  UnitSettings s = SettingsFromEnvironment("/opt/q/Daemonize");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"QUORVANE_HOME", here.path + "/home"},
      {"QUORVANE_INI_DIR", "/etc/quorvane"},
      {"QUORVANE_RUNTIME_DIR", here.path + "/run"}};
  EXPECT_EQ(s.environment, expected);
  EXPECT_EQ(s.workingDirectory, here.path + "/home");  // the program directory
  EXPECT_NE(UnitText(s).find("\nEnvironment=\"QUORVANE_HOME=" + here.path + "/home\"\n"), std::string::npos);
  unsetenv("QUORVANE_HOME");
  unsetenv("QUORVANE_INI_DIR");
  unsetenv("QUORVANE_RUNTIME_DIR");
  // With no variables set, the environment list is empty and the working directory falls back to
  // the program's own folder.
  s = SettingsFromEnvironment("/opt/q/Daemonize");
  EXPECT_TRUE(s.environment.empty());
  EXPECT_EQ(s.workingDirectory, "/opt/q");
  ASSERT_EQ(chdir(before.c_str()), 0);
}

// Without root the temporary folders would not belong to root, so every check would fail for a
// reason that has nothing to do with their modes.
TEST(OpenToOthers, AProgramAndEveryFolderAboveItMustBeRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "the folders must be root's";
  TempFolder tmp;  // root's, in the sticky /tmp
  const std::string bin = tmp.path + "/bin", program = bin + "/Daemonize";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::ofstream(program) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  EXPECT_EQ(OpenToOthers(program), "");
  EXPECT_EQ(OpenToOthers(bin + "/not/yet/there"), "");  // judged by the folders that would hold it
  EXPECT_EQ(OpenToOthers("/tmp"), "");                    // sticky and root's

  struct Case {
    std::string path;
    mode_t mode;
    std::string reason;
  } const cases[] = {
      {bin, 0775, bin + " can be written by other users than root (mode 0775)"},
      {bin, 0757, bin + " can be written by other users than root (mode 0757)"},
      {bin, 01777, ""},  // sticky, like /tmp
      {tmp.path, 0770, tmp.path + " can be written by other users than root (mode 0770)"},
      {program, 0775, program + " can be written by other users than root (mode 0775)"},
  };
  // Each case loosens one path, checks both the real program and its missing sibling Quorvane, and
  // then restores the permission bits; & 07777 keeps the setuid, setgid and sticky bits and drops
  // the file type.
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(OpenToOthers(program), c.reason) << c.path;
    // A loosened program file does not affect its sibling, which is why that row expects an empty
    // reason.
    EXPECT_EQ(OpenToOthers(bin + "/Quorvane"), c.path == program ? "" : c.reason) << c.path;
    ASSERT_EQ(chmod(c.path.c_str(), st.st_mode & 07777), 0);
  }
  // A folder another user owns, even closed to everyone else; a link to it
  // is judged where it leads. (Only the system's root can give it away.)
  if (chown(bin.c_str(), 1234, 0) != 0) return;
  const std::string owned = bin + " belongs to another user than root (uid 1234)";
  EXPECT_EQ(OpenToOthers(program), owned);
  // The reason names bin, not the link, because the link is followed to its target before it is
  // judged.
  const std::string link = tmp.path + "/link";
  ASSERT_EQ(symlink(bin.c_str(), link.c_str()), 0);
  EXPECT_EQ(OpenToOthers(link + "/Daemonize"), owned);
}

}  // namespace
}  // namespace qv::service
