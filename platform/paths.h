// Where the program's files live.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::paths {

// The program directory: $QUORVANE_HOME when set, else the executable's
// folder. No trailing "/".
std::string ExeDir();
// Where the bare name "Quorvane.ini" lives: $QUORVANE_INI_DIR, else ExeDir().
std::string ProfileDir();
// The kernel's ARP table: $QUORVANE_ARP_TABLE (a file of the same layout),
// else /proc/net/arp.
std::string ArpTablePath();
// The private folder for the single-instance lock and the control socket:
// $QUORVANE_RUNTIME_DIR, else DefaultRuntimeDir().
// Created with mode 0700 when missing. Throws std::runtime_error naming the
// folder when it is a link, not a folder, not ours or open to others.
std::string RuntimeDir();
// Without $QUORVANE_RUNTIME_DIR: `xdg`/quorvane ($XDG_RUNTIME_DIR), else
// /run/quorvane for root, else /tmp/quorvane-UID.
std::string DefaultRuntimeDir(uid_t uid, const std::string& xdg);
// Checks (and creates) one runtime folder candidate; exposed for tests.
void EnsurePrivateDir(const std::string& dir);

}  // namespace qv::paths
