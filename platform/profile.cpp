#include "platform/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile_image.h"
#include "platform/text.h"

namespace qv {

namespace {

std::atomic<profile_testing::BeforeRenameHook> g_before_rename{nullptr};
std::atomic<int> g_settle_seconds{30};
// The settling time once the program stops: it cannot wait 30 s.
constexpr int kStopSettleSeconds = 2;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  static Identity Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// One line on standard error; `section` is null for a whole batch.
void Complain(const std::string& path, const std::string_view* section, const std::optional<std::string_view>& key,
              std::string_view why) {
  std::string line = "Quorvane: not written to " + text::ForTerminal(text::FromSystem(path));
  if (section) line += " [" + text::ForTerminal(*section) + "]";
  if (section && key) line += " \"" + text::ForTerminal(*key) + "\"";
  line += ": " + text::ForTerminal(why);
  WriteErrorLine(line);
}

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + text::FromSystem(std::strerror(err));
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Why a write was not done.
struct Failure {
  std::string why;
  bool putOff = false;  // someone else may be filling the file: later, not now
};

Failure ErrnoFailure(const char* what, int err) { return {ErrnoText(what, err), false}; }

// A read lease on `fd` is granted exactly when nobody, this process
// included, holds the file open for writing; while it is held, a writer's
// open waits for its release. The kernel tells the holder of such a wait
// with a signal: SIGURG, ignored unless handled, where SIGIO would end the
// process. False when a writer holds the file; true also where no lease can
// be taken (a file of another user, a file system without leases).
bool NoWriterHolds(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return true;
  return ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 || errno != EAGAIN;
}

constexpr const char* kWriterAtWork = "another program has the file open for writing";

// Whether the file at `path` is still the one read as `id` and nobody holds
// it open for writing: what was read from it is whole.
bool StillAsRead(const std::string& path, const Identity& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool same = ::fstat(fd, &st) == 0 && Identity::Of(st) == id && NoWriterHolds(fd);
  ::close(fd);  // gives the lease back
  return same;
}

// `path` itself, or the file its link points to.
std::string RealTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return path;
}

void SplitPath(const std::string& target, std::string& dir, std::string& base) {
  size_t slash = target.rfind('/');
  dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// Replaces `path` by `bytes` through a synced temporary file in its folder.
// A link is kept: the file it points to is replaced. `expected` is the
// identity of the file the bytes stand on (null: there was none); when the
// file is no longer that one, or another program holds it open for writing,
// the write is put off. On success `id` is the new file's identity.
std::optional<Failure> ReplaceFile(const std::string& path, std::string_view bytes, const Identity* expected,
                                   Identity& id) {
  const std::string target = RealTarget(path);
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  std::string dir, base;
  SplitPath(target, dir, base);
  std::string temp = dir + "/." + base + ".XXXXXX";

  // A writer at work now is told before the copy is written and synced: a
  // timer may try every second while it works.
  if (exists) {
    int peek = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool busy = peek >= 0 && !NoWriterHolds(peek);
    if (peek >= 0) ::close(peek);
    if (busy) return Failure{std::string("put off: ") + kWriterAtWork, true};
  }

  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return ErrnoFailure("cannot create a temporary file", errno);
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoFailure(what, err);
  };
  // The file holds passwords: it stays 0600 (as mkostemp made it) whatever
  // mode the old one had; only its owner is kept.
  if (exists && ::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0)
    return fail("cannot keep the owner");
  // Over a file-size limit write() fails with EFBIG (SIGXFSZ is ignored).
  if (!WriteAll(fd, bytes)) return fail("cannot write");
  if (::fsync(fd) != 0) return fail("cannot sync");
  struct stat written;
  if (::fstat(fd, &written) != 0) return fail("cannot stat");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoFailure("cannot write", err);
  }
  if (auto hook = g_before_rename.load()) hook(temp);

