/*
 * Tests the socket message server and its client from outside the protocol's own code. A Channel
 * starts a Server on a socket in a private temporary folder, with a handler that records each
 * message and the text its lParam block names. The tests then act as Clients that allocate, write,
 * free and send, or as raw sockets that send bytes outside the protocol and wait for the server to
 * close them. The handler writes the record and the test reads it, both under the Channel's mutex.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ipc.h"

namespace qv::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server on a socket in a private temporary folder, recording what its
// handler saw: the message and the text its lParam named, if any.
struct Channel {
  fs::path dir;
  std::string path;
  std::mutex mu;
  // One entry per message the handler got: its msg and the block text, or nullopt when lParam
  // named no readable text for that connection.
  std::vector<std::pair<uint32_t, std::optional<std::string>>> seen;
  std::unique_ptr<Server> server;

  explicit Channel(ServerOptions options = {}) {
    char tmpl[] = "/tmp/qvipc-XXXXXX";
    dir = mkdtemp(tmpl);
    path = (dir / "TMainFormQV").string();
    server = std::make_unique<Server>(
        path,
        [this](const Message& m) -> std::optional<uint64_t> {
          auto text = m.blockString(m.lParam);
          std::lock_guard<std::mutex> lk(mu);
          seen.emplace_back(m.msg, text);
          // WM_APPTERMINATE answers 0; WM_CONFIGRELOAD answers 7 only with readable text; anything
          // else answers nullopt, which the client's Send returns as nullopt in the refusal tests.
          if (m.msg == WM_APPTERMINATE) return 0;
          if (m.msg != WM_CONFIGRELOAD || !text) return std::nullopt;
          return 7;
        },
        options);
  }
  ~Channel() {
    // The server goes first so that it stops serving before its folder and socket file are
    // removed.
    server.reset();
    fs::remove_all(dir);
  }
  size_t Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen.size();
  }
};

// A raw connection that speaks bytes, not the protocol.
int RawConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes the connection within `limit` (answers
// before the end are read and dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll lets the deadline be checked between waits; data that arrives is read and
    // dropped, and only an end of stream or an error counts as closed.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(Channel, CarriesAPathThroughABlockAndReleasesIt) {
  Channel ch;
  auto c = Client::Connect(ch.path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Find(), static_cast<uint64_t>(getpid()));
  // The NUL is part of the block: the text is read up to the first NUL, and a block without one
  // has no text.
  const std::string path = std::string("/tmp/other.ini") + '\0';
  const auto h = c->Alloc(path.size());
  ASSERT_TRUE(h);
  ASSERT_TRUE(c->Write(*h, 0, path));
  EXPECT_EQ(c->Send(WM_CONFIGRELOAD, 0, *h), 7u);
  EXPECT_TRUE(c->Free(*h));
  // Freeing the only block leaves the server's table empty.
  EXPECT_EQ(ch.server->Blocks().Count(), 0u);
  ASSERT_EQ(ch.Seen(), 1u);
  EXPECT_EQ(ch.seen[0].second, "/tmp/other.ini");
  // Posted: answered at once, handled the same.
  EXPECT_TRUE(c->Post(WM_APPTERMINATE, 0, 0));
  EXPECT_EQ(ch.Seen(), 2u);
}

TEST(Channel, RefusesHandlesThatAreNotTheSendersOwn) {
  Channel ch;
  auto a = Client::Connect(ch.path);
  auto b = Client::Connect(ch.path);
  ASSERT_TRUE(a && b);
  const std::string path = std::string("/tmp/a.ini") + '\0';
  const auto h = a->Alloc(path.size());
  ASSERT_TRUE(h && a->Write(*h, 0, path));
  EXPECT_EQ(b->Send(WM_CONFIGRELOAD, 0, *h), std::nullopt);  // another connection's
  EXPECT_FALSE(b->Write(*h, 0, "x"));
  // A handle 1000 past the newest was never allocated on this server.
  EXPECT_EQ(b->Send(WM_CONFIGRELOAD, 0, *h + 1000), std::nullopt);  // never allocated
  ASSERT_TRUE(a->Free(*h));
  EXPECT_EQ(a->Send(WM_CONFIGRELOAD, 0, *h), std::nullopt);  // freed
  const auto noNul = a->Alloc(4);
  ASSERT_TRUE(noNul && a->Write(*noNul, 0, "abcd"));
  // Four bytes fill the block, so no NUL is left and the handler sees no text.
  EXPECT_EQ(a->Send(WM_CONFIGRELOAD, 0, *noNul), std::nullopt);
  // A refusal leaves the connection usable.
  EXPECT_TRUE(a->Find());
  std::lock_guard<std::mutex> lk(ch.mu);
  for (const auto& [msg, text] : ch.seen) EXPECT_EQ(text, std::nullopt);
}

TEST(Channel, MalformedOrOversizedRequestsNeverReachTheHandler) {
  Channel ch;
  const std::string oversized = EncodeRequest(Op::kWrite, 1, 0, 0, "").substr(0, 32) +
                                std::string("\x01\x00\x01\x00\x00\x00\x00\x00", 8);  // 65537 bytes
  std::string wrongOp = EncodeRequest(Op::kFind, 0, 0, 0, "");
  wrongOp[4] = 99;
  std::string sendWithPayload = EncodeRequest(Op::kSend, WM_CONFIGRELOAD, 0, 1, "x");
  const std::string cases[] = {
      std::string(1 << 20, 'A'),  // 1 MB of garbage
      oversized,
      wrongOp,
      sendWithPayload,
  };
  for (const auto& bytes : cases) {
    const int fd = RawConnect(ch.path);
    ASSERT_GE(fd, 0);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_TRUE(ClosedWithin(fd, 5s)) << bytes.size();
    close(fd);
  }
  // None of the four requests reached the handler.
  EXPECT_EQ(ch.Seen(), 0u);
  // The channel still serves.
  auto c = Client::Connect(ch.path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Find());
}

TEST(Channel, DropsASilentClientAndFreesTheBlocksOfOneThatLeaves) {
  ServerOptions options;
  // A short idle limit closes the raw connection, which never sends anything, well within
  // ClosedWithin's 5 s.
  options.idleTimeout = 300ms;
  Channel ch(options);
  const int silent = RawConnect(ch.path);
  ASSERT_GE(silent, 0);
  {
    auto c = Client::Connect(ch.path);
    ASSERT_TRUE(c && c->Alloc(100) && c->Alloc(100));
    EXPECT_EQ(ch.server->Blocks().Count(), 2u);
    // Meanwhile others are served.
    auto other = Client::Connect(ch.path);
    ASSERT_TRUE(other && other->Find());
  }
  EXPECT_TRUE(ClosedWithin(silent, 5s));
  close(silent);
  // When c and other leave scope they disconnect, and the blocks are freed only once the server
  // notices; this waits up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && ch.server->Blocks().Count() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ch.server->Blocks().Count(), 0u);
}

TEST(Channel, RefusesAnotherUser) {
  // Only root can switch the child to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Channel ch;
  // Open the folder and the socket so that only the peer check stands.
  chmod(ch.dir.c_str(), 0711);
  chmod(ch.path.c_str(), 0666);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit 2 means the child could not switch users, which differs from the test's own failure
    // code 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = RawConnect(ch.path);
    if (fd < 0) _exit(3);
    const std::string req = EncodeRequest(Op::kFind, 0, 0, 0, "");
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[16];
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // An answer, or no close within the 5 s poll (recv then fails with EAGAIN), exits 1.
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);  // closed without an answer
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // This user still gets in.
  auto c = Client::Connect(ch.path);
  ASSERT_TRUE(c && c->Find());
}

TEST(Channel, NothingAnswersWhereNoProgramRuns) {
  char tmpl[] = "/tmp/qvipc-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  EXPECT_FALSE(Client::Connect((dir / "TMainFormQV").string(), 200ms));
  {
    Channel ch;
    EXPECT_THROW(Server(ch.path, nullptr), std::system_error);  // a live one stays
    // Stopping also removes the socket file, so a later connect finds nothing.
    ch.server->Stop();
    EXPECT_FALSE(fs::exists(ch.path));  // the socket file goes with the server
    EXPECT_FALSE(Client::Connect(ch.path, 200ms));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::ipc
