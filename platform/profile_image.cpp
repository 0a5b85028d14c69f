/*
 * Parses profile text into an Image: a list of sections, each holding its raw lines and a map from
 * folded key to the line of that key's first entry. Parse splits the bytes with ForEachLine and
 * sorts each line with HeaderName and EntryOf. Each line is appended to the newest section, and
 * the key maps and the section index_ are then built. Lookups fold names with Fold and go through
 * index_ and keys, which hold vector positions, so any change that inserts or removes lines or
 * sections rebuilds them. Serialize writes the raw lines back. SectionEntries reads the same
 * grammar straight from the bytes without building an Image.
 */
#include "platform/profile_image.h"

#include <algorithm>

#include "platform/text.h"

namespace qv::profile {

namespace {

// Only space and tab count, so a CR or other whitespace inside a line stays part of names and
// values.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cased after trimming, so " Mail" and "mail" give the same map key.
std::string Fold(std::string_view name) { return text::LowerCase(Trim(name)); }

// The section name of a header line, or false when the line is no header.
bool HeaderName(std::string_view raw, std::string_view& name) {
  std::string_view s = Trim(raw);
  // Parse tries this before EntryOf, so "[a]=b" is a header, not an entry.
  if (s.empty() || s.front() != '[') return false;
  s.remove_prefix(1);
  // With no "]", find gives npos and substr takes the rest of the line, so "[abc" names "abc";
  // text after "]" is ignored, so " [ Mail ] x" names "Mail".
  size_t end = s.find(']');
  name = Trim(s.substr(0, end));
  return true;
}

std::string_view ValueOf(std::string_view raw) {
  std::string_view v = Trim(raw);
  // Strips quotes only when both ends hold the same quote and there are at least two characters;
  // the inside is not trimmed again, so "\" a \"" reads as " a ", while a lone quote or a mixed
  // pair such as "x' stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// Key and value of a line, views into it; false when the line is no entry.
bool EntryOf(std::string_view raw, std::string_view& key, std::string_view& value) {
  std::string_view s = Trim(raw);
  if (s.empty() || s.front() == ';') return false;
  // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(s.substr(0, eq));
  // A line such as "=x" has an empty key and is skipped, not an entry.
  if (key.empty()) return false;
  value = ValueOf(s.substr(eq + 1));
  return true;
}

// Each line of the bytes, without its end.
template <class Fn>
void ForEachLine(std::string_view bytes, Fn&& fn) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    // The last line is delivered even without a final LF, while a final LF yields no extra empty
    // line; empty bytes call fn zero times.
    std::string_view raw = bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    fn(raw);
  }
}

// The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
bool HoldsLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

const char* RefusalReason(std::string_view section, const std::string_view* key, const std::string_view* value) {
  section = Trim(section);
  if (section.empty()) return "the section name is empty";
  // The name is checked after trimming, so blanks at the ends are not refused; a "]" inside would
  // end the header early when the file is read back.
  if (HoldsLineBreak(section) || section.find(']') != section.npos) return "the section name holds \"]\", CR, LF or NUL";
  if (key) {
    std::string_view k = Trim(*key);
    if (k.empty()) return "the key is empty";
    if (HoldsLineBreak(k) || k.find('=') != k.npos) return "the key holds \"=\", CR, LF or NUL";
    // A key starting with "[" would be read back as a header and one starting with ";" as a
    // comment; "=" in a value is allowed because only the first "=" splits.
    if (k.front() == '[' || k.front() == ';') return "the key starts with \"[\" or \";\"";
  }
  if (value && HoldsLineBreak(*value)) return "the value holds CR, LF or NUL";
  return nullptr;
}

std::string ReadValue(std::string_view raw) { return std::string(ValueOf(raw)); }

void Image::Section::Reindex() {
  keys.clear();
  for (size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].key.empty()) keys.try_emplace(text::LowerCase(lines[i].key), i);
}

void Image::ReindexSections() {
  index_.clear();
  // Starts at 1 because section 0 holds the lines before the first header and has no name.
  for (size_t i = 1; i < sections_.size(); ++i) index_.try_emplace(text::LowerCase(sections_[i].name), i);
}

Image Image::Parse(std::string_view bytes) {
  Image img;
  // Section 0 exists even for empty bytes, so every line has a section to go to.
  img.sections_.emplace_back();
  ForEachLine(bytes, [&](std::string_view raw) {
    // Each line keeps its raw text, comments and skipped lines included, which is what lets
    // Serialize reproduce them.
    Line line{std::string(raw), {}, {}};
    std::string_view name, key, value;
    if (HeaderName(raw, name)) {
      img.sections_.push_back(Section{std::string(name), {}, {}});
    } else if (EntryOf(raw, key, value)) {
      line.key = key;
      line.value = value;
    }
    // After a header push, back() is the new section, so the header line becomes its first line.
    img.sections_.back().lines.push_back(std::move(line));
  });
  for (auto& s : img.sections_) s.Reindex();
  img.ReindexSections();
  return img;
}

