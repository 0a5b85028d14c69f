#include "core/config/config_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace qv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// What the C conversions skip before a number.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipBlanks(std::string_view s, size_t pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  return pos;
}

// strtol-like: spaces, a sign, digits, saturated to [lo, hi]. `pos` moves
// past the number only when there were digits.
int64_t ReadLeadingInt(std::string_view s, size_t& pos, int64_t lo, int64_t hi) {
  size_t i = pos;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !IsDigit(s[i])) return 0;
  // Accumulated as a negative number, so the most negative value fits.
  int64_t v = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    int d = s[i] - '0';
    v = v < (min + d) / 10 ? min : v * 10 - d;
  }
  pos = i;
  if (!neg) v = v == min ? std::numeric_limits<int64_t>::max() : -v;
  return v < lo ? lo : v > hi ? hi : v;
}

// The span of a C-style decimal number at `pos` (after spaces): sign,
// digits, fraction, exponent. Returns its end; `pos` when there is none.
size_t ScanReal(std::string_view s, size_t pos) {
  size_t i = pos;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return pos;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

// The value of a span ScanReal found; nothing when it lies outside a double.
std::optional<double> RealOf(std::string_view number) {
  bool neg = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    neg = number[0] == '-';
    number.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
  if (ec != std::errc{}) return std::nullopt;
  return neg ? -v : v;
}

std::string GetField(std::string_view value, int n, char sep) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t next = value.find(sep, pos);
    if (next == std::string_view::npos) return {};
    pos = next + 1;
  }
  pos = SkipBlanks(value, pos);
  size_t end = value.find(sep, pos);
  return std::string(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

// The results a scrambled byte must never have, in the order of their
// escape bytes 1, 2, 3, ...: NUL, ";", LF, CR (the file and the record
// format), blank and tab (the file trims them).
constexpr std::array<uint8_t, 6> kForbidden = {0, ';', '\n', '\r', ' ', '\t'};

uint8_t Ror2(uint8_t c) { return static_cast<uint8_t>((c >> 2) | (c << 6)); }
uint8_t Rol2(uint8_t c) { return static_cast<uint8_t>((c << 2) | (c >> 6)); }
uint8_t Forward(uint8_t c, uint8_t k) { return Ror2(static_cast<uint8_t>(c ^ k)); }
uint8_t Backward(uint8_t c, uint8_t k) { return static_cast<uint8_t>(Rol2(c) ^ k); }

}  // namespace

// ---- numbers -----------------------------------------------------------

