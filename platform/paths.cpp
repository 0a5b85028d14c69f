#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/text.h"

namespace qv::paths {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string StripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string ExeDir() {
  std::string home = Env("QUORVANE_HOME");
  if (!home.empty()) return StripSlash(home);
  // The program's file does not move while it runs: read once (every log
  // line asks).
  static const std::string dir = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string(".");
    std::string exe(buf, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
  }();
  return dir;
}

std::string ProfileDir() {
  std::string dir = Env("QUORVANE_INI_DIR");
  return dir.empty() ? ExeDir() : StripSlash(dir);
}

std::string ArpTablePath() {
  std::string path = Env("QUORVANE_ARP_TABLE");
  return path.empty() ? "/proc/net/arp" : path;
}

void EnsurePrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create the runtime folder " + dir);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the runtime folder " + dir);
  // The program's own texts are Windows-1251; the folder's name is the system's.
  const std::string named = "the runtime folder " + text::FromSystem(dir);
  if (S_ISLNK(st.st_mode)) throw std::runtime_error(named + " is a link");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(named + " is not a folder");
  if (st.st_uid != geteuid()) throw std::runtime_error(named + " belongs to another user");
  if ((st.st_mode & 077) != 0) throw std::runtime_error(named + " is open to other users (mode must be 0700)");
}

std::string DefaultRuntimeDir(uid_t uid, const std::string& xdg) {
  if (!xdg.empty()) return StripSlash(xdg) + "/quorvane";
  // Only root can make a folder in /run; in /tmp any local user could make
  // root's folder first and so keep the service from starting.
  if (uid == 0) return "/run/quorvane";
  return "/tmp/quorvane-" + std::to_string(uid);
}

std::string RuntimeDir() {
  std::string dir = Env("QUORVANE_RUNTIME_DIR");
  if (dir.empty()) dir = DefaultRuntimeDir(geteuid(), Env("XDG_RUNTIME_DIR"));
  dir = StripSlash(dir);
  EnsurePrivateDir(dir);
  return dir;
}

}  // namespace qv::paths
