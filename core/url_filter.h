// URL filter strings as the access check reads them: each string is read
// once, when it is stored, into sets and pattern lists, so a request costs a
// few hash look-ups however long the lists are.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The texts a filter entry is matched against.
struct FilterSubjects {
  std::string Url;        // lower case, without credentials and query
  std::string Host;       // without "user:pass@" and port
  std::string Resource;   // from the first "/" after the host on
  std::string Extension;  // the resource from its first "." on
};
FilterSubjects MakeFilterSubjects(std::string_view url);

// The entries of one active filter string that are not switched off.
class CompiledFilter;
// Null for a string the access check skips (empty, switched off, or with
// no entry left on).
std::shared_ptr<const CompiledFilter> CompileFilter(std::string_view text);

// A filter string with its compiled form, which follows every assignment:
// no writer can change the text and leave the old form behind. Copies share
// the compiled form.
class FilterString {
 public:
  FilterString() = default;
  FilterString(std::string text) : text_(std::move(text)), compiled_(CompileFilter(text_)) {}
  FilterString(const char* text) : FilterString(std::string(text)) {}
  // A list written back unchanged (every apply of the configuration) keeps
  // its compiled form: a long list costs its parse only when it changes.
  FilterString& operator=(std::string text) {
    if (text == text_) return *this;
    return *this = FilterString(std::move(text));
  }
  FilterString& operator=(const char* text) { return *this = FilterString(text); }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  size_t find(std::string_view s, size_t pos = 0) const { return text_.find(s, pos); }
  void clear() { *this = FilterString(); }
  // Null when the access check skips it.
  const std::shared_ptr<const CompiledFilter>& Compiled() const { return compiled_; }

  friend bool operator==(const FilterString& a, std::string_view b) { return a.text_ == b; }
  friend std::string operator+(const FilterString& a, std::string_view b) { return a.text_ + std::string(b); }
  friend std::string operator+(const std::string& a, const FilterString& b) { return a + b.text_; }
  friend std::ostream& operator<<(std::ostream& out, const FilterString& s);

 private:
  std::string text_;
  std::shared_ptr<const CompiledFilter> compiled_;
};

// The six filter strings in their order: the user's allow and deny, the
// group's allow and deny, the global allow and deny. The first string with a
// matching entry decides (allow strings true, deny strings false); true when
// none has one. Immutable once taken, so it is matched outside any lock.
using CompiledFilters = std::array<std::shared_ptr<const CompiledFilter>, 6>;
bool UrlFiltersAllow(std::string_view url, const CompiledFilters& lists);
bool AnyFilter(const CompiledFilters& lists);

}  // namespace qv
