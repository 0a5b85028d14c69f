#include "core/url_filter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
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

// A trie of texts whose nodes are numbered breadth first, so the children
// of a node are consecutive and sorted: built from the sorted texts in one
// pass over their bytes, a few words a node however long the list.
class Trie {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // `texts` sorted and unique; `nodeOf` gets the node of each.
  void Build(const std::vector<std::string>& texts, std::vector<uint32_t>& nodeOf) {
    nodes_.assign(1, Node{});
    nodeOf.assign(texts.size(), kNone);
    struct Range {
      size_t lo, hi;
      uint32_t node;
    };
    std::vector<Range> queue{{0, texts.size(), 0}};
    for (size_t q = 0; q < queue.size(); ++q) {
      auto [lo, hi, node] = queue[q];
      const size_t depth = nodes_[node].depth;
      if (lo < hi && texts[lo].size() == depth) nodeOf[lo++] = node;
      nodes_[node].first = static_cast<uint32_t>(nodes_.size());
      for (size_t i = lo; i < hi;) {
        const auto c = static_cast<unsigned char>(texts[i][depth]);
        size_t j = i + 1;
        while (j < hi && static_cast<unsigned char>(texts[j][depth]) == c) ++j;
        nodes_.push_back(Node{0, 0, node, static_cast<uint32_t>(depth + 1), c});
        queue.push_back({i, j, static_cast<uint32_t>(nodes_.size() - 1)});
        ++nodes_[node].count;
        i = j;
      }
    }
    root_.fill(kNone);
    for (uint32_t i = 0; i < nodes_[0].count; ++i) root_[nodes_[1 + i].label] = 1 + i;
  }

  uint32_t Child(uint32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    const Node& n = nodes_[node];
    uint32_t lo = n.first, hi = n.first + n.count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (nodes_[mid].label < c) lo = mid + 1;
      else hi = mid;
    }
    return lo < n.first + n.count && nodes_[lo].label == c ? lo : kNone;
  }
  uint32_t Depth(uint32_t node) const { return nodes_[node].depth; }
  uint32_t Parent(uint32_t node) const { return nodes_[node].parent; }
  unsigned char Label(uint32_t node) const { return nodes_[node].label; }
  size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    uint32_t first = 0;  // its first child
    uint32_t count = 0;  // and how many
    uint32_t parent = 0;
    uint32_t depth = 0;
    unsigned char label = 0;  // the byte that leads here
  };
  std::vector<Node> nodes_;
  std::array<uint32_t, 256> root_{};
};

// Lists of numbers, one list per key, in two flat arrays.
struct Lists {
  std::vector<uint32_t> begin;  // size keys + 1
  std::vector<uint32_t> items;

  void Build(size_t keys, const std::vector<std::pair<uint32_t, uint32_t>>& keyItem) {
    begin.assign(keys + 1, 0);
    for (const auto& [key, item] : keyItem) ++begin[key + 1];
    for (size_t k = 0; k < keys; ++k) begin[k + 1] += begin[k];
    items.resize(keyItem.size());
    std::vector<uint32_t> at(begin.begin(), begin.end() - 1);
    for (const auto& [key, item] : keyItem) items[at[key]++] = item;
  }
  std::span<const uint32_t> operator[](uint32_t key) const {
    if (key + 1 >= begin.size()) return {};
    return {items.data() + begin[key], begin[key + 1] - begin[key]};
  }
};

// Patterns the wildcard itself has to match: "*text*" and any other use of
// "*" and "?". A pattern of plain runs "head*m1*m2*...*tail" matches when
// the head starts the subject, the tail ends it, and each run in between is
// found after the one before: the first place each is found is as good as
// any later one. All patterns are matched at once in one reading of the
// subject: a multi-text automaton reports each run where it ends, and each
// pattern waits for its next run only, so a subject costs its length and
// the steps the patterns actually take, whatever the list holds. A pattern
// with "?" is matched whole, at most once, after its longest plain run was
// seen.
class Wildcards {
 public:
  bool empty() const { return pending_.empty() && patterns_.empty() && questioned_.empty(); }

  void Add(std::string p) { pending_.push_back(std::move(p)); }