  // The last look before the rename, with the lease held over it: a
  // program that fills the file writes into the inode it opened, which the
  // rename would take out of sight with all it writes later.
  int guard = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  bool present = guard >= 0 ? ::fstat(guard, &st) == 0 : errno != ENOENT && ::stat(target.c_str(), &st) == 0;
  auto putOff = [&](const char* why) {
    if (guard >= 0) ::close(guard);
    ::unlink(temp.c_str());
    return Failure{std::string("put off: ") + why, true};
  };
  if (present != (expected != nullptr) || (present && !(Identity::Of(st) == *expected)))
    return putOff("another program changed the file after it was read");
  if (guard >= 0 && !NoWriterHolds(guard)) return putOff(kWriterAtWork);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (guard >= 0) ::close(guard);
    ::unlink(temp.c_str());
    return ErrnoFailure("cannot replace the file", err);
  }
  if (guard >= 0) ::close(guard);  // gives the lease back
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable
    ::close(dfd);
  }
  id = Identity::Of(written);
  return std::nullopt;
}

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A change of a file's kept form, as a write asked for it.
struct Change {
  std::string section;
  std::optional<std::string> key, value;  // as WritePrivateProfileString takes them

  // Whether the image changed.
  bool To(profile::Image& image) const {
    if (!key) return image.DeleteSection(section);
    return value ? image.Set(section, *key, *value) : image.DeleteKey(section, *key);
  }
};

// The sections without which the program's own file is no configuration:
// a reading that lost one of them gets the whole form back.
constexpr std::string_view kWholeSections[] = {"system", "groups", "users"};

std::string SectionNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "[" : ", [") + n + "]";
  return out;
}

}  // namespace

struct profile::FileState {
  std::mutex mu;
  enum class Kind { Unknown, Missing, Loaded, Unreadable } kind = Kind::Unknown;
  int read_error = 0;
  Identity id;
  profile::Image image;
  int batches = 0;
  bool dirty = false;
  bool main = false;  // the program's own file
  bool unended = false;  // the reading's last line has no line end

  // The sections of the last reading a write may stand on (lower case);
  // none before the first reading.
  std::optional<std::vector<std::string>> trusted;
  // What the kept reading lacks of them; empty when it is trusted. Such a
  // reading is `lost_of`, seen first at `lost_seen` (steady seconds), last
  // changed at `lost_changed` (the file's change time).
  std::vector<std::string> lost;
  Identity lost_of;
  int64_t lost_seen = 0;
  time_t lost_changed = 0;
  bool said = false;  // a put-off write was said; said again after a write succeeded
  bool put_off = false;  // the last try to write was put off

  // The main file only: the bytes of the last reading or write that kept
  // every trusted section, and whether the kept form is those bytes, put
  // back over a reading that lost one of kWholeSections (which ones).
  std::string whole;
  std::vector<std::string> restoring;

  // Changes made while batches are open, whether one of those batches keeps
  // them when the write is put off, and the changes so kept: they are made
  // again on every new reading until a write takes them to the file.
  std::vector<Change> journal;
  bool keep = false;
  std::vector<Change> kept;

  void Unreadable(int err) {
    kind = Kind::Unreadable, read_error = err;
    image = profile::Image::Parse({});
  }

  // After `image` was read anew from `bytes` (`changed`: its change time).
  void Taken(const Identity& of, time_t changed, std::string&& bytes) {
    restoring.clear();
    std::vector<std::string> names = image.SectionNames();
    std::vector<std::string> lacking;
    if (trusted)
      for (const auto& n : *trusted)
        if (std::find(names.begin(), names.end(), n) == names.end()) lacking.push_back(n);
    if (lacking.empty()) {
      trusted = std::move(names);
      lost.clear();
      if (main) whole = std::move(bytes);
    } else {
      if (lost.empty() || !(of == lost_of)) {
        lost_of = of;
        lost_seen = SteadySeconds();
        lost_changed = changed;
      }
      std::sort(lacking.begin(), lacking.end());
      lost = std::move(lacking);
    }
    for (const Change& c : kept) c.To(image);
  }

