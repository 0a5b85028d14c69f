// Load for bench/socks: `fetches` HTTP fetches of /1k.bin, `clients` at a
// time, each on a new SOCKS5 connection (no authentication, CONNECT to
// 127.0.0.1:origin, "Connection: close"). Prints "<good> <seconds>".
// Built by bench/socks with the system compiler; not part of the project.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loops because recv may return fewer bytes than asked; an error or an orderly close (0) before n
// bytes gives false.
bool ReadExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A single send, not retried: a short write counts as failure. MSG_NOSIGNAL keeps a peer that has
// closed from raising SIGPIPE and killing the tool.
bool SendAll(int fd, const char* buf, size_t n) {
  return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool Fetch(int proxyPort, int originPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(proxyPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  // Disables Nagle's algorithm so the small handshake messages are not held back waiting for more
  // data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  char buf[4096];
  // Greeting: version 5, one method, method 0 (no authentication); the proxy must answer version 5
  // and method 0.
  ok = ok && SendAll(fd, "\x05\x01\x00", 3) && ReadExact(fd, buf, 2) && buf[0] == 5 && buf[1] == 0;
  const char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(originPort >> 8),
                            static_cast<char>(originPort & 0xFF)};
  // The reply is read as exactly 10 bytes, the length of the IPv4 form; byte 1 must be 0 for
  // success.
  ok = ok && SendAll(fd, request, sizeof request) && ReadExact(fd, buf, 10) && buf[1] == 0;
  static const std::string get = "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && SendAll(fd, get.data(), get.size());
  std::string answer;
  // Reads until the server closes, which "Connection: close" makes the end of the response; r < 0
  // is a failure, r == 0 the normal end.
  while (ok) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0) ok = false;
    if (r <= 0) break;
    answer.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  // A fetch counts only with a 200 status and more than 1024 bytes in all, headers plus the 1 KB
  // body.
  return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0 && answer.size() > 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: socks_load PROXY_PORT ORIGIN_PORT CLIENTS FETCHES\n");
    return 2;
  }
  // atoi and atol give 0 for text that is not a number; with 0 clients no thread starts and the
  // tool prints "0" and the elapsed time.
  const int proxy = std::atoi(argv[1]), origin = std::atoi(argv[2]), clients = std::atoi(argv[3]);
  const long fetches = std::atol(argv[4]);
  std::atomic<long> next{0}, good{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      // The shared counter hands out fetch numbers, so across all threads exactly `fetches`
      // attempts are made, whatever the thread count.
      while (next.fetch_add(1) < fetches)
        if (Fetch(proxy, origin)) good.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  // The time spans thread creation through the last join.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.3f\n", good.load(), seconds);
  return 0;
}
