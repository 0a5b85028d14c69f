// The page texts of "wwwroot/messages.txt" and the page files the
// installation ships.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/strings.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes through the stream buffer, so CR bytes and high bytes come
// back unchanged; a file that cannot be opened yields an empty string, which is why the
// shipped-file test asserts non-empty before comparing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source tree root comes from the QV_TEST_SOURCE_DIR macro; the shipped-page tests read
// everything below its resources folder.
std::string SourceDir() { return QV_TEST_SOURCE_DIR; }

// Points the program directory somewhere else for one test.
class ProgramDir {
 public:
  // Saves any earlier QUORVANE_HOME so the destructor can put it back; the comma expression sets
  // old_ and had_ together, and only when the variable exists.
  explicit ProgramDir(const std::string& dir) {
    if (const char* old = std::getenv("QUORVANE_HOME")) old_ = old, had_ = true;
    setenv("QUORVANE_HOME", dir.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable when there was none, so the next test sees
  // the environment as it was before.
  ~ProgramDir() {
    if (had_)
      setenv("QUORVANE_HOME", old_.c_str(), 1);
    else
      unsetenv("QUORVANE_HOME");
  }

 private:
  std::string old_;
  // Tells an earlier value that was empty apart from no earlier value at all.
  bool had_ = false;
};

class MessageText : public ::testing::Test {
 protected:
  // Each test gets a fresh mkdtemp directory holding an empty wwwroot and points the program
  // directory at it, so GetMessageText reads only what the test writes; mkdtemp rewrites the
  // XXXXXX in place, hence the writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/qv_pages_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "wwwroot");
    home_ = std::make_unique<ProgramDir>(dir_.string());
  }
  // The environment is put back first, then the temporary tree and everything written into it are
  // removed.
  void TearDown() override {
    home_.reset();
    fs::remove_all(dir_);
  }
  void WriteMessages(const std::string& content) {
    // Truncation makes each write replace the previous case's text completely; binary mode keeps
    // CR bytes exactly as given.
    std::ofstream(dir_ / "wwwroot" / "messages.txt", std::ios::binary | std::ios::trunc) << content;
  }

  fs::path dir_;
  std::unique_ptr<ProgramDir> home_;
};

TEST_F(MessageText, LinesAreNumberBlanksAndText) {
  // Text 785 is the answer for a number the file lacks; it must be non-empty, or an absent entry
  // could not be told apart from an empty text.
  const std::string missing = LoadStr(785);
  ASSERT_FALSE(missing.empty());
  const std::string junk(100000, 'x');  // longer than one read of the file
  struct Case {
    const char* name;
    std::string file;
    int number;
    std::string want;
  };
  // The cases pin the line format: optional blanks or tabs, a decimal number compared by value,
  // blanks, then the text up to LF or CRLF. For example "  422   Login please" gives "Login
  // please", "0421 z" matches 421, and "4210 x" does not. The first line carrying the number
  // decides even when its text is blank, a lone CR does not start a new line, and the text is cut
  // to 1023 characters.
  const Case cases[] = {
      {"plain", "421 Not found\n  422   Login please\n", 421, "Not found"},
      {"blanks before and after the number", "421 Not found\n  422   Login please\n", 422, "Login please"},
      {"number not in the file", "421 Not found\n  422   Login please\n", 423, missing},
      {"CR LF lines", "421 a\r\n422 b\r\n", 422, "b"},
      {"tabs count as blanks", "\t424\tTab\n", 424, "Tab"},
      {"last line without line end", "421 a\n425 last", 425, "last"},
      {"the first line with the number counts", "426 first\n426 second\n", 426, "first"},
      {"an empty text is missing", "427   \r\n427 later\n", 427, missing},
      {"number alone at the end", "421 a\n427", 427, missing},
      {"longer number is another number", "4210 x\n421 y\n", 421, "y"},
      {"leading zeros", "0421 z\n", 421, "z"},
      {"line without number", "hello 421 no\n421 yes\n", 421, "yes"},
      {"huge number", "99999999999999999999421 no\n421 yes\n", 421, "yes"},
      {"CR alone does not start a line", "421 a\r422 b\n", 422, missing},
      {"long line before", junk + "\n486 after\n", 486, "after"},
      {"text cut at 1023 characters", "487 " + std::string(3000, 'm') + "\n", 487, std::string(1023, 'm')},
      {"negative number", "421 a\n", -421, missing},
      {"number above 65535", "70000 big\n", 70000, "big"},
  };
  // All cases share one fixture directory; WriteMessages overwrites messages.txt before each
  // lookup.
  for (const Case& c : cases) {
    WriteMessages(c.file);
    EXPECT_EQ(GetMessageText(c.number), c.want) << c.name;
  }
}

TEST_F(MessageText, UnreadableFileGivesText784) {
  // Text 784 stands for a messages.txt that cannot be read: first the file is absent, then a
  // directory of that name is in its place.
  const std::string no_file = LoadStr(784);
  ASSERT_FALSE(no_file.empty());
  EXPECT_EQ(GetMessageText(421), no_file);
  fs::create_directory(dir_ / "wwwroot" / "messages.txt");
  EXPECT_EQ(GetMessageText(421), no_file);
}

// Numbers the proxy asks for: error pages, FTP over HTTP, refusals and the
// administrators' folder.
std::vector<int> UsedMessageNumbers() {
  // The inclusive ranges 421 to 427 and 486 to 497, nineteen numbers in all.
  std::vector<int> n;
  for (int i = 421; i <= 427; ++i) n.push_back(i);
  for (int i = 486; i <= 497; ++i) n.push_back(i);
  return n;
}

TEST(ShippedPages, MessagesTxtHoldsEveryNumberInUse) {
  // Points the program directory at the source resources so the shipped messages.txt is the one
  // read.
  ProgramDir home(SourceDir() + "/resources");
  for (int n : UsedMessageNumbers()) {
    const std::string t = GetMessageText(n);
    // For every number in use, neither the unreadable-file text nor the missing-number text may
    // come back.
    EXPECT_NE(t, LoadStr(784)) << n;
    EXPECT_NE(t, LoadStr(785)) << n;
  }
}

TEST(ShippedPages, Message425IsAFormatOfThreeTexts) {
  ProgramDir home(SourceDir() + "/resources");
  const std::string t = GetMessageText(425);
  int conversions = 0;
  // Each '%' must be followed by 's'; the next search starts two characters on, past that
  // conversion. For "%s: %s (%s)" the count is 3, and a '%' as the last character fails the bound
  // check.
  for (size_t i = t.find('%'); i != std::string::npos; i = t.find('%', i + 2)) {
    ASSERT_LT(i + 1, t.size());
    EXPECT_EQ(t[i + 1], 's') << t;
    ++conversions;
  }
  EXPECT_EQ(conversions, 3) << t;
}

TEST(ShippedPages, TemplatesSplitAtContentAndNeedNoUser) {
  const fs::path www = fs::path(SourceDir()) / "resources" / "wwwroot";
  // A variable of the user would turn every reply page for an unknown
  // client into a request for credentials.
  const char* user_vars[] = {"%USER_", "%REST_", "%STAT_", "%TABLE_"};
  // Each template needs exactly one %CONTENT%: the first search must succeed and a second one
  // started just after it must fail.
  for (const char* name : {"message.html", "restrictions.html", "ftp_list.html"}) {
    const std::string page = ReadFile(www / name);
    const size_t at = page.find("%CONTENT%");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(page.find("%CONTENT%", at + 1), std::string::npos) << name;
    for (const char* v : user_vars) EXPECT_EQ(page.find(v), std::string::npos) << name << " " << v;
  }
  const std::string list = ReadFile(www / "ftp_list.html");
  // rfind from position 0 can only match at the start, so this asserts the page opens with the
  // status line.
  EXPECT_EQ(list.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  // The header block ends at the first empty CRLF line, which must come before %CONTENT%; every LF
  // up to and including that blank line must be preceded by a CR.
  const size_t head_end = list.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_LT(head_end, list.find("%CONTENT%"));
  for (size_t i = 0; i < head_end + 4; ++i)
    if (list[i] == '\n') {
      EXPECT_EQ(list[i - 1], '\r') << "header line end at " << i << " without CR";
    }
}

// Checks byte structure only: the lead byte's high bits give a length of 1 to 4, and each
// following byte must have the form 10xxxxxx; a sequence cut off by the end of the string fails.
bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // For example 0xD0 has the top bits 110, giving length 2, while 0x80 as a lead byte matches no
    // pattern and gives 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(ShippedPages, FilesAreWindows1251AndLaidIntoTheProgramDir) {
  // QV_TEST_PROGRAM_DIR is where the build lays the program out; each listed file there must be
  // byte-identical to its source copy.
  const fs::path program = QV_TEST_PROGRAM_DIR;
  const fs::path src = fs::path(SourceDir()) / "resources";
  const std::vector<std::string> files = {
      "wwwroot/messages.txt",  "wwwroot/message.html", "wwwroot/restrictions.html",
      "wwwroot/ftp_list.html", "wwwroot/index.html",   "wwwroot/stat.html",
      "wwwroot/admin/index.html", "Forms/default.fem", "help/quorvane.html"};
  for (const std::string& f : files) {
    const std::string bytes = ReadFile(src / f);
    ASSERT_FALSE(bytes.empty()) << f;
    bool non_ascii = false;
    for (char c : bytes) non_ascii |= static_cast<unsigned char>(c) >= 0x80;
    // Russian text in Windows-1251 is never valid UTF-8.
    EXPECT_TRUE(non_ascii ? !IsUtf8(bytes) : true) << f << " is UTF-8";
    EXPECT_EQ(ReadFile(program / f), bytes) << f << " not laid out by the build";
  }
}

TEST(ShippedPages, HelpLinkPointsAtTheHelpPage) {
  const std::string link = LoadStr(1000);  // size;caption#target, "%s" = program dir
  // The target is everything after the first '#'; it must begin with "%s", which is replaced by
  // the resources folder, and the resulting path must name an existing regular file.
  const size_t hash = link.find('#');
  ASSERT_NE(hash, std::string::npos) << link;
  std::string target = link.substr(hash + 1);
  const size_t s = target.find("%s");
  ASSERT_EQ(s, 0u) << target;
  target.replace(s, 2, SourceDir() + "/resources");
  EXPECT_TRUE(fs::is_regular_file(target)) << target;
}

}  // namespace
}  // namespace qv