  // Brings the kept form up to the file on disk (not while a batch is open).
  void Refresh(const std::string& path) {
    if (batches > 0 && kind != Kind::Unknown) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (kind != Kind::Missing) {
          image = profile::Image::Parse({});
          kind = Kind::Missing;
          Taken(Identity{}, std::time(nullptr), {});
        }
      } else {
        Unreadable(errno);
      }
      return;
    }
    if (kind == Kind::Loaded && Identity::Of(st) == id) return;
    if (!S_ISREG(st.st_mode)) {  // a folder or a pipe is no profile file
      Unreadable(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      Unreadable(errno);
      return;
    }
    std::string bytes;
    bool read = ::fstat(fd, &st) == 0;
    if (read) {
      bytes.reserve(static_cast<size_t>(st.st_size));  // no copy of it as it grows
      read = ReadAll(fd, bytes);
    }
    if (!read) {
      int err = errno;
      ::close(fd);
      Unreadable(err);
      return;
    }
    ::close(fd);
    image = profile::Image::Parse(bytes);
    unended = !bytes.empty() && bytes.back() != '\n';
    id = Identity::Of(st);
    kind = Kind::Loaded;
    Taken(id, st.st_ctim.tv_sec, std::move(bytes));
  }

  // The sections of kWholeSections that the kept reading lost.
  std::vector<std::string> LostWhole() const {
    std::vector<std::string> out;
    if (!main) return out;
    for (const auto& n : lost)
      if (std::find(std::begin(kWholeSections), std::end(kWholeSections), n) != std::end(kWholeSections))
        out.push_back(n);
    return out;
  }

  // Why a reading that lost sections cannot carry a write yet.
  std::optional<Failure> Unsettled() const {
    if (lost.empty()) return std::nullopt;
    const int64_t settle = g_settle_seconds.load();
    const int64_t still = std::max<int64_t>(std::time(nullptr) - lost_changed, SteadySeconds() - lost_seen);
    if (still >= settle) return std::nullopt;
    const std::string then = LostWhole().empty() ? "it is written" : "the whole configuration is written back";
    return Failure{"put off: the file lacks " + SectionNames(lost) + ", which it had; " + then +
                       " once it has stayed so for " + std::to_string(settle) + " s",
                   true};
  }

  // Whether the kept form is the file's own reading and a write could stand
  // on it: not a form put back, no batch's changes, no section lost unless
  // that has settled (and is no section the whole form would be put back for).
  bool WritableReading() const {
    if (kind != Kind::Loaded || batches > 0 || !restoring.empty()) return false;
    return lost.empty() || (!Unsettled() && LostWhole().empty());
  }

  // A reading of the main file that lost one of kWholeSections and has
  // settled is never written on: the kept form becomes the whole one again,
  // with the kept changes; the next Save writes it.
  void RestoreIfDue() {
    if (!restoring.empty() || whole.empty() || Unsettled()) return;
    std::vector<std::string> names = LostWhole();
    if (names.empty()) return;
    image = profile::Image::Parse(whole);
    for (const Change& c : kept) c.To(image);
    restoring = std::move(names);
  }

  // Writes the kept form out; why not on failure. A failure leaves the kept
  // form to the caller; one that put back the whole form is read again.
  std::optional<Failure> Save(const std::string& path) {
    std::optional<Failure> f = restoring.empty() ? Unsettled() : std::nullopt;
    Identity fresh;
    std::string bytes;
    if (!f) {
      bytes = image.Serialize();
      f = ReplaceFile(path, bytes, kind == Kind::Loaded ? &id : nullptr, fresh);
    }
    put_off = f && f->putOff;
    if (f) {
      if (!restoring.empty()) {
        restoring.clear();
        kind = Kind::Unknown;
      }
      return f;
    }
    if (!restoring.empty())
      WriteErrorLine("Quorvane: " + text::ForTerminal(text::FromSystem(path)) + " had lost " +
                     SectionNames(restoring) + ": the whole configuration the program runs with is written back");
    restoring.clear();
    id = fresh;
    kind = Kind::Loaded;
    trusted = image.SectionNames();
    lost.clear();
    if (main) whole = std::move(bytes);
    kept.clear();
    said = false;
    return std::nullopt;
  }

  // One line on standard error about a failed write; a put-off one only
  // once until a write succeeds.
  void Say(const std::string& path, const std::string_view* section, const std::optional<std::string_view>& key,
           const Failure& f) {
    if (f.putOff && said) return;
    said = said || f.putOff;
    Complain(path, section, key, f.why);
  }
};

