// A UDP port mapping with the listener running: the listener hands each
// client's datagrams to that client's flow while the flows relay and end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

const uint32_t kLoopback = net::InetAddr("127.0.0.1");

// Sends every datagram back to its sender until destroyed.
class UdpEcho {
 public:
  UdpEcho() : sock_(net::OpenUdpAnyPort(kLoopback).socket), thread_([this] { Run(); }) {}
  ~UdpEcho() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t port() const { return net::LocalEndpoint(sock_)->port; }

 private:
  void Run() {
    char buf[2048];
    while (!stop_.load()) {
      if (!(net::WaitOne(sock_, net::kRead, 50) & net::kRead)) continue;
      const net::Datagram d = net::RecvFrom(sock_, buf, sizeof buf);
      if (d.io.ok()) net::SendTo(sock_, buf, d.io.bytes, d.from);
    }
  }
  net::Socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UdpMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    SetMainThreadExecutor(&loop_);
    SetMonitorSink([this](const std::string& line) { lines_.push_back(line); });
    StopAll.store(false);
    auto s = std::make_shared<SysSettings>();
    s->EnableHTTP = 0;
    SetSettings(s);
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GroupsList.push_back(std::make_unique<tagGroupUsers>(MakeDefaultGroup()));
    auto u = std::make_unique<t_user>();
    u->Login = "ivan";
    for (auto& day : u->Schedule) day.fill(1);
    Records().UsersList.push_back(std::move(u));
  }
  void TearDown() override {
    StopAll.store(true);
    Pump([] {
      RecursiveGuard lock(Records().hMutexUsers);
      return Live().ConnList.empty() && Live().ConnThreads.load() == 0;
    });
    listener_->StopListener();
    Pump([this] { return listener_->IsStopped(); });
    listener_.reset();
    StopAll.store(false);
    SetMonitorSink(nullptr);
    SetMainThreadExecutor(nullptr);
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ClientsList.clear();
    Records().UsersList.clear();
    Records().PortMapList.clear();
    Records().RetireAllGroups();
  }
  bool Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop_.Pump(std::chrono::milliseconds(10));
    }
    return true;
  }
  size_t Flows() {
    RecursiveGuard lock(Records().hMutexUsers);
    return Live().ConnList.size();
  }

  MainLoop loop_;
  std::vector<std::string> lines_;
  std::unique_ptr<TSerSockThread> listener_;
};

TEST_F(UdpMappingTest, EachClientPortIsOneFlowAndEveryDatagramComesBack) {
  UdpEcho echo;
  const uint16_t mapped = net::LocalEndpoint(net::OpenUdpAnyPort(kLoopback).socket)->port;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    auto rule = std::make_shared<tagPortMapCnf>();
    rule->Name = "Echo";
    rule->Udp = 1;
    rule->ListenIp = kLoopback;
    rule->ListenPort = mapped;
    rule->DestHost = "127.0.0.1";
    rule->DestPort = echo.port();
    rule->UserLogin = "ivan";
    Records().PortMapList.push_back(rule);
  }
  listener_ = std::make_unique<TSerSockThread>();
  listener_->Start();
  ASSERT_TRUE(Pump([this] { return lines_.size() == 1; }));
  ASSERT_NE(lines_[0].find("Ok"), std::string::npos) << lines_[0];

  constexpr int kClients = 4, kRounds = 40;
  std::vector<net::Socket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(net::OpenUdpAnyPort(kLoopback).socket);
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (auto& c : clients) {
    senders.emplace_back([&c, &answered, mapped] {
      char buf[64];
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = "round " + std::to_string(r);
        net::SendTo(c, text.data(), text.size(), {kLoopback, mapped});
        if (!(net::WaitOne(c, net::kRead, 10000) & net::kRead)) return;
        const net::Datagram d = net::RecvFrom(c, buf, sizeof buf);
        if (d.io.ok() && std::string(buf, d.io.bytes) == text && d.from.port == mapped) answered.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(Pump([&] { return answered.load() == kClients * kRounds || Flows() > kClients; }));
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_EQ(Flows(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace qv
