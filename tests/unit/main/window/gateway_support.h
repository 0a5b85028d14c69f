// The windowed gateway in one process, for the window's tests: an outside
// server on loopback, a request through the proxy, and a fixture that makes
// a program folder with 500 users ("user0".."user499", passwords "pw0"..)
// and starts the gateway with the main window over it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "main/gateway.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "unit/main/window/window_support.h"
#include "unit/proxy/loopback_servers.h"

namespace qv::testing {

using namespace std::chrono_literals;

// The outside server: every request gets "hello".
class Origin {
 public:
  int port() const { return server_.port(); }
  // Requests answered so far.
  int Hits() const { return hits_.load(); }
  // A path holding "hold" gets a long answer whose body stops after 5 bytes
  // until the client goes or the origin ends (a download held open); one
  // holding "big" gets kBigBody bytes.
  static constexpr size_t kBigBody = 2 * 1024 * 1024;

 private:
  void Take(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ++hits_;
    if (head.find("hold") != std::string::npos && head.find("hold") < head.find("\r\n")) {
      server_.Spawn([this, c] { Hold(c); });
      return;
    }
    const bool big = head.find("big") < head.find("\r\n");
    const std::string body = big ? std::string(kBigBody, 'x') : "hello";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    for (size_t at = 0; at < reply.size() && !server_.Stopping();) {
      const ssize_t n = send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(c);
  }
  void Hold(int c) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\nhello";
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    char buf[256];
    while (!server_.Stopping()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(c, buf, sizeof buf, MSG_DONTWAIT) == 0) break;
    }
    close(c);
  }
  std::atomic<int> hits_{0};
  LoopbackServer server_{[this](int c) { Take(c); }};  // last: its thread uses the rest
};

// One request for `url` through the proxy; the whole answer.
// `from`: the client's own loopback address (127.0.0.1 unless given).
inline std::string FetchUrl(int proxyPort, const std::string& url, const std::string& login,
                            const std::string& password, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, from, &self.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxyPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string req = "GET " + url + " HTTP/1.0\r\nProxy-Authorization: Basic " +
                          Base64Encode(login + ":" + password) + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// A path of the Origin through the proxy.
inline std::string Fetch(int proxyPort, int originPort, const std::string& login, const std::string& password,
                         const std::string& path = "/x", const char* from = nullptr) {
  return FetchUrl(proxyPort, "http://127.0.0.1:" + std::to_string(originPort) + path, login, password, from);
}

inline std::string Record(std::map<int, std::string> fields) {
  std::string s;
  for (int i = 0; i < 38; ++i) s += (fields.count(i) ? fields[i] : "") + "; ";
  return s;
}

class WindowedGatewayTest : public ::testing::Test {
 protected:
  static constexpr int kUsers = 500;

  void SetUp() override {
    EnsureApp();
    home_ = std::make_unique<ProgramDir>("qv-window");
    dir_ = home_->path();
    port_ = FreePort();
    const std::string hours = "1-24/1-24/1-24/1-24/1-24/1-24/1-24";
    std::string ini = "[System]\r\nHttpPort=" + std::to_string(port_) + ";\r\n" + ExtraSystem() +
                      "\r\n[Groups]\r\n00000000=" +
                      Record({{0, "Default"}, {9, hours}, {16, std::to_string(IdleClient())}, {17, "1"}, {18, "1"}}) +
                      "\r\n\r\n[Users]\r\n";
    for (int i = 0; i < kUsers; ++i)
      ini += "user" + std::to_string(i) + "=" +
             Record({{0, text::Utf8ToCp1251("Пользователь " + std::to_string(i))},
                     {1, "pw" + std::to_string(i)}, {10, hours}, {29, "1"}, {30, "1"}}) + "\r\n";
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini;
  }
  // Lines added to [System]; the group's idle time-out of sessions.
  virtual std::string ExtraSystem() const { return {}; }
  virtual int IdleClient() const { return 60; }
  void TearDown() override {
    timers_.clear();  // a scenario's steps never outlive its test
    home_.reset();
  }

  // The session lines written so far.
  std::string SessionLog() const { return Log(".lgs"); }
  // The lines of the logs with this extension (".log": the request log).
  std::string Log(const char* extension) const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/Logging"))
      if (e.path().extension() == extension) {
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
      }
    return text::Cp1251ToUtf8(all);
  }

  // Runs `step` every 20 ms inside the loop until the loop ends; a loop
  // still running after the deadline is ended with code 99.
  void Every20ms(MainLoop& loop, std::function<void()> step) {
    auto* timer = new QTimer;
    timers_.emplace_back(timer);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    QObject::connect(timer, &QTimer::timeout, [timer, step, deadline, &loop] {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the scenario did not end in time";
        loop.RequestQuit(99);
        timer->stop();
        return;
      }
      step();
    });
    timer->start(20);
  }

  struct Executor {
    explicit Executor(MainLoop& l) { SetMainThreadExecutor(&l); }
    ~Executor() { SetMainThreadExecutor(nullptr); }
  };
  // The program's pieces as its entry makes them: the gateway started, the
  // window over it, hidden.
  struct Running {
    Origin origin;
    MainLoop loop;
    QtLoopDriver driver{loop};
    Executor executor{loop};
    Gateway gateway{loop};
    TMainFormQV form{(gateway.Start(), gateway)};
  };

  std::unique_ptr<ProgramDir> home_;
  std::string dir_;
  int port_ = 0;
  std::vector<std::unique_ptr<QTimer>> timers_;
};

}  // namespace qv::testing