namespace {

using State = profile::FileState;

// Parsed forms by path. The program's own file stays parsed for the run;
// any other file's form lives while a call or a batch holds it, so a file
// read once for an import or a reload is freed after it.
std::mutex g_files_mu;
std::map<std::string, std::weak_ptr<State>> g_files;
std::shared_ptr<State> g_main;

std::shared_ptr<State> StateOf(const std::string& path) {
  std::lock_guard lock(g_files_mu);
  std::erase_if(g_files, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<State>& kept = g_files[path];
  std::shared_ptr<State> state = kept.lock();
  if (!state) {
    state = std::make_shared<State>();
    state->main = path == ProfilePath(kMainProfile);
    kept = state;
  }
  if (path == ProfilePath(kMainProfile) && g_main != state) g_main = state;
  return state;
}

}  // namespace

std::string ProfilePath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) return std::string(file);
  return paths::ProfileDir() + "/" + std::string(file);
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view def,
                                    std::string_view file, size_t limit) {
  std::string path = ProfilePath(file);
  auto st = StateOf(path);
  std::string out;
  {
    std::lock_guard lock(st->mu);
    st->Refresh(path);
    const std::string* v = st->image.Find(section, key);
    out = v ? *v : std::string(def);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

WholeFileValue GetWholeProfileString(std::string_view section, std::string_view key, std::string_view file) {
  const std::string path = ProfilePath(file);
  auto st = StateOf(path);
  std::lock_guard lock(st->mu);
  st->Refresh(path);
  WholeFileValue out;
  if (!st->WritableReading() || !StillAsRead(path, st->id)) return out;
  const std::string* v = st->image.Find(section, key);
  // Every line we write ends: a value on an unended last line may be the
  // start of a longer one, cut where a program that filled the file stopped.
  if (v && st->unended && st->image.OnLastLine(v)) return out;
  out.whole = true;
  if (v) out.value = *v;
  return out;
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int def, std::string_view file) {
  std::string v = GetPrivateProfileString(section, key, "", file);
  if (v.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') neg = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > int64_t{INT_MAX} + 1) n = int64_t{INT_MAX} + 1;  // saturate, stays in range
  }
  if (neg) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          std::string_view file) {
  std::string path = ProfilePath(file);
  auto st = StateOf(path);
  std::lock_guard lock(st->mu);
  st->Refresh(path);
  return st->image.Entries(section);
}

namespace {

// Case-blind order of keys, as the file's own lookups compare them.
int CompareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(text::ToLower(a[i]));
    const auto cb = static_cast<unsigned char>(text::ToLower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The whole of a file that is no profile the program keeps: "" when it is
// missing or cannot be read, as a reading of it gives no sections then.
std::string ReadOnce(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.reserve(static_cast<size_t>(st.st_size));
    if (!ReadAll(fd, bytes)) bytes.clear();
  }
  ::close(fd);
  return bytes;
}

}  // namespace

const ProfileSections::Entry* ProfileSections::Find(size_t i, std::string_view key) const {
  const std::vector<Entry>& entries = entries_[i];
  const std::vector<uint32_t>& order = byKey_[i];
  auto it = std::lower_bound(order.begin(), order.end(), key,
                             [&](uint32_t at, std::string_view k) { return CompareFolded(entries[at].first, k) < 0; });
  return it != order.end() && CompareFolded(entries[*it].first, key) == 0 ? &entries[*it] : nullptr;
}

void ProfileSections::Settle() {
  byKey_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::vector<Entry>& entries = entries_[i];
    std::vector<uint32_t>& order = byKey_[i];
    order.resize(entries.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
    // Stable: of the entries of one key, the first in the file stays first.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return CompareFolded(entries[a].first, entries[b].first) < 0;
    });
    std::vector<bool> keep(entries.size(), false);
    for (size_t k = 0; k < order.size(); ++k)
      keep[order[k]] = k == 0 || CompareFolded(entries[order[k - 1]].first, entries[order[k]].first) != 0;
    std::vector<uint32_t> moved(entries.size());
    size_t n = 0;
    for (size_t k = 0; k < entries.size(); ++k)
      if (keep[k]) {
        moved[k] = static_cast<uint32_t>(n);
        entries[n++] = entries[k];
      }
    entries.resize(n);  // not shrunk: a copy would take the room twice for a moment
    size_t w = 0;
    for (uint32_t at : order)
      if (keep[at]) order[w++] = moved[at];
    order.resize(w);
  }
}

