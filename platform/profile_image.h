// The parsed form of a profile (INI) file, without files or locks: what
// platform/profile.h reads and changes in memory. Texts are Windows-1251.
//
// Lines end at LF (a CR before it is dropped). "[name]" opens a section
// (without "]" the rest of the line is the name); a line whose first
// non-blank is ";" is a comment; "key=value" is an entry; any other line is
// skipped without ending its section. Names are trimmed of blanks and tabs
// and compared case-blind; the first matching section and, within it, the
// first matching key win. A value is trimmed of blanks and tabs and loses one
// pair of enclosing matching quotes (" or '). Lines before the first section
// belong to no section. Every line not changed survives Serialize() as it
// was, ended by CR LF.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::profile {

class Image {
 public:
  static Image Parse(std::string_view bytes);
  std::string Serialize() const;

  // The value of a key, or nullptr when the section or key is absent.
  const std::string* Find(std::string_view section, std::string_view key) const;
  // Whether `value` (from Find) is that of the last line of the file.
  bool OnLastLine(const std::string* value) const;
  // Every key of the first matching section once (its first entry), in
  // file order, with its value. Empty when the section is absent.
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
  // The names of the sections, lower-cased, each once.
  std::vector<std::string> SectionNames() const;

  // Changes; each returns whether the image changed. Names are trimmed.
  // Set replaces the first matching key in place keeping its spelling, or
  // adds the key after the last entry of its section, or adds the section
  // with the key at the end. The caller checks that key and value fit a line.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every entry of the key from the first matching section.
  bool DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name with all its lines.
  bool DeleteSection(std::string_view section);

 private:
  struct Line {
    std::string raw;    // the line as in the file, without its end
    std::string key;    // trimmed name; empty when the line is no entry
    std::string value;  // the value as read
  };
  struct Section {
    std::string name;  // trimmed; the lines before the first header have none
    std::vector<Line> lines;  // the header line first, when there is one
    std::unordered_map<std::string, size_t> keys;  // folded name -> first entry
    void Reindex();
  };

  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  void ReindexSections();

  std::vector<Section> sections_;  // [0]: the lines before the first header
  std::unordered_map<std::string, size_t> index_;  // folded name -> first section
};

// The value of a line's text after "=", as the readers see it.
std::string ReadValue(std::string_view raw);

// For a file read once, without an image: for each name, every entry of
// the first section of that name (repeated keys too), in file order, as
// views into the bytes.
std::vector<std::vector<std::pair<std::string_view, std::string_view>>> SectionEntries(
    std::string_view bytes, const std::vector<std::string_view>& sections);

// Why a write would break the file, or nullptr when it fits: an empty
// section name or one holding "]", CR, LF or NUL; an empty key, a key holding "=", CR, LF or NUL
// or starting with "[" or ";"; a value holding CR, LF or NUL. A null key or
// value (a deletion) is not checked.
const char* RefusalReason(std::string_view section, const std::string_view* key, const std::string_view* value);

}  // namespace qv::profile