int32_t AtoI(std::string_view s) {
  size_t pos = 0;
  return static_cast<int32_t>(
      ReadLeadingInt(s, pos, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t AtoI64(std::string_view s) {
  size_t pos = 0;
  return ReadLeadingInt(s, pos, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

double AtoF(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  size_t end = ScanReal(s, pos);
  return end == pos ? 0 : RealOf(s.substr(pos, end - pos)).value_or(0);
}

std::string FloatToStrTrim(int decimals, double x) {
  if (!std::isfinite(x)) return "0";
  std::string r = text::FormatFixed(x, decimals);
  if (r.find('.') != std::string::npos) {
    while (r.back() == '0') r.pop_back();
    if (r.back() == '.') r.pop_back();
  }
  if (r == "-0") r = "0";
  return r;
}

std::string ByteToStr(uint8_t b) { return std::to_string(b); }

std::optional<int32_t> EditTextToInt(std::string_view s) {
  if (s.empty()) return 0;
  size_t pos = SkipBlanks(s, 0);
  int64_t v = 0;
  if (!text::ParseInt64(s.substr(pos), v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> EditTextToFloat(std::string_view s) {
  if (s.empty()) return 0.0;
  size_t pos = 0;
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  size_t end = ScanReal(s, pos);
  if (end == pos || end != s.size()) return std::nullopt;
  return RealOf(s.substr(pos, end - pos));
}

uint32_t EditTextToIp(std::string_view s) { return s.empty() ? 0 : net::InetAddr(s); }

// ---- list and record values ----------------------------------------------

std::string GetListField(std::string_view value, int n) { return GetField(value, n, ';'); }

std::string GetCsvField(std::string_view line, int n) {
  size_t eol = line.find_first_of("\r\n");
  if (eol != std::string_view::npos) line = line.substr(0, eol);
  return GetField(line, n, ',');
}

std::vector<std::string> SplitListValue(std::string_view value) {
  std::vector<std::string> items;
  size_t pos = 0;
  for (;;) {
    pos = SkipBlanks(value, pos);
    size_t end = value.find(';', pos);
    std::string_view item = value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return items;
}

std::vector<std::string> StrToListItems(std::string_view text) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) {
      items.emplace_back(text.substr(pos));
      break;
    }
    items.emplace_back(text.substr(pos, end - pos));
    pos = SkipBlanks(text, end + 1);
  }
  return items;
}

std::string ListItemsToStr(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "; ";
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ListItemsToSysValue(const std::vector<std::string>& items) {
  return std::string(TrimBlanks(ListItemsToStr(items)));
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == ';')) ++pos;
    size_t end = pos;
    while (end < text.size() && !IsBlank(text[end]) && text[end] != ';') ++end;
    if (end > pos) words.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::string JoinRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += fields[i] + (i + 1 < fields.size() ? "; " : ";");
  return out;
}

std::string RecordText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ';') c = ',';
    else if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// ---- schedule ----------------------------------------------------------

void ParseSchedule(std::string_view text, t_schedule& table) {
  for (auto& day : table) day.fill(0);
  const int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  size_t pos = 0;
  int day = 0;
  for (;;) {
    int64_t h1 = ReadLeadingInt(text, pos, lo, hi);
    if (h1 != 0) {
      int64_t h2 = h1;
      bool ended = false;  // the day ends here without this item
      if (pos < text.size() && text[pos] == '-') {
        ++pos;
        h2 = ReadLeadingInt(text, pos, lo, hi);
        ended = h2 == 0;
      }
      if (!ended) {
        if (h1 >= 1 && h1 <= 24 && h2 >= 1 && h2 <= 24)
          for (int64_t h = h1; h <= h2; ++h) table[day][h - 1] = 1;
        if (pos < text.size() && text[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos >= text.size() || text[pos] != '/') return;
      }
    }
    ++day;
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos || day >= 7) return;
    pos = slash + 1;
  }
}

std::string FormatSchedule(const t_schedule& table) {
  std::string out;
  for (const auto& day : table) {
    bool first = true;
    int run = 0;  // the hour the open run began at; 0 = none
    for (int h = 1; h <= 24; ++h) {
      uint8_t b = day[h - 1];
      if (run == 0) {
        if (b == 1) {
          if (!first) out += ',';
          out += std::to_string(h);
          first = false;
          run = h;
        }
      } else if (b == 0) {
        if (run < h - 1) out += "-" + std::to_string(h - 1);
        run = 0;
      }
    }
    if (run != 0 && run < 24) out += "-24";
    out += '/';
  }
  return out;
}

// ---- passwords -------------------------------------------------------------

bool UsableScrambleConstant(int k) {
  if (k < 0 || k > 255) return false;
  for (uint8_t r : kForbidden) {
    uint8_t source = Backward(r, static_cast<uint8_t>(k));
    if (source >= 1 && source <= kForbidden.size()) return false;
  }
  return true;
}

uint8_t ScrambleConstant() {
  int k = ReadSysInt("ScrambleConstant", kDefaultScrambleConstant);
  return static_cast<uint8_t>(UsableScrambleConstant(k) ? k : kDefaultScrambleConstant);
}

std::string ScramblePassword(std::string_view plain) { return ScramblePassword(plain, ScrambleConstant()); }

std::string ScramblePassword(std::string_view plain, uint8_t k) {
  std::string out = "*";
  for (char ch : plain) {
    uint8_t c = static_cast<uint8_t>(ch);
    for (size_t i = 0; i < kForbidden.size(); ++i)
      if (Forward(c, k) == kForbidden[i]) {
        c = static_cast<uint8_t>(i + 1);
        break;
      }
    out += static_cast<char>(Forward(c, k));
  }
  return out;
}

std::string UnscramblePassword(std::string_view value) {
  if (value.empty() || value[0] != '*') return std::string(value);
  return UnscramblePassword(value, ScrambleConstant());
}

std::string UnscramblePassword(std::string_view value, uint8_t k) {
  if (value.empty() || value[0] != '*') return std::string(value);
  std::string out;
  for (char ch : value.substr(1)) {
    uint8_t c = Backward(static_cast<uint8_t>(ch), k);
    if (c >= 1 && c <= kForbidden.size()) c = Backward(kForbidden[c - 1], k);
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> WholePassword(std::string_view stored) {
  if (stored.empty() || stored[0] != '*') return std::string(stored);
  const uint8_t k = ScrambleConstant();
  std::string plain = UnscramblePassword(stored, k);
  if (ScramblePassword(plain, k) != stored) return std::nullopt;
  return plain;
}

// ---- names used as keys --------------------------------------------------

NameFault NameFaultOf(std::string_view name) {
  if (name.empty()) return NameFault::kEmpty;
  if (name.find_first_of(std::string_view("=;,\r\n\0", 7)) != std::string_view::npos) return NameFault::kSeparator;
  if (name[0] == '[' || IsBlank(name[0])) return NameFault::kLeading;
  // The file trims its keys, so a final blank would be lost on the way back.
  if (IsBlank(name.back())) return NameFault::kTrailing;
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return NameFault::kPath;
  return NameFault::kNone;
}

const char* NameRefusal(std::string_view name) {
  switch (NameFaultOf(name)) {
    case NameFault::kEmpty: return "the name is empty";
    case NameFault::kSeparator: return "the name holds \"=\", \";\", \",\" or a line break";
    case NameFault::kLeading: return "the name begins with \"[\" or a blank";
    case NameFault::kTrailing: return "the name ends with a blank";
    case NameFault::kPath: return "the name holds \"/\" or \"..\"";
    case NameFault::kNone: break;
  }
  return nullptr;
}

void ReportSkipped(std::string_view section, std::string_view key, std::string_view why) {
  WriteErrorLine("Quorvane: configuration [" + text::ForTerminal(section) + "] \"" + text::ForTerminal(key) +
                 "\" left out: " + std::string(why));
}

// ---- [System] ------------------------------------------------------------

std::string ReadSysStr(std::string_view key, std::string_view def, std::string_view file) {
  return GetPrivateProfileString(kSystemSection, key, def, file);
}

int32_t ReadSysInt(std::string_view key, int32_t def, std::string_view file) {
  return GetPrivateProfileInt(kSystemSection, key, def, file);
}

double ReadSysFloat(std::string_view key, double def, std::string_view file) {
  std::string v = ReadSysStr(key, "", file);
  return v.empty() ? def : AtoF(v);
}

uint32_t ReadSysIp(std::string_view key, std::string_view def, std::string_view file) {
  uint32_t ip = net::InetAddr(ReadSysStr(key, def, file));
  return ip == 0 ? kInvalidIp : ip;
}

std::vector<std::string> ReadSysList(std::string_view key, std::string_view file) {
  return SplitListValue(GetPrivateProfileString(kSystemSection, key, "", file));
}

std::string ReadSysPassword(std::string_view key, std::string_view file) {
  return UnscramblePassword(ReadSysStr(key, "", file));
}

std::optional<HandPassword> ReadHandPassword(std::string_view key) {
  const WholeFileValue read = GetWholeProfileString(kSystemSection, key, kIniFile);
  if (!read.whole || !read.value) return std::nullopt;
  std::optional<std::string> plain = WholePassword(*read.value);
  if (!plain) return std::nullopt;
  return HandPassword{std::move(*plain), !read.value->empty() && (*read.value)[0] != '*'};
}

std::string SysKeyOf(std::string_view controlName) {
  return controlName.size() > 2 ? std::string(controlName.substr(2)) : std::string();
}

bool WriteSysStr(std::string_view key, std::string_view value, std::string_view file) {
  return WritePrivateProfileString(kSystemSection, key, value, file);
}

bool WriteSysPassword(std::string_view key, std::string_view plain, std::string_view file) {
  return WriteSysStr(key, ScramblePassword(plain), file);
}

bool WriteSysCheck(std::string_view key, bool on, std::string_view file) {
  return WriteSysStr(key, on ? "1" : "0", file);
}

bool WriteSysInt(std::string_view key, int32_t v, std::string_view file) {
  return WriteSysStr(key, std::to_string(v), file);
}

bool WriteSysFloat(std::string_view key, double v, std::string_view file) {
  return WriteSysStr(key, FloatToStr2(v), file);
}

bool WriteSysIp(std::string_view key, uint32_t ip, std::string_view file) {
  return WriteSysStr(key, net::FormatAddress(ip), file);
}

bool WriteSysList(std::string_view key, const std::vector<std::string>& items, std::string_view file) {
  return WriteSysStr(key, ListItemsToSysValue(items), file);
}

// ---- a file read once --------------------------------------------------

ProfileSnapshot::ProfileSnapshot(std::string file, std::initializer_list<std::string_view> preload)
    : file_(std::move(file)) {
  if (preload.size() == 0) return;
  const ProfileSections& read = reads_.emplace_back(ReadProfileSections(preload, file_));
  size_t i = 0;
  for (std::string_view section : preload) sections_.try_emplace(text::LowerCase(section), Section{&read, i++});
}

ProfileSnapshot::Section ProfileSnapshot::Load(std::string_view section) {
  std::string folded = text::LowerCase(section);
  auto it = sections_.find(folded);
  if (it != sections_.end()) return it->second;
  const ProfileSections& read = reads_.emplace_back(ReadProfileSections({section}, file_));
  return sections_.emplace(std::move(folded), Section{&read, 0}).first->second;
}

std::string ProfileSnapshot::Get(std::string_view section, std::string_view key) {
  const Section s = Load(section);
  const ProfileSections::Entry* e = s.read->Find(s.at, key);
  return e ? std::string(e->second) : std::string();
}

bool ProfileSnapshot::Has(std::string_view section, std::string_view key) {
  const Section s = Load(section);
  return s.read->Find(s.at, key) != nullptr;
}

const std::vector<ProfileSections::Entry>& ProfileSnapshot::Entries(std::string_view section) {
  const Section s = Load(section);
  return (*s.read)[s.at];
}

std::string ConfigFileProblem(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos)
    return "holds NUL bytes (saved as UTF-16?) and reads as empty; save it as Windows-1251 text";
  static constexpr std::string_view kKnown[] = {kSystemSection, "Groups",      "Users",    "EMails",
                                                "UsersAddr",    "Filters",     "FiltersW", "Tickets",
                                                "PortMapping",  "PostRelays",  "BlackList"};
  const auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  bool blank = true;
  while (!bytes.empty()) {
    const size_t end = std::min(bytes.find('\n'), bytes.size());
    const std::string_view line = trim(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (line.empty()) continue;
    blank = false;
    if (line.front() != '[') continue;
    const std::string_view name = trim(line.substr(1, line.find(']') - 1));
    for (const std::string_view known : kKnown)
      if (text::SameText(name, known)) return "";
  }
  return blank ? "" : "holds no section the program knows and reads as empty";
}

}  // namespace qv
