// The connections tree as the page draws it: clients, under each its
// sessions with their connections, then its connections without a user. The
// rows in view are copied under hMutexUsers into plain values; the page
// paints them after the lock is released. Rows are named by the serial
// numbers of their objects, never by address, so an action on a row whose
// object has gone meanwhile finds nothing and does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

enum TreeLevel { kTreeNone = -1, kTreeClient = 0, kTreeSession = 1, kTreeConnection = 2 };

struct TreeRow {
  TreeLevel Level = kTreeClient;
  bool Userless = false;  // a connection without a session, drawn at a session's indent
  uint64_t ClientSerial = 0;
  uint64_t SessionSerial = 0;
  uint64_t ConnSerial = 0;
  std::string Text;  // Windows-1251
  bool Grey = false;  // a cut-off client, a session asked to close
};

// A dotted vertical line at x from the top of row From + 2 to the top of row
// To + 10 (rows counted from the first one in view; they may lie above it).
struct TreeConnector {
  int X = 0;
  int From = 0;
  int To = 0;
};

struct TreeSnapshot {
  int Total = 0;     // rows of the whole tree
  int First = 0;     // tree index of Rows[0]
  std::vector<TreeRow> Rows;
  std::vector<TreeConnector> Connectors;
};

// Copies `count` rows from `first` (lowered so that the view stays full)
// under hMutexUsers; with `tryOnly`, nothing when another thread holds it.
// `now` is the PerfCounter reading the idle times count to.
std::optional<TreeSnapshot> CopyTree(int first, int count, int64_t now, bool tryOnly);

// The row texts. A connection's protocol and URL are the client's: their
// control bytes are shown as "\xNN" (text::PeerText).
std::string ClientRowText(uint32_t ip, int32_t idleSeconds);
std::string SessionRowText(const std::string& name, const std::string& login, int64_t bytesOut, int64_t bytesIn,
                           int64_t timeSeconds, int64_t idleSeconds);
std::string ConnectionRowText(const std::string& protocol, int64_t sent, int64_t received, const std::string& url);

// The action button's three actions, under hMutexUsers: cut the client off
// (its sessions asked to close, every connection stopped), end the session
// (asked to close, its connections stopped) or break the connection. An
// object gone meanwhile is left alone; false then.
bool CutOffClient(uint64_t client);
bool EndClientSession(uint64_t client, uint64_t session);
bool BreakConnection(uint64_t conn);

}  // namespace qv