ProfileSections ReadProfileSections(std::initializer_list<std::string_view> sections, std::string_view file) {
  std::string path = ProfilePath(file);
  auto st = StateOf(path);
  ProfileSections out;
  std::lock_guard lock(st->mu);
  // A file read once (an import, a reload) is parsed for these sections
  // alone, and only views into its bytes are kept: its peak is about its
  // size, however large it is.
  if (path != ProfilePath(kMainProfile) && st->batches == 0) {
    *out.text_ = ReadOnce(path);
    out.entries_ = profile::SectionEntries(*out.text_, std::vector<std::string_view>(sections));
  } else {
    st->Refresh(path);
    std::vector<std::vector<std::pair<std::string, std::string>>> copied;
    size_t bytes = 0;
    for (std::string_view section : sections) {
      copied.push_back(st->image.Entries(section));
      for (const auto& [k, v] : copied.back()) bytes += k.size() + v.size();
    }
    std::string& text = *out.text_;
    text.reserve(bytes);  // the views stay where they point
    for (const auto& entries : copied) {
      auto& into = out.entries_.emplace_back();
      into.reserve(entries.size());
      for (const auto& [k, v] : entries) {
        const size_t at = text.size();
        text += k;
        text += v;
        into.emplace_back(std::string_view(text).substr(at, k.size()), std::string_view(text).substr(at + k.size(), v.size()));
      }
    }
  }
  out.Settle();
  return out;
}

std::vector<std::vector<std::pair<std::string, std::string>>> GetPrivateProfileSections(
    std::initializer_list<std::string_view> sections, std::string_view file) {
  const ProfileSections read = ReadProfileSections(sections, file);
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  out.reserve(read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    auto& into = out.emplace_back();
    for (const auto& [k, v] : read[i]) into.emplace_back(k, v);
  }
  return out;
}

std::vector<std::string> GetPrivateProfileKeys(std::string_view section, std::string_view file) {
  std::vector<std::string> keys;
  for (auto& [k, v] : GetPrivateProfileSection(section, file)) keys.push_back(std::move(k));
  return keys;
}

bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file) {
  std::string path = ProfilePath(file);
  if (const char* why = profile::RefusalReason(section, key ? &*key : nullptr, key && value ? &*value : nullptr)) {
    Complain(path, &section, key, why);
    return false;
  }
  auto st = StateOf(path);
  std::lock_guard lock(st->mu);
  st->Refresh(path);
  if (st->kind == State::Kind::Unreadable) {
    st->put_off = false;
    Complain(path, &section, key, ErrnoText("cannot read the file", st->read_error));
    return false;
  }
  if (st->batches == 0) st->RestoreIfDue();
  // Outside a batch the change is made on a copy, kept only once it is on disk.
  std::optional<profile::Image> before;
  if (st->batches == 0) before = st->image;
  Change change{std::string(section), key ? std::optional<std::string>(*key) : std::nullopt,
                key && value ? std::optional<std::string>(*value) : std::nullopt};
  if (!change.To(st->image) && st->restoring.empty()) return true;
  if (st->batches > 0) {
    st->dirty = true;
    st->journal.push_back(std::move(change));
    return true;
  }
  if (auto f = st->Save(path)) {
    st->image = std::move(*before);
    st->Say(path, &section, key, *f);
    return false;
  }
  return true;
}

