/*
 * Serves numbered texts from two sources. A compiled-in UTF-8 table is parsed once by
 * ParseStringTable, converted to Windows-1251, and read by LoadStr and LocalizeText. The
 * installation's messages.txt is streamed afresh on each GetMessageText call through
 * MessageScanner, a per-character state machine that stops reading at the first line whose number
 * matches. The table is a function-local static, so it is built on first use and, by the
 * language's rule, only once even if threads race to it.
 */
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/paths.h"
#include "platform/text.h"

namespace qv::res {
extern const std::string_view kStringTableUtf8;
}

#ifndef QV_FILE_VERSION
#error "QV_FILE_VERSION must be defined by the build"
#endif

namespace qv {

namespace {

// The byte limit of each text, applied after conversion in Table and while collecting in
// MessageScanner.
constexpr size_t kMaxText = 1023;
constexpr long kMaxId = 65535;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at the start of `s`; -1 when the value leaves 0..kMaxId.
long LeadingNumber(std::string_view s, size_t& used) {
  long n = 0;
  used = 0;
  while (used < s.size() && IsDigit(s[used])) {
    // Accumulation stops once the value is past kMaxId, so a long run of digits cannot overflow;
    // used still counts every digit. For example, "70000" gives -1.
    if (n <= kMaxId) n = n * 10 + (s[used] - '0');
    ++used;
  }
  return n > kMaxId ? -1 : n;
}

const std::map<int, std::string>& Table() {
  // Problems found while parsing are not collected here. Windows-1251 has one byte per character,
  // so cutting at kMaxText never splits a character.
  static const std::map<int, std::string> table = [] {
    std::map<int, std::string> t = ParseStringTable(StringTableSource());
    for (auto& [id, s] : t) {
      s = text::Utf8ToCp1251(s);
      if (s.size() > kMaxText) s.resize(kMaxText);
    }
    return t;
  }();
  return table;
}

// Reads a file in pieces and feeds it to the line scanner of GetMessageText,
// so a huge or odd file never sits in memory at once.
class MessageScanner {
 public:
  // The number to find; each line's leading number is compared with it.
  explicit MessageScanner(int number) : number_(number) {}

  // False once the line of the number has been read to its end.
  bool Feed(std::string_view data) {
    for (char c : data) {
      if (!Step(c)) return false;
    }
    return true;
  }
  void Finish() {
    // At the end of the file, a matching line without a final LF still counts; ending in kDigits
    // means its text is empty.
    if (state_ == kDigits && Matches()) found_ = true;
    if (state_ == kAfterNumber || state_ == kText) found_ = true;
  }
  bool found() const { return found_; }
  const std::string& text() const { return text_; }

 private:
  // Each line passes through kLineStart (leading blanks), kDigits (the number), kAfterNumber
  // (blanks after it) and kText (up to CR or LF); a line whose number does not match goes to
  // kSkipLine until its LF.
  enum State { kLineStart, kDigits, kAfterNumber, kText, kSkipLine };

  bool Matches() const { return !overflow_ && value_ == number_; }

  bool Step(char c) {
    switch (state_) {
      case kLineStart:
        if (IsBlank(c)) return true;
        // value_ stays 0 when the line begins with no digit, so such a line matches number 0.
        value_ = 0;
        overflow_ = false;
        state_ = kDigits;
        [[fallthrough]];
      case kDigits:
        if (IsDigit(c)) {
          if (!overflow_) value_ = value_ * 10 + (c - '0');
          // value_ stops growing once it is past INT_MAX, so the long long cannot overflow, and an
          // overflowed number never matches.
          if (value_ > INT_MAX) overflow_ = true;
          return true;
        }
        if (Matches()) {
          state_ = kAfterNumber;
          // The same character is fed again in the new state; for example, "12abc" gives number 12
          // and text "abc".
          return Step(c);
        }
        state_ = kSkipLine;
        return Step(c);
      case kAfterNumber:
        if (IsBlank(c)) return true;
        state_ = kText;
        [[fallthrough]];
      case kText:
        if (c == '\r' || c == '\n') {
          // Returning false stops Feed, and with it GetMessageText's reading of the rest of the
          // file.
          found_ = true;
          return false;
        }
        // Text beyond kMaxText bytes is dropped while the line is still read to its end.
        if (text_.size() < kMaxText) text_ += c;
        return true;
      case kSkipLine:
        // Only LF starts a new line, so lines ended by CR-LF work too.
        if (c == '\n') state_ = kLineStart;
        return true;
    }
    return true;
  }

