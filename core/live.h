// The live tree of the running gateway: one t_client per client address,
// under it one t_session per user working from there, and the list of every
// live connection. All of it is changed and walked under hMutexUsers, except
// the session's speed-limit state, which has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/records.h"

namespace qv {

class TProxyThread;

// A fresh number for an object the window may refer to later: it checks the
// number, not the address, which a new object may reuse.
uint64_t NextSerial();

struct t_session {
  const uint64_t Serial = NextSerial();
  t_user* User = nullptr;
  int64_t LastTick = 0;  // charged up to this PerfCounter reading; 0 = not started
  t_counters Counters;   // since the session's last statistics line
  uint8_t CloseRequest = 0;
  std::vector<TProxyThread*> Conns;
  // Shared speed limit, KB/s, 0 = unlimited; written by any of its
  // connections without the users lock.
  AtomicField<double> Speed;
  // The shared bucket; only with Mutex held.
  std::mutex Mutex;
  int64_t SlotStart = 0;
  int32_t Tokens = 0;
};

struct t_client {
  const uint64_t Serial = NextSerial();
  uint32_t Ip = 0;  // network order
  std::vector<std::unique_ptr<t_session>> Sessions;
  int32_t IdleSeconds = 0;  // -1 = cut off by the administrator
  int32_t ConnCount = 0;
  std::vector<TProxyThread*> UserlessConns;
};

struct LiveTables {
  std::vector<std::unique_ptr<t_client>> ClientsList;
  // Every live connection; each is owned by its own thread, which deletes it
  // under hMutexUsers, so a holder of the lock may use any it finds here.
  std::vector<TProxyThread*> ConnList;
  // Connection threads still running; the orderly stop waits for 0.
  std::atomic<int> ConnThreads{0};
  // The connections tree needs repainting.
  std::atomic<bool> TreeDirty{false};
};

// The program's live tree; never destroyed.
LiveTables& Live();

// Set at the start of the orderly stop: every connection ends its loop.
inline std::atomic<bool> StopAll{false};

}  // namespace qv