  void Finish() {
    std::vector<std::string> words, heads, tails;
    struct Parts {
      std::string head, tail;
      std::vector<std::string> middles;
    };
    std::vector<Parts> plain;
    std::vector<std::pair<std::string, uint32_t>> anchors;  // "?" patterns
    for (std::string& p : pending_) {
      if (p.find('?') != std::string::npos) {
        std::string_view run = LongestRun(p);
        const auto index = static_cast<uint32_t>(questioned_.size());
        if (run.empty()) {
          unanchored_.push_back(index);
        } else {
          anchors.emplace_back(std::string(run), index);
          words.emplace_back(run);
        }
        questioned_.push_back(std::move(p));
        continue;
      }
      Parts parts;
      size_t star = p.find('*');
      parts.head = p.substr(0, star);
      for (size_t next; (next = p.find('*', star + 1)) != std::string::npos; star = next) {
        parts.middles.push_back(p.substr(star + 1, next - star - 1));
        words.push_back(parts.middles.back());
      }
      parts.tail = p.substr(star + 1);
      if (!parts.head.empty()) heads.push_back(parts.head);
      if (!parts.tail.empty()) tails.emplace_back(parts.tail.rbegin(), parts.tail.rend());
      plain.push_back(std::move(parts));
    }
    pending_.clear();
    pending_.shrink_to_fit();

    SortUnique(words);
    SortUnique(heads);
    SortUnique(tails);
    std::vector<uint32_t> wordNode, headNode, tailNode;
    words_.Build(words, wordNode);
    heads_.Build(heads, headNode);
    tails_.Build(tails, tailNode);
    BuildLinks(wordNode);
    wordLength_.resize(words.size());
    for (size_t w = 0; w < words.size(); ++w) wordLength_[w] = static_cast<uint32_t>(words[w].size());

    const auto indexOf = [](const std::vector<std::string>& sorted, std::string_view text) {
      return static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), text) - sorted.begin());
    };
    std::vector<std::pair<uint32_t, uint32_t>> starts, byHead, anchored;
    for (const Parts& parts : plain) {
      Pattern pt;
      const auto index = static_cast<uint32_t>(patterns_.size());
      pt.headLength = static_cast<uint32_t>(parts.head.size());
      pt.tailLength = static_cast<uint32_t>(parts.tail.size());
      pt.tail = 0;
      if (!parts.tail.empty())
        pt.tail = tailNode[indexOf(tails, std::string(parts.tail.rbegin(), parts.tail.rend()))];
      pt.firstMiddle = static_cast<uint32_t>(middles_.size());
      pt.middles = static_cast<uint32_t>(parts.middles.size());
      for (const std::string& m : parts.middles) middles_.push_back(indexOf(words, m));
      if (!parts.head.empty()) byHead.emplace_back(headNode[indexOf(heads, parts.head)], index);
      else starts.emplace_back(middles_[pt.firstMiddle], index);  // "*" first: a middle follows
      patterns_.push_back(pt);
    }
    for (const auto& [run, index] : anchors) anchored.emplace_back(indexOf(words, run), index);
    starts_.Build(words.size(), starts);
    anchored_.Build(words.size(), anchored);
    byHead_.Build(heads_.size(), byHead);
  }

  bool Matches(std::string_view s) const {
    if (patterns_.empty() && questioned_.empty()) return false;
    const size_t n = s.size();
    // The tails the subject ends with: a path down the tails' trie.
    std::vector<uint32_t> tailPath;  // by depth, the root left out
    if (tails_.size() > 1) {
      for (uint32_t node = 0, i = static_cast<uint32_t>(n); i > 0;) {
        node = tails_.Child(node, static_cast<unsigned char>(s[--i]));
        if (node == Trie::kNone) break;
        tailPath.push_back(node);
      }
    }
    const auto ends = [&](const Pattern& p, size_t from) {
      const uint32_t depth = tails_.Depth(p.tail);
      const bool tail = depth == 0 || (depth <= tailPath.size() && tailPath[depth - 1] == p.tail);
      return tail && from + p.tailLength <= n;
    };

    struct Waiter {
      uint32_t pattern, middle;
      size_t from;  // the earliest place the middle may start
    };
    struct Queue {
      std::vector<Waiter> waiters;  // in the order of `from`
      size_t next = 0;
    };
    std::unordered_map<uint32_t, Queue> waiting;  // by word
    // The pattern's middle `m` was found, ending just before `from`: true
    // when that was the last step of a match.
    const auto advance = [&](uint32_t index, uint32_t m, size_t from) {
      const Pattern& p = patterns_[index];
      if (m + 1 == p.middles) return ends(p, from);
      waiting[middles_[p.firstMiddle + m + 1]].waiters.push_back({index, m + 1, from});
      return false;
    };

    // The heads the subject starts with; patterns wait in the order their
    // heads end.
    std::vector<uint32_t> started;
    for (uint32_t node = 0, i = 0; i < n && heads_.size() > 1; ++i) {
      node = heads_.Child(node, static_cast<unsigned char>(s[i]));
      if (node == Trie::kNone) break;
      for (const uint32_t index : byHead_[node]) {
        const Pattern& p = patterns_[index];
        if (!ends(p, p.headLength)) continue;
        if (p.middles == 0) return true;
        started.push_back(index);
      }
    }

    std::unordered_set<uint32_t> seen;  // words whose first sighting was handled
    std::vector<uint32_t> tryWhole;
    size_t nextStarted = 0;
    for (uint32_t state = 0, e = 0; e < n; ++e) {
      state = Step(state, static_cast<unsigned char>(s[e]));
      for (uint32_t node = word_[state] != Trie::kNone ? state : dict_[state]; node != Trie::kNone;
           node = dict_[node]) {
        const uint32_t w = word_[node];
        const size_t start = e + 1 - wordLength_[w];
        const auto first = starts_[w];
        const auto whole = anchored_[w];
        if ((!first.empty() || !whole.empty()) && seen.insert(w).second) {
          for (const uint32_t index : first)
            if (advance(index, 0, e + 1)) return true;
          tryWhole.insert(tryWhole.end(), whole.begin(), whole.end());
        }
        if (waiting.empty()) continue;
        const auto found = waiting.find(w);
        if (found == waiting.end()) continue;
        // `advance` may add to this very queue, past those it takes now.
        for (Queue& q = found->second; q.next < q.waiters.size() && q.waiters[q.next].from <= start;) {
          const Waiter waiter = q.waiters[q.next++];
          if (advance(waiter.pattern, waiter.middle, e + 1)) return true;
        }
      }
      for (; nextStarted < started.size() && patterns_[started[nextStarted]].headLength == e + 1; ++nextStarted) {
        const uint32_t index = started[nextStarted];
        waiting[middles_[patterns_[index].firstMiddle]].waiters.push_back({index, 0, e + 1});
      }
    }
    for (const uint32_t index : unanchored_)
      if (MatchWildcard(questioned_[index], s)) return true;
    for (const uint32_t index : tryWhole)
      if (MatchWildcard(questioned_[index], s)) return true;
    return false;
  }

 private:
  struct Pattern {
    uint32_t headLength = 0;
    uint32_t tail = 0;  // its node in the tails' trie
    uint32_t tailLength = 0;
    uint32_t firstMiddle = 0;  // in `middles_`
    uint32_t middles = 0;
  };

  static std::string_view LongestRun(std::string_view p) {
    std::string_view best;
    for (size_t i = 0; i <= p.size();) {
      size_t j = i;
      while (j < p.size() && p[j] != '*' && p[j] != '?') ++j;
      if (j - i > best.size()) best = p.substr(i, j - i);
      i = j + 1;
    }
    return best;
  }
  static void SortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  // The failure links of the words' automaton: from each node, the longest
  // proper tail of its text that is also a node, and the nearest such tail
  // that is a whole word.
  void BuildLinks(const std::vector<uint32_t>& wordNode) {
    const size_t size = words_.size();
    word_.assign(size, Trie::kNone);
    for (size_t w = 0; w < wordNode.size(); ++w) word_[wordNode[w]] = static_cast<uint32_t>(w);
    fail_.assign(size, 0);
    dict_.assign(size, Trie::kNone);
    // Breadth-first numbering: a node's parent and its failure come first.
    for (uint32_t node = 1; node < size; ++node) {
      const uint32_t parent = words_.Parent(node);
      uint32_t f = 0;
      if (parent != 0) f = Step(fail_[parent], words_.Label(node));
      fail_[node] = f;
      dict_[node] = word_[f] != Trie::kNone ? f : dict_[f];
    }
  }
  uint32_t Step(uint32_t state, unsigned char c) const {
    for (;;) {
      const uint32_t next = words_.Child(state, c);
      if (next != Trie::kNone) return next;
      if (state == 0) return 0;
      state = fail_[state];
    }
  }

  std::vector<std::string> pending_;  // until Finish
  std::vector<Pattern> patterns_;     // those without "?"
  std::vector<uint32_t> middles_;     // their runs between "*", as words
  Trie words_;                        // the middles, and the runs of "?" patterns
  std::vector<uint32_t> word_, fail_, dict_, wordLength_;
  Lists starts_;    // by word: patterns starting with "*" whose first middle it is
  Lists anchored_;  // by word: "?" patterns whose longest run it is
  Trie heads_;
  Lists byHead_;    // by node of `heads_`: patterns with that head
  Trie tails_;      // reversed
  std::vector<std::string> questioned_;  // patterns with "?"
  std::vector<uint32_t> unanchored_;     // of them, those without a plain run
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
      others.Add(std::move(p));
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
      others.Add(std::move(p));
    }
  }

  void Finish() { others.Finish(); }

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
  s.Url = UrlWithoutCredentialsAndQuery(url);
  if (s.Url.size() > kMaxFilterUrl) s.Url.resize(kMaxFilterUrl);
  for (char& c : s.Url) c = text::ToLower(c);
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
  for (Patterns& p : compiled->byType) p.Finish();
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