std::vector<std::vector<std::pair<std::string_view, std::string_view>>> SectionEntries(
    std::string_view bytes, const std::vector<std::string_view>& sections) {
  std::vector<std::string> wanted;
  for (std::string_view s : sections) wanted.push_back(Fold(s));
  // Each entry of a wanted section, to `fn(i, key, value)`.
  auto walk = [&](auto&& fn) {
    std::vector<std::string> seen;  // folded names of the sections met
    std::vector<size_t> into;       // the sections the current one is read for
    ForEachLine(bytes, [&](std::string_view raw) {
      std::string_view name, key, value;
      if (HeaderName(raw, name)) {
        into.clear();
        std::string folded = Fold(name);
        // The first section of a name is the one read.
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) return;
        for (size_t i = 0; i < wanted.size(); ++i)
          if (wanted[i] == folded) into.push_back(i);
        if (!into.empty()) seen.push_back(std::move(folded));
        return;
      }
      // Lines before any header leave into empty and are ignored.
      if (into.empty() || !EntryOf(raw, key, value)) return;
      for (size_t i : into) fn(i, key, value);
    });
  };
  // Counted first: a large file's entries are held without room to spare.
  std::vector<size_t> count(sections.size());
  // Both passes walk the same bytes the same way, so the counts equal the later fill. The returned
  // views point into `bytes`, which must outlive them.
  walk([&](size_t i, std::string_view, std::string_view) { ++count[i]; });
  std::vector<std::vector<std::pair<std::string_view, std::string_view>>> out(sections.size());
  for (size_t i = 0; i < out.size(); ++i) out[i].reserve(count[i]);
  walk([&](size_t i, std::string_view key, std::string_view value) { out[i].emplace_back(key, value); });
  return out;
}

std::string Image::Serialize() const {
  std::string out;
  for (const auto& s : sections_)
    for (const auto& l : s.lines) {
      out += l.raw;
      // Every line, the last included, ends with CR LF, so an LF-only file gains CRs and a file
      // without a final line end gains one.
      out += "\r\n";
    }
  return out;
}

const Image::Section* Image::FindSection(std::string_view name) const {
  auto it = index_.find(Fold(name));
  // index_ never holds section 0, so lines before the first header are never found by name.
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Image::Section* Image::FindSection(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

const std::string* Image::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return nullptr;
  auto it = s->keys.find(Fold(key));
  // The pointer is into the section's lines vector; an insertion or erase in that section can
  // leave it dangling.
  return it == s->keys.end() ? nullptr : &s->lines[it->second].value;
}

bool Image::OnLastLine(const std::string* value) const {
  for (auto s = sections_.rbegin(); s != sections_.rend(); ++s)
    if (!s->lines.empty()) return value == &s->lines.back().value;
  return false;
}

std::vector<std::pair<std::string, std::string>> Image::Entries(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const Section* s = FindSection(section);
  if (!s) return out;
  for (size_t i = 0; i < s->lines.size(); ++i) {
    const Line& l = s->lines[i];
    // Only the line the key map points to is taken, so a key's repeated entries appear once, with
    // the first value.
    if (!l.key.empty() && s->keys.at(text::LowerCase(l.key)) == i) out.emplace_back(l.key, l.value);
  }
  return out;
}

std::vector<std::string> Image::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(index_.size());
  // Order follows the hash map, not the file.
  for (const auto& [folded, at] : index_) names.push_back(folded);
  return names;
}

bool Image::Set(std::string_view section, std::string_view key, std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  Section* s = FindSection(section);
  if (!s) {
    Section fresh{std::string(section), {}, {}};
    // The header is written from the trimmed name; raw keeps the value as given while the stored
    // value is ReadValue's form, so "\"x\"" is stored as x.
    fresh.lines.push_back(Line{"[" + fresh.name + "]", {}, {}});
    fresh.lines.push_back(Line{std::string(key) + "=" + std::string(value), std::string(key), ReadValue(value)});
    fresh.Reindex();
    sections_.push_back(std::move(fresh));
    // Appended last, so its position is size()-1; the name was not found, so try_emplace inserts.
    index_.try_emplace(text::LowerCase(section), sections_.size() - 1);
    return true;
  }
  auto it = s->keys.find(text::LowerCase(key));
  if (it != s->keys.end()) {
    Line& l = s->lines[it->second];
    // The existing key spelling is kept but its spacing is not: "Port = 21" set to 21 becomes
    // "Port=21" and counts as a change, while setting "Port=21" to 21 again returns false.
    std::string raw = l.key + "=" + std::string(value);
    if (raw == l.raw) return false;
    l.raw = std::move(raw);
    l.value = ReadValue(value);
    return true;
  }
  // Position 0 of a named section is always its header line.
  size_t at = 1;  // right after the header when the section has no entry
  for (size_t i = 0; i < s->lines.size(); ++i)
    if (!s->lines[i].key.empty()) at = i + 1;
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at),
                  Line{std::string(key) + "=" + std::string(value), std::string(key), ReadValue(value)});
  s->Reindex();
  return true;
}

bool Image::DeleteKey(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (!s) return false;
  std::string folded = Fold(key);
  if (!s->keys.count(folded)) return false;
  // Removes every line of that key, not only the one the map points to; Reindex follows because
  // positions shift.
  std::erase_if(s->lines, [&](const Line& l) { return !l.key.empty() && text::LowerCase(l.key) == folded; });
  s->Reindex();
  return true;
}

bool Image::DeleteSection(std::string_view section) {
  std::string folded = Fold(section);
  if (!index_.count(folded)) return false;
  // Walks from the back so an erase never shifts an index still to be visited, and stops before
  // section 0.
  for (size_t i = sections_.size() - 1; i >= 1; --i)
    if (text::LowerCase(sections_[i].name) == folded) sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
  ReindexSections();
  return true;
}

}  // namespace qv::profile