  const int number_;
  State state_ = kLineStart;
  long long value_ = 0;
  bool overflow_ = false;
  bool found_ = false;
  std::string text_;
};

}  // namespace

std::string_view StringTableSource() { return res::kStringTableUtf8; }

std::map<int, std::string> ParseStringTable(std::string_view utf8,
                                            std::vector<std::string>* problems) {
  std::map<int, std::string> out;
  auto complain = [&](size_t line, const std::string& what) {
    if (problems) problems->push_back("line " + std::to_string(line) + ": " + what);
  };
  size_t line_no = 0;
  while (!utf8.empty()) {
    size_t end = utf8.find('\n');
    std::string_view line = utf8.substr(0, end);
    // A last line without LF is still taken.
    utf8 = end == std::string_view::npos ? std::string_view() : utf8.substr(end + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a "#" in the first column marks a comment line.
    if (line.empty() || line[0] == '#') continue;

    size_t used = 0;
    long id = LeadingNumber(line, used);
    // used == 0 means no digits; id < 0 means the number is past kMaxId.
    if (used == 0 || id < 0) {
      complain(line_no, "no text number in 0.." + std::to_string(kMaxId));
      continue;
    }
    // The tab must come right after the digits; a blank there fails.
    if (used >= line.size() || line[used] != '\t') {
      complain(line_no, "the number is not followed by a tab");
      continue;
    }
    std::string value;
    bool ok = true;
    for (size_t i = used + 1; i < line.size() && ok; ++i) {
      if (line[i] != '\\') {
        value += line[i];
        continue;
      }
      // A backslash at the end of the line reads as '\0' and so counts as an unknown escape.
      char e = i + 1 < line.size() ? line[++i] : '\0';
      switch (e) {
        case 'r': value += '\r'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case '\\': value += '\\'; break;
        default: ok = false;
      }
    }
    if (!ok) {
      complain(line_no, "unknown escape after a backslash");
      continue;
    }
    // The first text with a number is kept; later ones are reported and dropped.
    if (!out.emplace(static_cast<int>(id), std::move(value)).second)
      complain(line_no, "text " + std::to_string(id) + " is given twice");
  }
  return out;
}

std::string LoadStr(int id) {
  const auto& t = Table();
  auto it = t.find(id);
  return it == t.end() ? std::string() : it->second;
}

std::string LocalizeText(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::string(text);
  size_t used = 0;
  // Digits are not required, so "#" alone gives LoadStr(0). "#12abc" gives LoadStr(12), and
  // "#99999" gives "".
  long id = LeadingNumber(text.substr(1), used);
  return id < 0 ? std::string() : LoadStr(static_cast<int>(id));
}

std::string GetMessageText(int number) {
  const std::string path = paths::ExeDir() + "/wwwroot/messages.txt";
  // Non-blocking open so that a fifo put in the file's place cannot hang a
  // connection thread; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // 784 is the text for a file that cannot be read; 785 is the text for a missing or empty entry.
  if (fd < 0) return LoadStr(784);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LoadStr(784);
  }
  MessageScanner scanner(number);
  char buf[16384];
  bool more = true;
  bool failed = false;
  while (more) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      scanner.Finish();
      break;
    }
    // Reading stops as soon as the matching line has ended, so the rest of the file is never read.
    more = scanner.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  if (failed) return LoadStr(784);
  if (!scanner.found() || scanner.text().empty()) return LoadStr(785);
  return scanner.text();
}

// The build must define QV_FILE_VERSION; without it the #error above stops the compile.
std::string GetFileVersion() { return QV_FILE_VERSION; }

std::string GetAppCaption() {
  return std::string(kAppTitle) + " (" + GetFileVersion() + ")";
}

}  // namespace qv
