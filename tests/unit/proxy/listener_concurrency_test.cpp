// The listener and the connection loop together, with the main loop run by
// the test: admission, the live tree, a restart of changed services and the
// orderly end of every connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/live.h"
#include "core/monitor.h"
#include "core/settings.h"
#include "platform/mainloop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/listener.h"

namespace qv {
namespace {

int FreePort() {
  net::Opened o = net::ListenAnyPort(net::InetAddr("127.0.0.1"), 1);
  return net::LocalEndpoint(o.socket)->port;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    SetMainThreadExecutor(&loop);
    SetMonitorSink([this](const std::string& line) { lines.push_back(line); });
    StopAll.store(false);
  }
  void TearDown() override {
    if (listener) {
      StopAll.store(true);
      PumpUntil([] {
        RecursiveGuard lock(Records().hMutexUsers);
        return Live().ConnList.empty() && Live().ConnThreads.load() == 0;
      });
      listener->StopListener();
      PumpUntil([this] { return listener->IsStopped(); });
      listener.reset();
    }
    StopAll.store(false);
    SetMonitorSink(nullptr);
    SetMainThreadExecutor(nullptr);
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ClientsList.clear();
  }

  void Configure(const std::function<void(SysSettings&)>& edit) {
    auto s = std::make_shared<SysSettings>();
    edit(*s);
    SetSettings(s);
  }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.Pump(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Starts the listener on these settings; true once `services` sockets opened.
  bool StartListener(const std::function<void(SysSettings&)>& edit, size_t services) {
    Configure(edit);
    listener = std::make_unique<TSerSockThread>();
    listener->Start();
    return PumpUntil([&] { return LinesWith("- Ok") == services; });
  }

  size_t LinesWith(const std::string& text) {
    size_t n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

  struct TreeCounts {
    size_t conns = 0, clients = 0, userless = 0;
    int connCount = 0;
  };
  TreeCounts Tree() {
    RecursiveGuard lock(Records().hMutexUsers);
    TreeCounts t;
    t.conns = Live().ConnList.size();
    t.clients = Live().ClientsList.size();
    for (auto& c : Live().ClientsList) {
      t.userless += c->UserlessConns.size();
      t.connCount += c->ConnCount;
    }
    return t;
  }

  MainLoop loop;
  std::vector<std::string> lines;
  std::unique_ptr<TSerSockThread> listener;
};

net::Socket Dial(int port) {
  net::Connected c = net::Connect(net::InetAddr("127.0.0.1"), port, {});
  EXPECT_TRUE(c) << "connect to " << port;
  return std::move(c.socket);
}

bool PeerClosed(const net::Socket& s, int ms) {
  if (!(net::WaitOne(s, net::kRead, ms) & net::kRead)) return false;
  char b;
  const net::IoResult r = s.Recv(&b, 1);
  return r.status == net::IoResult::kClosed || r.status == net::IoResult::kError;
}

TEST_F(ListenerTest, ClientsJoinTheTreeAndLeaveItWhenTheyClose) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));

  std::vector<net::Socket> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Dial(port));
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 5; }));
  TreeCounts t = Tree();
  EXPECT_EQ(t.clients, 1u);  // one address, one client record
  EXPECT_EQ(t.connCount, 5);

  clients.clear();
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; }));
  t = Tree();
  EXPECT_EQ(t.userless, 0u);
  EXPECT_EQ(t.connCount, 0);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ListenerTest, ThreadsOfEndedConnectionsRunTheNextOnesAndLeaveWithTheListener) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));
  // Counted once a thread was started: a sanitizer may add one of its own then.
  const size_t withListener = ThreadsOfThisProcess();
  // The second wave is larger than the first: some of its connections go to
  // threads left waiting by the first, the others to new threads.
  for (const size_t wave : {5u, 12u, 3u}) {
    std::vector<net::Socket> clients;
    for (size_t i = 0; i < wave; ++i) clients.push_back(Dial(port));
    ASSERT_TRUE(PumpUntil([&] { return Tree().conns == wave; })) << wave;
    clients.clear();
    // Only a connection that runs sees its client leave and ends.
    ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; })) << wave;
  }
  listener->StopListener();
  ASSERT_TRUE(PumpUntil([this] { return listener->IsStopped(); }));
  listener.reset();
  EXPECT_TRUE(PumpUntil([&] { return ThreadsOfThisProcess() < withListener; }, std::chrono::seconds(3)));
}

TEST_F(ListenerTest, RestartReopensOnlyTheChangedServiceAndKeepsLiveConnections) {
  const int http = FreePort(), socks = FreePort();
  ASSERT_TRUE(StartListener(
      [&](SysSettings& s) {
        s.HttpPort = std::to_string(http);
        s.EnableSocks5 = 1;
        s.Socks5Port = socks;
      },
      2));
  net::Socket live = Dial(http);
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 1; }));

  const int moved = FreePort();
  Configure([&](SysSettings& s) {
    s.HttpPort = std::to_string(moved);
    s.EnableSocks5 = 1;
    s.Socks5Port = socks;
  });
  listener->Restart(kRestartHttp);
  ASSERT_TRUE(PumpUntil([&] { return LinesWith("=" + std::to_string(moved) + ";") == 1; }));
  EXPECT_EQ(LinesWith("SOCKS5"), 1u);  // not reopened
  EXPECT_FALSE(PeerClosed(live, 200));  // the live connection is untouched
  net::Socket fresh = Dial(moved);
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 2; }));
  EXPECT_FALSE(net::Connect(net::InetAddr("127.0.0.1"), http, {}));
}

TEST_F(ListenerTest, StopAllEndsConnectionsThatNeverSendOrRead) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));
  std::vector<net::Socket> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(Dial(port));
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 20; }));
  StopAll.store(true);
  EXPECT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; },
                        std::chrono::seconds(10)));
  for (auto& c : clients) EXPECT_TRUE(PeerClosed(c, 2000));
}

TEST(HttpPortList, EndsAtTheFirstItemThatIsNotAPort) {
  struct Case {
    const char* list;
    std::vector<int> ports;
  } cases[] = {
      {"8080", {8080}},
      {"8080; 3128; ", {8080, 3128}},
      {"8080;3128", {8080, 3128}},
      {"8080; abc; 3128; ", {8080}},
      {"; 8080", {}},
      {"", {}},
      {"1; 2; 3; 4; 5; 6; 7; 8; 9; 10; 11; ", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (int i = 0; i < kMaxHttpPorts; ++i) {
      const int p = HttpPortItem(c.list, i);
      if (p == 0) break;
      got.push_back(p);
    }
    EXPECT_EQ(got, c.ports) << c.list;
  }
}

}  // namespace
}  // namespace qv
