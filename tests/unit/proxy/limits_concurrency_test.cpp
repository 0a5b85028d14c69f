#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "proxy/clients.h"
#include "proxy/limits.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using LimitsConcurrency = testing::ConnectionTest;

// Connections of one session read through its one bucket while each watch
// may lower the session's speed and every chunk is charged: every byte
// arrives once, and together they keep to the speed.
TEST_F(LimitsConcurrency, ConnectionsOfOneSessionTakeTurnsAtItsBucket) {
  constexpr int kConns = 3;
  constexpr size_t kBytes = 13107;  // two slots at 64 KB/s each
  t_user& u = AddUser("ivan", "pw");
  u.SpeedNorm = 64;
  u.SpeedEx = 64;  // the watch finds the day limit passed and sets this same speed
  u.MaxDayMb = 0.001;
  u.StatDay.BytesIn = 1 << 20;

  std::vector<std::unique_ptr<TProxyThread>> conns;
  std::vector<net::Socket> peers;
  for (int i = 0; i < kConns; ++i) {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      conns.push_back(std::make_unique<TProxyThread>(kConnHttpFtpData, -1));
      conns.back()->ClientIp = testing::Loopback();
      AttachClient(*conns.back());
    }
    AttachSession(*conns.back(), &u);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    conns.back()->ServerSocket = net::Socket(fds[0]);
    peers.emplace_back(fds[1]);
    const std::string data(kBytes, 'x');
    ASSERT_EQ(peers.back().Send(data.data(), data.size()).bytes, kBytes);
  }
  ASSERT_EQ(conns[0]->Session, conns[kConns - 1]->Session);

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<size_t> got(kConns, 0);
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      TProxyThread& c = *conns[static_cast<size_t>(i)];
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (got[static_cast<size_t>(i)] < kBytes && std::chrono::steady_clock::now() < until) {
        WatchLimits(c);
        RecvFromServer(c);
        got[static_cast<size_t>(i)] += static_cast<size_t>(c.ServerInCount);
        c.ServerInCount = 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)], kBytes) << i;
    EXPECT_EQ(conns[static_cast<size_t>(i)]->ServerDone.load(), 0) << i;
  }
  EXPECT_EQ(conns[0]->Session->Counters.BytesIn, static_cast<int64_t>(kConns * kBytes));
  // Six slots' worth: at least five slot ends to wait for.
  EXPECT_GT(seconds, 0.45);

  RecursiveGuard lock(Records().hMutexUsers);
  for (auto& c : conns) ForgetConnection(*c);
  conns.clear();
}

}  // namespace
}  // namespace qv