ProfileBatch::ProfileBatch(std::string_view file, bool keepWhenPutOff) : path_(ProfilePath(file)) {
  state_ = StateOf(path_);
  std::lock_guard lock(state_->mu);
  state_->Refresh(path_);
  if (state_->batches == 0) state_->RestoreIfDue();
  ++state_->batches;
  state_->keep = state_->keep || keepWhenPutOff;
}

ProfileBatch::~ProfileBatch() { Commit(); }

bool ProfileBatch::Commit() {
  if (!open_) return true;
  open_ = false;
  std::lock_guard lock(state_->mu);
  State& st = *state_;
  if (--st.batches > 0) return true;
  std::vector<Change> journal = std::move(st.journal);
  st.journal.clear();
  const bool keep = std::exchange(st.keep, false);
  if (!st.dirty) return true;
  st.dirty = false;
  if (auto f = st.Save(path_)) {
    // Kept changes are made again on the next reading (see Taken).
    if (f->putOff && keep) {
      st.kept.insert(st.kept.end(), std::make_move_iterator(journal.begin()), std::make_move_iterator(journal.end()));
      kept_ = true;
    }
    st.kind = State::Kind::Unknown;
    st.Say(path_, nullptr, std::nullopt, *f);
    return false;
  }
  return true;
}

bool WriteOwedProfile(std::string_view file) {
  const std::string path = ProfilePath(file);
  auto st = StateOf(path);
  std::lock_guard lock(st->mu);
  if (st->batches > 0) return true;  // its end writes
  st->Refresh(path);
  st->RestoreIfDue();
  if (st->kind == State::Kind::Unreadable || (st->restoring.empty() && st->kept.empty() && st->LostWhole().empty()))
    return st->kept.empty();
  if (auto f = st->Save(path)) {
    st->Say(path, nullptr, std::nullopt, *f);
    return false;
  }
  return true;
}

bool ProfileWritePutOff(std::string_view file) {
  auto st = StateOf(ProfilePath(file));
  std::lock_guard lock(st->mu);
  return st->put_off;
}

std::vector<std::string> KeptProfileChanges(std::string_view file) {
  auto st = StateOf(ProfilePath(file));
  std::lock_guard lock(st->mu);
  std::vector<std::string> out;
  for (const Change& c : st->kept) {
    std::string name = "[" + c.section + "]";
    if (c.key) name += " " + *c.key;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

void ProfileWritesAtStop() {
  int settle = g_settle_seconds.load();
  while (settle > kStopSettleSeconds && !g_settle_seconds.compare_exchange_weak(settle, kStopSettleSeconds)) {
  }
}

size_t RemoveProfileLeftovers(std::string_view file) {
  std::string dir, base;
  SplitPath(RealTarget(ProfilePath(file)), dir, base);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  // mkostemp's six letters and digits after ".NAME."
  const auto ours = [&](std::string_view name) {
    if (name.size() != base.size() + 8 || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
      return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
  };
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (ours(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace profile_testing {
void SetBeforeRenameHook(BeforeRenameHook hook) { g_before_rename.store(hook); }
void SetSettleSeconds(int seconds) { g_settle_seconds.store(seconds); }
std::vector<std::string> ParsedFiles() {
  std::lock_guard lock(g_files_mu);
  std::vector<std::string> paths;
  for (const auto& [path, state] : g_files)
    if (!state.expired()) paths.push_back(path);
  return paths;
}
}  // namespace profile_testing

}  // namespace qv
