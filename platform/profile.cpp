#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile_image.h"
#include "platform/text.h"

namespace qv {

namespace {

std::atomic<profile_testing::BeforeRenameHook> g_before_rename{nullptr};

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

// Replaces `path` by `bytes` through a synced temporary file in its folder.
// A link is kept: the file it points to is replaced. On success `id` is the
// new file's identity; on failure the reason is returned.
std::optional<std::string> ReplaceFile(const std::string& path, std::string_view bytes, Identity& id) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
      target = real;
      std::free(real);
    }
  }
  bool exists = ::stat(target.c_str(), &st) == 0;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "/." + base + ".XXXXXX";

  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return ErrnoText("cannot create a temporary file", errno);
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoText(what, err);
  };
  // The file holds passwords: it stays 0600 (as mkostemp made it) whatever
  // mode the old one had; only its owner is kept.
  if (exists && ::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0)
    return fail("cannot keep the owner");
  if (!WriteAll(fd, bytes)) return fail("cannot write");
  if (::fsync(fd) != 0) return fail("cannot sync");
  struct stat written;
  if (::fstat(fd, &written) != 0) return fail("cannot stat");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoText("cannot write", err);
  }
  if (auto hook = g_before_rename.load()) hook(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return ErrnoText("cannot replace the file", err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable
    ::close(dfd);
  }
  id = Identity::Of(written);
  return std::nullopt;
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

  void Unreadable(int err) {
    kind = Kind::Unreadable, read_error = err;
    image = profile::Image::Parse({});
  }

  // Brings the kept form up to the file on disk (not while a batch is open).
  void Refresh(const std::string& path) {
    if (batches > 0 && kind != Kind::Unknown) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (kind != Kind::Missing) image = profile::Image::Parse({});
        kind = Kind::Missing;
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
    if (::fstat(fd, &st) != 0 || !ReadAll(fd, bytes)) {
      int err = errno;
      ::close(fd);
      Unreadable(err);
      return;
    }
    ::close(fd);
    image = profile::Image::Parse(bytes);
    id = Identity::Of(st);
    kind = Kind::Loaded;
  }

  // Writes the kept form out; the reason on failure.
  std::optional<std::string> Save(const std::string& path) {
    Identity fresh;
    auto err = ReplaceFile(path, image.Serialize(), fresh);
    if (err) return err;
    id = fresh;
    kind = Kind::Loaded;
    return std::nullopt;
  }
};

namespace {

using State = profile::FileState;

// Kept forms by path. A few files at most are in use; forms nobody holds
// beyond this many are dropped, least recently used first.
constexpr size_t kKeptFiles = 16;

struct Kept {
  std::shared_ptr<State> state;
  uint64_t used = 0;
};

std::mutex g_files_mu;
std::map<std::string, Kept> g_files;
uint64_t g_clock = 0;

std::shared_ptr<State> StateOf(const std::string& path) {
  std::lock_guard lock(g_files_mu);
  Kept& k = g_files[path];
  if (!k.state) k.state = std::make_shared<State>();
  k.used = ++g_clock;
  auto result = k.state;
  while (g_files.size() > kKeptFiles) {
    auto oldest = g_files.end();
    for (auto it = g_files.begin(); it != g_files.end(); ++it)
      if (it->second.state.use_count() == 1 && (oldest == g_files.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (oldest == g_files.end()) break;
    g_files.erase(oldest);
  }
  return result;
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
    Complain(path, &section, key, ErrnoText("cannot read the file", st->read_error));
    return false;
  }
  // Outside a batch the change is made on a copy, kept only once it is on disk.
  std::optional<profile::Image> before;
  if (st->batches == 0) before = st->image;
  bool changed = !key     ? st->image.DeleteSection(section)
                 : !value ? st->image.DeleteKey(section, *key)
                          : st->image.Set(section, *key, *value);
  if (!changed) return true;
  if (st->batches > 0) {
    st->dirty = true;
    return true;
  }
  if (auto err = st->Save(path)) {
    st->image = std::move(*before);
    Complain(path, &section, key, *err);
    return false;
  }
  return true;
}

ProfileBatch::ProfileBatch(std::string_view file) : path_(ProfilePath(file)) {
  state_ = StateOf(path_);
  std::lock_guard lock(state_->mu);
  state_->Refresh(path_);
  ++state_->batches;
}

ProfileBatch::~ProfileBatch() { Commit(); }

bool ProfileBatch::Commit() {
  if (!open_) return true;
  open_ = false;
  std::lock_guard lock(state_->mu);
  if (--state_->batches > 0 || !state_->dirty) return true;
  state_->dirty = false;
  if (auto err = state_->Save(path_)) {
    state_->kind = State::Kind::Unknown;
    Complain(path_, nullptr, std::nullopt, *err);
    return false;
  }
  return true;
}

namespace profile_testing {
void SetBeforeRenameHook(BeforeRenameHook hook) { g_before_rename.store(hook); }
}  // namespace profile_testing

}  // namespace qv
