#include "proxy/access.h"

#include "core/live.h"
#include "platform/sync.h"
#include "proxy/connection.h"

namespace qv {

void CheckAccess(TProxyThread& c, uint8_t stage) {
  if (c.LocalDest || !c.Session || c.ServerDone.load() || c.ClientDone) return;
  // Every identified user is admitted until rights and limits are checked.
  if (stage != 0) return;
  RecursiveGuard lock(Records().hMutexUsers);
  if (c.Session->LastTick == 0) c.Session->LastTick = c.StartTick.load();
}

}  // namespace qv
