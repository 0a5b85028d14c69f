// Servers on free loopback ports for tests that run the gateway: a plain
// accept loop, and an FTP server whose downloads stay open.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

inline int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A server on a free loopback port: each connection it accepts goes to
// `take` on the server's thread, which may hand it to a thread of its own
// (Spawn). Its end tells them to stop (Stopping) and waits for them.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> take)
      : take_(std::move(take)), fd_(ListenLoopback(&port_)), thread_([this] { Serve(); }) {}
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : spawned_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  bool Stopping() const { return stop_.load(); }
  // From `take` only.
  void Spawn(std::function<void()> work) { spawned_.emplace_back(std::move(work)); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) take_(c);
    }
  }
  std::function<void(int)> take_;
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spawned_;
  std::thread thread_;
};

// An FTP server for held downloads: it logs anyone in, offers a passive
// port and answers RETR with "hello" on the data connection, which it then
// holds open; while More(true) holds it also sends "world!".
class HeldFtp {
 public:
  int port() const { return server_.port(); }
  void More(bool on) { more_ = on; }

 private:
  static void Say(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Waits until fd is readable (true) or the server stops (false).
  bool Readable(int fd) {
    while (!server_.Stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Dialogue(int c) {
    Say(c, "220 hi\r\n");
    int data = -1;
    std::string line;
    char ch;
    while (Readable(c) && recv(c, &ch, 1, 0) == 1) {
      line += ch;
      if (ch != '\n') continue;
      const std::string word = line.substr(0, 4);
      line.clear();
      if (word == "USER") {
        Say(c, "331 pass\r\n");
      } else if (word == "PASS") {
        Say(c, "230 in\r\n");
      } else if (word == "PASV") {
        int port = 0;
        data = ListenLoopback(&port);
        Say(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                   std::to_string(port % 256) + ")\r\n");
      } else if (word == "RETR") {
        Say(c, "150 here\r\n");
        const int d = accept(data, nullptr, nullptr);
        Say(d, "hello");
        bool sent = false;
        char buf[64];
        for (pollfd p{d, POLLIN, 0}; !server_.Stopping();) {
          if (more_ && !sent) Say(d, "world!"), sent = true;
          if (poll(&p, 1, 50) > 0 && recv(d, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
        }
        close(d);
      } else {
        Say(c, "200 ok\r\n");
      }
    }
    if (data >= 0) close(data);
    close(c);
  }

  std::atomic<bool> more_{false};
  LoopbackServer server_{[this](int c) { server_.Spawn([this, c] { Dialogue(c); }); }};
};

}  // namespace qv::testing
