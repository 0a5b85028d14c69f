#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "core/logs.h"
#include "proxy/connection.h"
#include "proxy/request_log.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using RequestLogConcurrency = testing::LogDirTest;

// The day roll-over logs connections that are still moving bytes: every
// byte must land in exactly one line.
TEST_F(RequestLogConcurrency, LinesOfALiveConnectionTogetherHoldEveryByteOnce) {
  std::unique_ptr<TProxyThread> conn;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_client& client = AddClient(inet_addr("10.0.0.1"));
    t_session& s = AddSession(client, AddUser("ivan"));
    conn = std::make_unique<TProxyThread>(kConnFtpData, -1);
    conn->Session = &s;
    conn->SetUrl("ftp://files.example.com/big.iso");
  }
  MonitorFlags[kMonitorFtp] = false;
  constexpr int kChunks = 200000;
  std::atomic<bool> go{false};
  std::thread mover([&] {
    while (!go.load()) {
    }
    for (int i = 0; i < kChunks; ++i) {
      conn->RecvBytes.fetch_add(3);
      conn->SentBytes.fetch_add(1);
    }
  });
  go = true;
  for (int i = 0; i < 200; ++i) {
    conn->EndTime.store(LocalNow());
    LogRequest(*conn);
  }
  mover.join();
  LogRequest(*conn);
  MonitorFlags[kMonitorFtp] = true;

  int64_t recv = 0, sent = 0;
  for (const auto& line : LogLines(RequestLogName(LocalNow()))) {
    // ..., duration, received, sent, URL
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t comma = line.find(", ", from);
      f.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 2;
    }
    ASSERT_EQ(f.size(), 11u) << line;
    recv += std::stoll(f[8]);
    sent += std::stoll(f[9]);
  }
  EXPECT_EQ(recv, 3LL * kChunks);
  EXPECT_EQ(sent, 1LL * kChunks);
  RecursiveGuard lock(Records().hMutexUsers);
  conn.reset();
}

}  // namespace
}  // namespace qv
