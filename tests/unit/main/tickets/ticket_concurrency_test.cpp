// The editor's and the export's reads of a ticket and of the counters while
// connections charge them: every read is a copy under the users lock, so
// ThreadSanitizer sees no race and no amount is read half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/accounting.h"
#include "main/export/excel_export.h"
#include "main/tickets/ticket_ops.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

class TicketConcurrency : public testing::LogDirTest {};

TEST_F(TicketConcurrency, ChargesRunWhileTheEditorAndTheExportReadTheTicket) {
  t_user* user;
  t_session* session;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60);
    user = &AddUser("ivan", "Ivan");
    user->AddRest.Ticket = 1;
    session = &AddSession(AddClient(0x0100007f), *user);
  }
  ASSERT_EQ(ApplyTicket(*user, {0, int64_t{1} << 40, 0, 0, 0}, true, LocalNow()).Result, TicketApplyResult::kDone);

  std::atomic<bool> stop{false};
  std::thread charger([&] {
    while (!stop) AccountIn(session, 1000);
  });
  int64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const TicketCopy c = CopyTicket(*user);
    EXPECT_GE(c.Ticket.Cur.BytesIn, last);
    EXPECT_EQ(c.Ticket.Cur.BytesIn % 1000, 0);
    last = c.Ticket.Cur.BytesIn;
    if (i % 20 == 0) {
      LogTicketEvent(kAddTicket, *user, TicketDateTime(LocalNow()));
      ApplyTicket(*user, {0, 1, 0, 0, 0}, false, LocalNow());
      const UsersExport e = CopyUsersExport({{kRowUser, user, nullptr, nullptr}}, 3, 0, "", "");
      EXPECT_EQ(e.Rows.at(0).Counters.BytesIn % 1000, 0);
    }
  }
  stop = true;
  charger.join();
  EXPECT_GT(last, 0);
}

}  // namespace
}  // namespace qv
