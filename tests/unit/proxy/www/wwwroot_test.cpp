/*
 * Tests the web-root helpers: parsing a request path into a file name, a first folder and a query;
 * resolving names under a real temporary root that holds symlinks; finding extensions and content
 * types; and running CGI programs under a time limit and an output limit. The WwwFiles fixture
 * builds a fresh folder tree under /tmp for each test and deletes it afterwards.
 */
#include "proxy/www/wwwroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

namespace qv {
namespace {

// Query is "null" when none is given, even after a bare "?", and it stops at a CR or LF.
// Backslashes become slashes, and empty and "." segments are dropped. Any "..", plain or
// percent-encoded, and an encoded NUL reject the path, while "..." and a lone "%2" pass as literal
// names.
TEST(ParseWwwPath, SegmentsFoldersAndQueries) {
  struct Case {
    const char* path;
    bool ok;
    const char* name;
    const char* folder;
    const char* query;
  } const cases[] = {
      {"/", true, "index.html", "", "null"},
      {"/?", true, "index.html", "", "null"},
      {"/stat.htm?x", true, "stat.htm", "", "x"},
      {"//./a\\b.html", true, "a/b.html", "a", "null"},
      {"/admin/", true, "admin", "", "null"},  // one segment is a file name
      {"/Admin/x.html", true, "Admin/x.html", "Admin", "null"},
      {"/prog.exe?a=1&b=%41", true, "prog.exe", "", "a=1&b=%41"},
      {"/q?a\r\nHost: x", true, "q", "", "a"},
      {"/my%20page.html", true, "my page.html", "", "null"},
      {"/a/../b", false, "", "", ""},
      {"/..\\b", false, "", "", ""},
      {"/%2e%2e%2fetc/passwd", false, "", "", ""},
      {"/%2E%2E/x", false, "", "", ""},
      {"/a/..", false, "", "", ""},
      {"/a%00.html", false, "", "", ""},
      {"a.html", false, "", "", ""},
      {"", false, "", "", ""},
      {"/..?x", false, "", "", ""},
      {"/...", true, "...", "", "null"},
      {"/%2", true, "%2", "", "null"},
  };
  for (const Case& c : cases) {
    const auto p = ParseWwwPath(c.path);
    ASSERT_EQ(p.has_value(), c.ok) << c.path;
    // Only parsed paths are compared further; the empty strings in rows that should fail are never
    // read.
    if (!p) continue;
    EXPECT_EQ(p->Name, c.name) << c.path;
    EXPECT_EQ(p->FirstFolder, c.folder) << c.path;
    EXPECT_EQ(p->Query, c.query) << c.path;
  }
}

class WwwFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's with a unique suffix, giving each test its own base folder
    // beside which secret.txt can sit outside the root.
    char tmpl[] = "/tmp/qv-www-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/wwwroot";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/sub").c_str(), 0755);
    Write(root_ + "/index.html", "hi");
    Write(root_ + "/sub/a.css", "x");
    Write(base_ + "/secret.txt", "s");
    // "out" leads outside the root, "in" stays inside through a relative target, and "up" points
    // at the parent, so "up/secret.txt" escapes through a folder link.
    symlink((base_ + "/secret.txt").c_str(), (root_ + "/out").c_str());
    symlink("sub/a.css", (root_ + "/in").c_str());
    symlink("..", (root_ + "/up").c_str());
  }
  // Deletes the whole base, including the links and the file outside the root.
  void TearDown() override { std::system(("rm -rf " + base_).c_str()); }
  static void Write(const std::string& path, const std::string& text, bool exec = false) {
    std::ofstream(path) << text;
    // RunCgi can only start the scripts if they have the execute bit.
    if (exec) chmod(path.c_str(), 0755);
  }
  std::string base_, root_;
};

TEST_F(WwwFiles, OnlyRegularFilesBeneathTheRoot) {
  EXPECT_EQ(ResolveBeneath(root_, "index.html"), root_ + "/index.html");
  EXPECT_EQ(ResolveBeneath(root_, "in"), root_ + "/sub/a.css");  // a link that stays inside
  EXPECT_EQ(ResolveBeneath(root_, "out"), "");
  EXPECT_EQ(ResolveBeneath(root_, "up/secret.txt"), "");
  EXPECT_EQ(ResolveBeneath(root_, "sub"), "");  // a folder
  EXPECT_EQ(ResolveBeneath(root_, "missing.html"), "");
  EXPECT_EQ(ResolveBeneath(base_ + "/none", "index.html"), "");
}

TEST(FileExtension, AtTheLastDotOfTheLastName) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.v2.exe", "exe"}, {"tool-1.0.exe", "exe"}, {"cgi/run.exe", "exe"}, {"a.b/page.html", "html"},
      {"index.html", "html"},   {"v1.2/noext", ""},      {"noext", ""},          {"trailing.", ""},
      {".hidden", "hidden"},    {"x.EXE", "EXE"},
  };
  // Only the last path segment counts, and case is kept: a dot in a folder name gives nothing, and
  // a trailing dot gives an empty extension.
  for (const auto& [name, ext] : cases) EXPECT_EQ(FileExtension(name), ext) << name;
}

TEST(ContentTypeOf, ByLastExtension) {
  EXPECT_EQ(ContentTypeOf("a/b.html"), "text/html");
  // The lookup ignores case and uses only the last extension, so "x.tar.PNG" maps to image/png.
  EXPECT_EQ(ContentTypeOf("x.tar.PNG"), "image/png");
  EXPECT_EQ(ContentTypeOf("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeOf("dir.d/noext"), "application/octet-stream");
}

TEST_F(WwwFiles, CgiReadsItsQueryAndIsHeldToItsLimits) {
  const std::string echo = root_ + "/echo.exe";
  // The script reads one line from standard input, so the query reaches it as that input, and it
  // counts its environment lines.
  Write(echo, "#!/bin/sh\nread q\necho \"got=$q env=$(env | grep -c .)\"\n", true);
  EXPECT_EQ(RunCgi(echo, "a=1\n", CgiLimits{}), "got=a=1 env=3\n");  // PATH, LANG and the shell's PWD

  const std::string endless = root_ + "/endless.exe";
  Write(endless, "#!/bin/sh\necho started\nexec sleep 1000\n", true);
  const auto start = std::chrono::steady_clock::now();
  // After 500 ms the sleeping program is ended, with its output so far kept; the 20-second bound
  // shows it was not waited for.
  EXPECT_EQ(RunCgi(endless, "null\n", CgiLimits{std::chrono::milliseconds(500), 1000}), "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  const std::string flood = root_ + "/flood.exe";
  Write(flood, "#!/bin/sh\nexec yes\n", true);
  // yes writes without end, and the output is cut at exactly the second limit, 100000 bytes.
  EXPECT_EQ(RunCgi(flood, "", CgiLimits{std::chrono::seconds(30), 100000}).size(), 100000u);

  // A program that closes its output and lingers is ended, not waited for.
  const std::string lingering = root_ + "/linger.exe";
  Write(lingering, "#!/bin/sh\necho bye\nexec >&-\nsleep 1000\n", true);
  EXPECT_EQ(RunCgi(lingering, "", CgiLimits{}), "bye\n");

  // A file that is not executable gives empty output, not an error.
  EXPECT_EQ(RunCgi(root_ + "/index.html", "", CgiLimits{}), "");  // cannot start
}

}  // namespace
}  // namespace qv
