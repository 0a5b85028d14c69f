// Value formats of "Quorvane.ini" and the readers and writers of [System].
// Every value is Windows-1251 text; numbers are read and written with "."
// whatever the process locale says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/settings.h"
#include "platform/profile.h"

namespace qv {

// The configuration file, by its bare name (see ProfilePath).
inline constexpr std::string_view kIniFile = kMainProfile;
inline constexpr std::string_view kSystemSection = "System";

// What would make the program read the configuration file's bytes as
// empty and then write over them: NUL bytes (a file saved as UTF-16), or
// text without any section the program knows. "" when neither, and for a
// file of blanks only.
std::string ConfigFileProblem(std::string_view bytes);

// ---- numbers -----------------------------------------------------------

// C-style leading conversions: blanks skipped, an optional sign, the digits
// that follow (0 when none). Values past the type's range saturate.
int32_t AtoI(std::string_view s);
int64_t AtoI64(std::string_view s);
// Blanks skipped, then the longest decimal number ("-1.5", "2e3", ".5");
// 0 when there is none or it lies outside the range of a double.
double AtoF(std::string_view s);

// Fixed-point with `decimals` digits and ".", trailing zeros and a final
// point removed: (2, 2.5) -> "2.5", (3, 3) -> "3".
std::string FloatToStrTrim(int decimals, double x);
inline std::string FloatToStr2(double x) { return FloatToStrTrim(2, x); }
// A flag or byte in decimal.
std::string ByteToStr(uint8_t b);

// What an edit box holds, as the configuration page converts it. An empty
// text is 0. Nothing when the text is not wholly a number (int: optional
// leading blanks, a sign and decimal digits within 32 bits; real: blanks
// first, then a C-style decimal number and nothing after it).
std::optional<int32_t> EditTextToInt(std::string_view s);
std::optional<double> EditTextToFloat(std::string_view s);
// An address edit: an empty text is 0; otherwise InetAddr, where
// kInvalidIp (also "255.255.255.255") means refused.
uint32_t EditTextToIp(std::string_view s);
// Texts of the refusals: caption, address, number.
inline constexpr int kConversionCaptionText = 780;
inline constexpr int kConversionIpText = 781;
inline constexpr int kConversionNumberText = 782;

// ---- list and record values ----------------------------------------------

// Field n (from 0) of a list value: n semicolons skipped (empty when there
// are fewer), then blanks, then up to the next ";" or the end; blanks
// before the ";" stay. Whole, however long.
std::string GetListField(std::string_view value, int n);
// The same with "," as separator; a field, and the line, also end at CR or LF.
std::string GetCsvField(std::string_view line, int n);

// The items of a [System] list: after the start and every ";" blanks are
// skipped, an item runs to the next ";"; empty items are left out.
std::vector<std::string> SplitListValue(std::string_view value);
// The items as a list box shows them: empty items kept, blanks skipped only
// after a ";" (the first item keeps its leading blanks); "" gives none.
std::vector<std::string> StrToListItems(std::string_view text);
// Every item followed by "; ".
std::string ListItemsToStr(const std::vector<std::string>& items);
// Blanks at both ends removed, as the editor writes a value.
std::string_view TrimBlanks(std::string_view s);
// The same trimmed of blanks at both ends, as a [System] list is written.
std::string ListItemsToSysValue(const std::vector<std::string>& items);
// Words separated by blanks and semicolons ("a; b" and "a b" give two).
std::vector<std::string> SplitWords(std::string_view text);

// A record value: every field followed by "; ", the last by ";" alone.
std::string JoinRecord(const std::vector<std::string>& fields);
// A free text as a record field: ";" would shift every later field and a
// line break would break the file, so ";" becomes "," and CR, LF and NUL
// become blanks.
std::string RecordText(std::string_view s);

// ---- schedule ----------------------------------------------------------

// "9-18,20/..../": the seven days from Monday, items "h" or "h1-h2" of hours
// 1..24, each day closed by "/". Items with an hour outside 1..24 are
// ignored; anything else unreadable ends the day (or the whole text).
void ParseSchedule(std::string_view text, t_schedule& table);
std::string FormatSchedule(const t_schedule& table);

// ---- passwords -------------------------------------------------------------

// Whether a constant keeps every escaped byte apart (0..255 and no clash
// with the escape bytes 1..6).
bool UsableScrambleConstant(int k);
// The constant in effect: [System] "ScrambleConstant" of "Quorvane.ini"
// when usable, else kDefaultScrambleConstant. Read at each call, since
// users are loaded before the settings.
uint8_t ScrambleConstant();
// "*" and one byte per byte of the text. No scrambled byte is NUL, ";",
// CR, LF, blank or tab, so the value survives the file and the list format.
std::string ScramblePassword(std::string_view plain);
std::string ScramblePassword(std::string_view plain, uint8_t k);
// A value without the leading "*" is plain and returned as it is.
std::string UnscramblePassword(std::string_view value);
std::string UnscramblePassword(std::string_view value, uint8_t k);
// The plain text of a password value as the file holds it: one written in
// the clear by hand as it stands, a scrambled one only when it reads back
// whole (scrambling its text gives the value again); else nothing.
std::optional<std::string> WholePassword(std::string_view stored);

// ---- names used as keys --------------------------------------------------

// Why a login, rule name or mail domain cannot be used as a key of the file
// and a field of the logs: empty, "=", ";", ",", CR, LF, NUL, a leading "["
// or blank, a final blank, "/" or "..".
enum class NameFault { kNone, kEmpty, kSeparator, kLeading, kTrailing, kPath };
NameFault NameFaultOf(std::string_view name);
// The same as an English line for standard error, or nullptr when it can.
const char* NameRefusal(std::string_view name);
// One line on standard error about a configuration entry left out.
void ReportSkipped(std::string_view section, std::string_view key, std::string_view why);

// ---- [System] ------------------------------------------------------------

// Each call reads the file; values come whole. Str: `def` when the key is
// absent. Int: the profile integer reading. Float: `def` when absent
// or empty, else AtoF. Ip: InetAddr, where 0 ("0.0.0.0", "") and a
// malformed value give kInvalidIp. List: SplitListValue of the value.
std::string ReadSysStr(std::string_view key, std::string_view def, std::string_view file = kIniFile);
int32_t ReadSysInt(std::string_view key, int32_t def, std::string_view file = kIniFile);
double ReadSysFloat(std::string_view key, double def, std::string_view file = kIniFile);
uint32_t ReadSysIp(std::string_view key, std::string_view def, std::string_view file = kIniFile);
std::vector<std::string> ReadSysList(std::string_view key, std::string_view file = kIniFile);
// A scrambled password key, plain.
std::string ReadSysPassword(std::string_view key, std::string_view file = kIniFile);
// A [System] password key of "Quorvane.ini" as edited by hand while the program runs:
// taken only from a whole file that no other program is writing
// (GetWholeProfileString) and when it reads back whole (WholePassword).
// Nothing when in doubt or when the key is missing: the caller keeps the
// password it runs with.
struct HandPassword {
  std::string plain;
  bool clear = false;  // written in the clear: to be stored scrambled
};
std::optional<HandPassword> ReadHandPassword(std::string_view key);

// The [System] key a configuration control stores: its name without the
// two-letter kind prefix ("EdHttpPort" -> "HttpPort").
std::string SysKeyOf(std::string_view controlName);

// Writers of one [System] key each; false when the file refused the write.
// The caller keeps the value in its new settings snapshot.
bool WriteSysStr(std::string_view key, std::string_view value, std::string_view file = kIniFile);
bool WriteSysPassword(std::string_view key, std::string_view plain, std::string_view file = kIniFile);
bool WriteSysCheck(std::string_view key, bool on, std::string_view file = kIniFile);
bool WriteSysInt(std::string_view key, int32_t v, std::string_view file = kIniFile);
// FloatToStrTrim(2, v), which is also the text the edit shows afterwards.
bool WriteSysFloat(std::string_view key, double v, std::string_view file = kIniFile);
// Dotted form; 0 is written "0.0.0.0".
bool WriteSysIp(std::string_view key, uint32_t ip, std::string_view file = kIniFile);
// ListItemsToSysValue of the items.
bool WriteSysList(std::string_view key, const std::vector<std::string>& items, std::string_view file = kIniFile);

// ---- a file read once --------------------------------------------------

// The values of some sections of one profile file, each section read whole
// on first use, so a caller can read everything before it takes a lock.
// Names are compared case-blind, the first key of a name wins.
class ProfileSnapshot {
 public:
  // The preloaded sections come from one reading of the file.
  explicit ProfileSnapshot(std::string file, std::initializer_list<std::string_view> preload = {});
  const std::string& File() const { return file_; }
  // The value; "" when missing.
  std::string Get(std::string_view section, std::string_view key);
  // Whether the file holds the key (an empty value counts).
  bool Has(std::string_view section, std::string_view key);
  // Every key once, in file order, with its value.
  const std::vector<ProfileSections::Entry>& Entries(std::string_view section);

 private:
  struct Section {
    const ProfileSections* read;
    size_t at;  // its place in `read`
  };
  Section Load(std::string_view section);
  std::string file_;
  std::deque<ProfileSections> reads_;  // they stay where they are as more come
  std::map<std::string, Section> sections_;  // by folded name
};

}  // namespace qv
