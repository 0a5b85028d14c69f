#include "core/url_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config/config_rules.h"
#include "core/match.h"
#include "core/url.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr size_t kMaxFilterUrl = 8191;
constexpr size_t kFilterTypes = 4;  // URL, host, resource, extension

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Texts of one length set apart, so a subject is looked up once per length
// the set holds rather than once per entry.
struct LengthSet {
  TextSet texts;
  std::vector<size_t> lengths;  // ascending, each once

  void Add(std::string text) {
    const auto at = std::lower_bound(lengths.begin(), lengths.end(), text.size());
    if (at == lengths.end() || *at != text.size()) lengths.insert(at, text.size());
    texts.insert(std::move(text));
  }
  // `fromEnd` looks up the subject's tails, else its heads.
  bool Has(std::string_view subject, bool fromEnd) const {
    for (const size_t n : lengths) {
      if (n > subject.size()) break;
      if (texts.contains(fromEnd ? subject.substr(subject.size() - n) : subject.substr(0, n))) return true;
    }
    return false;
  }
};

// Patterns the wildcard itself has to match: "*text*" and any other use of
// "*" and "?". Each is filed under the first bytes of its longest run of
// plain characters, which every text it matches holds: a subject is read
// once, a few bytes at each position, rather than once per pattern.
class Wildcards {
 public:
  bool empty() const { return entries_.empty(); }

  void Add(std::string p, bool inner) {
    size_t piece = 0, length = 0;
    for (size_t i = 0; i < p.size();) {
      size_t j = i;
      while (j < p.size() && p[j] != '*' && p[j] != '?') ++j;
      if (j - i > length) {
        piece = i;
        length = j - i;
      }
      i = j + 1;
    }
    const auto index = static_cast<uint32_t>(entries_.size());
    entries_.push_back({std::move(p), piece, length, inner});
    if (length >= kGram) {
      byGram_[Gram(entries_.back().pattern.data() + piece)].push_back(index);
    } else {
      unfiled_.push_back(index);
    }
  }

  bool Matches(std::string_view subject) const {
    for (const uint32_t i : unfiled_)
      if (MatchWildcard(entries_[i].pattern, subject)) return true;
    if (byGram_.empty() || subject.size() < kGram) return false;
    std::vector<uint32_t> tried;  // a pattern that failed once fails again
    for (size_t at = 0; at + kGram <= subject.size(); ++at) {
      const auto found = byGram_.find(Gram(subject.data() + at));
      if (found == byGram_.end()) continue;
      for (const uint32_t i : found->second) {
        const Entry& e = entries_[i];
        if (subject.compare(at, e.length, e.pattern, e.piece, e.length) != 0) continue;
        if (e.inner) return true;  // the run is the whole of "*text*"
        if (std::find(tried.begin(), tried.end(), i) != tried.end()) continue;
        if (MatchWildcard(e.pattern, subject)) return true;
        tried.push_back(i);
      }
    }
    return false;
  }

 private:
  static constexpr size_t kGram = 4;
  static uint32_t Gram(const char* p) {
    uint32_t g;
    std::memcpy(&g, p, sizeof g);
    return g;
  }
  struct Entry {
    std::string pattern;
    size_t piece;   // where its longest plain run starts
    size_t length;  // and its length
    bool inner;
  };
  std::vector<Entry> entries_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> byGram_;
  std::vector<uint32_t> unfiled_;  // no plain run of kGram bytes
};

// The entries of one type. Patterns are held in lower case, as the subjects
// are built; a "*" run counts as one "*", which matches the same texts.
struct Patterns {
  TextSet exact;      // no "*" or "?"
  LengthSet heads;    // "text*"
  LengthSet tails;    // "*text": the "*.example.org" of most block lists
  Wildcards others;   // "*text*" and the rest

  bool empty() const { return exact.empty() && heads.texts.empty() && tails.texts.empty() && others.empty(); }

  void Add(std::string_view text) {
    std::string p;
    p.reserve(text.size());
    for (const char c : text)
      if (c != '*' || p.empty() || p.back() != '*') p += text::ToLower(c);
    if (p.find('?') != std::string::npos) {
      others.Add(std::move(p), false);
      return;
    }
    const size_t stars = static_cast<size_t>(std::count(p.begin(), p.end(), '*'));
    const bool first = !p.empty() && p.front() == '*';
    const bool last = !p.empty() && p.back() == '*';
    if (stars == 0) {
      exact.insert(std::move(p));
    } else if (stars == 1 && first) {
      tails.Add(p.substr(1));
    } else if (stars == 1 && last) {
      heads.Add(p.substr(0, p.size() - 1));
    } else {
      others.Add(std::move(p), stars == 2 && first && last);
    }
  }

  bool Matches(std::string_view subject) const {
    return exact.contains(subject) || tails.Has(subject, true) || heads.Has(subject, false) ||
           others.Matches(subject);
  }
};

}  // namespace

class CompiledFilter {
 public:
  std::array<Patterns, kFilterTypes> byType;
};

FilterSubjects MakeFilterSubjects(std::string_view url) {
  FilterSubjects s;
  // Read as the proxy reads it to connect: a "?" or an "@" in the
  // credentials must not move the host, nor hide the path.
  s.Url = text::LowerCase(UrlWithoutCredentialsAndQuery(url));
  if (s.Url.size() > kMaxFilterUrl) s.Url.resize(kMaxFilterUrl);
  const UrlAuthority a = FindUrlAuthority(s.Url);
  std::string_view host = std::string_view(s.Url).substr(a.host, a.end - a.host);
  // The port would let "*.example.org" miss its own host.
  s.Host.assign(host.substr(0, host.find(':')));
  if (a.end < s.Url.size()) s.Resource = s.Url.substr(a.end);
  const size_t dot = s.Resource.find('.');
  if (dot != std::string::npos) s.Extension = s.Resource.substr(dot);
  return s;
}

std::shared_ptr<const CompiledFilter> CompileFilter(std::string_view text) {
  if (text.empty()) return nullptr;
  const FilterList list = ParseFilterList(text);
  if (!list.Active()) return nullptr;
  auto compiled = std::make_shared<CompiledFilter>();
  bool any = false;
  for (const tagFilterCnf& e : list.Entries) {
    if (e.Off || e.Type >= kFilterTypes) continue;
    compiled->byType[e.Type].Add(e.Text);
    any = true;
  }
  if (!any) return nullptr;
  return compiled;
}

namespace {

// Whether any entry of the string matches its subject.
bool FilterMatches(const CompiledFilter& filter, const FilterSubjects& s) {
  const std::string* subjects[kFilterTypes] = {&s.Url, &s.Host, &s.Resource, &s.Extension};
  for (size_t t = 0; t < kFilterTypes; ++t) {
    const Patterns& p = filter.byType[t];
    if (!p.empty() && p.Matches(*subjects[t])) return true;
  }
  return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FilterString& s) { return out << s.str(); }

bool AnyFilter(const CompiledFilters& lists) {
  return std::any_of(lists.begin(), lists.end(), [](const auto& f) { return f != nullptr; });
}

bool UrlFiltersAllow(std::string_view url, const CompiledFilters& lists) {
  if (!AnyFilter(lists)) return true;
  const FilterSubjects s = MakeFilterSubjects(url);
  for (size_t i = 0; i < lists.size(); ++i)
    if (lists[i] && FilterMatches(*lists[i], s)) return i % 2 == 0;  // allow strings are the even ones
  return true;
}

}  // namespace qv
