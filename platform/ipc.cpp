/*
 * Implements both ends of the local control channel. A server thread polls a stop eventfd, the
 * listening Unix socket and every accepted client. It cuts each client's bytes into whole
 * requests, checks their heads and dispatches them to the BlockTable or the message handler, then
 * answers each with a fixed 16-byte answer. The client connects, checks that the peer is this user
 * or root, then sends one request and reads its answer under a single deadline. Every block is
 * tagged with its connection's owner number and freed when that connection is dropped, times out
 * or the server stops.
 */
#include "platform/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace qv::ipc {
namespace {

// Four 32-bit and three 64-bit fields make 40 bytes, so the struct has no padding and is copied to
// and from the wire with memcpy as it lies in memory.
struct Head {
  uint32_t magic;
  uint32_t op;
  uint64_t a, b, c;
  uint32_t length;
  uint32_t zero;
};
static_assert(sizeof(Head) == kHeadSize);

// 4 + 4 + 8 bytes, the 16 bytes a client reads back for every request.
struct Answer {
  uint32_t magic;
  uint32_t status;
  uint64_t value;
};
static_assert(sizeof(Answer) == kAnswerSize);

// Matches Op's values kFind (1) through kPost (6); Serve checks this before Handle, so Handle's
// switch never sees another value.
bool ValidOp(uint32_t op) { return op >= 1 && op <= 6; }

// The path is copied with its terminating NUL, so it must be shorter than sun_path. A path whose
// length is exactly sizeof sun_path would leave no room for the NUL and is refused.
std::optional<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// SO_PEERCRED gives the credentials the other end had when the connection was made. uidOut is set
// before the check so a refusal can be logged with the uid; when getsockopt fails it is left as
// the caller set it.
bool PeerAllowed(int fd, uid_t* uidOut) {
  ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uidOut = cred.uid;
  return cred.uid == geteuid() || cred.uid == 0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// --- BlockTable -----------------------------------------------------------

uint64_t BlockTable::Alloc(uint64_t owner, uint64_t size) {
  // A size of 0 or above 64 KiB is refused before the lock is taken. Handles start at 1, so 0 can
  // mean failure. Example: 16 blocks of 64 KiB reach the 1 MiB total, so a 17th is refused even
  // from a fresh owner, and an owner holding 8 blocks is refused at any size.
  if (size == 0 || size > kMaxBlock) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  size_t held = 0;
  for (const auto& [h, b] : blocks_) held += b.owner == owner;
  if (held >= kMaxBlocksPerOwner || total_ + size > kMaxBlockBytes) return 0;
  const uint64_t handle = ++next_;
  blocks_.emplace(handle, Block{owner, std::string(size, '\0')});
  total_ += size;
  return handle;
}

Status BlockTable::Write(uint64_t owner, uint64_t handle, uint64_t offset, std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end() || it->second.owner != owner) return Status::kNoBlock;
  std::string& b = it->second.bytes;
  // The bound is checked without adding offset and length, which could wrap. Example: a 10-byte
  // block with offset 8 and 3 bytes gives 3 > 2, kOutOfRange; offset 10 with 0 bytes passes.
  if (offset > b.size() || bytes.size() > b.size() - offset) return Status::kOutOfRange;
  std::memcpy(b.data() + offset, bytes.data(), bytes.size());
  return Status::kOk;
}

bool BlockTable::Free(uint64_t owner, uint64_t handle) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end() || it->second.owner != owner) return false;
  // total_ drops by the block's size, so a later Alloc gets that room back.
  total_ -= it->second.bytes.size();
  blocks_.erase(it);
  return true;
}

void BlockTable::FreeOwner(uint64_t owner) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.owner == owner) {
      total_ -= it->second.bytes.size();
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Alloc zero-fills, so a block never written reads as an empty text. A block written full with no
// NUL gives nullopt.
std::optional<std::string> BlockTable::String(uint64_t owner, uint64_t handle) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = blocks_.find(handle);
  if (it == blocks_.end() || it->second.owner != owner) return std::nullopt;
  const std::string& b = it->second.bytes;
  const size_t nul = b.find('\0');
  if (nul == std::string::npos) return std::nullopt;
  return b.substr(0, nul);
}

size_t BlockTable::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return blocks_.size();
}

// --- wire -------------------------------------------------------------------

std::string EncodeRequest(Op op, uint64_t a, uint64_t b, uint64_t c, std::string_view payload) {
  // The payload length is narrowed to 32 bits. Serve refuses any request whose length is above
  // kMaxBlock or is non-zero for an op other than a write.
  Head h{kMagic, static_cast<uint32_t>(op), a, b, c, static_cast<uint32_t>(payload.size()), 0};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(payload);
  return out;
}

std::string ChannelPath(const std::string& windowClass) { return paths::RuntimeDir() + "/" + windowClass; }

// --- Server -----------------------------------------------------------------

struct Server::Peer {
  // The owner number comes from a counter and is never repeated. A new connection that gets a
  // closed connection's fd therefore cannot reach the old connection's blocks.
  net::Socket socket;
  uint64_t owner = 0;
  // Received bytes that do not yet make a whole request.
  std::string in;
  // Time of the last received data; Run drops the client once it is older than idleTimeout.
  Clock::time_point last;
};

Server::Server(std::string path, MessageHandler handler, ServerOptions options)
    : path_(std::move(path)), handler_(std::move(handler)), options_(options) {
  // The checks run in this order: the path must fit, then no live server may answer, and only then
  // is the stale file unlinked and the path bound. The thread starts last, when every descriptor
  // Run polls is open.
  const auto addr = Address(path_);
  if (!addr) throw std::system_error(ENAMETOOLONG, std::generic_category(), "control channel " + path_);
  listen_ = net::Socket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_) throw std::system_error(errno, std::generic_category(), "control channel socket");
  // A socket left by a copy that died is replaced; a live one is not.
  if (Client::Connect(path_, std::chrono::milliseconds(0)))
    throw std::system_error(EADDRINUSE, std::generic_category(), "control channel " + path_);
  // bind fails on an existing file, so the stale one must go first.
  unlink(path_.c_str());
  if (bind(listen_.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    throw std::system_error(errno, std::generic_category(), "control channel " + path_);
  // Only this user may even try to connect (the umask is the whole process's,
  // so it is not touched); the peer check below holds anyway.
  chmod(path_.c_str(), 0600);
  if (listen(listen_.fd(), 16) != 0)
    throw std::system_error(errno, std::generic_category(), "control channel listen");
  // RequestStop writes to this descriptor; Run polls it at index 0 and leaves its loop when it
  // fires.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { Run(); });
}

Server::~Server() { Stop(); }

void Server::RequestStop() {
  const uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
}

// The stopped_ flag makes the destructor's call do nothing after an explicit Stop. The thread is
// joined before its descriptors are closed, so Run never polls a closed fd.
void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  RequestStop();
  if (thread_.joinable()) thread_.join();
  close(stopFd_);
  listen_.close();
  unlink(path_.c_str());
}

// Accepts until accept4 fails, which on the non-blocking listener includes an empty backlog, so
// one wake takes every pending connection. Refused peers and connections past maxClients are not
// added to clients.
void Server::Accept(std::map<int, Peer>& clients) {
  for (;;) {
    const int fd = accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    net::Socket s(fd);
    uid_t uid = 0;
    if (!PeerAllowed(fd, &uid)) {
      WriteErrorLine("Quorvane: control channel: a request from user " + std::to_string(uid) + " refused");
      continue;
    }
    if (clients.size() >= options_.maxClients) continue;
    Peer c;
    c.socket = std::move(s);
    c.owner = ++nextOwner_;
    c.last = Clock::now();
    clients.emplace(fd, std::move(c));
  }
}

// The head is copied out with memcpy because the view's bytes need not be aligned for Head. The
// answer starts as kOk with value 0, and only the cases that fail change its status.
bool Server::Handle(Peer& c, std::string_view headBytes, std::string_view payload) {
  Head h;
  std::memcpy(&h, headBytes.data(), sizeof h);
  Answer ans{kMagic, static_cast<uint32_t>(Status::kOk), 0};
  auto status = [&](Status s) { ans.status = static_cast<uint32_t>(s); };
  switch (static_cast<Op>(h.op)) {
    case Op::kFind:
      ans.value = static_cast<uint64_t>(getpid());
      break;
    case Op::kAlloc:
      ans.value = blocks_.Alloc(c.owner, h.a);
      if (ans.value == 0) status(Status::kNoRoom);
      break;
    case Op::kWrite:
      status(blocks_.Write(c.owner, h.a, h.b, payload));
      break;
    case Op::kFree:
      if (!blocks_.Free(c.owner, h.a)) status(Status::kNoBlock);
      break;
    case Op::kSend:
    case Op::kPost: {
      // Message::msg is 32 bits, so a larger value is refused rather than cut.
      if (h.a > UINT32_MAX) {
        status(Status::kRefused);
        break;
      }
      Message m;
      m.msg = static_cast<uint32_t>(h.a);
      m.wParam = h.b;
      m.lParam = h.c;
      m.posted = static_cast<Op>(h.op) == Op::kPost;
      const uint64_t owner = c.owner;
      // The closure captures this connection's owner, so the handler can read only the sender's
      // own blocks.
      m.blockString = [this, owner](uint64_t handle) { return blocks_.String(owner, handle); };
      // Send and post both run the handler here on the server thread; `posted` only tells the
      // handler which one it got. With no handler set, every message is refused.
      const auto result = handler_ ? handler_(m) : std::nullopt;
      if (result) {
        ans.value = *result;
      } else {
        status(Status::kRefused);
      }
      break;
    }
  }
  // 16 bytes fit any socket buffer; a client that lets them pile up is dropped.
  const auto io = c.socket.Send(&ans, sizeof ans);
  return io.ok() && io.bytes == sizeof ans;
}

// A wake reads at most 8 times 16 KiB. The loop ends early when the socket would block, and a read
// error drops the client.
bool Server::Serve(Peer& c) {
  char buf[16384];
  // A turn reads a bounded amount, so one busy client cannot starve the rest.
  for (int turn = 0; turn < 8; ++turn) {
    const auto io = c.socket.Recv(buf, sizeof buf);
    if (io.status == net::IoResult::kWouldBlock) break;
    if (!io.ok()) return false;
    c.in.append(buf, io.bytes);
    c.last = Clock::now();
    // Whole requests are handled as they complete; nothing larger than one
    // request is ever kept.
    while (c.in.size() >= kHeadSize) {
      Head h;
      std::memcpy(&h, c.in.data(), sizeof h);
      // The head is checked as soon as its 40 bytes are in, before its payload arrives, so a bad
      // length is refused without buffering it.
      const bool sane = h.magic == kMagic && ValidOp(h.op) && h.zero == 0 &&
                        (h.op == static_cast<uint32_t>(Op::kWrite) ? h.length <= kMaxBlock : h.length == 0);
      if (!sane) {
        WriteErrorLine("Quorvane: control channel: a malformed request refused");
        Answer bad{kMagic, static_cast<uint32_t>(Status::kBadRequest), 0};
        (void)c.socket.Send(&bad, sizeof bad);
        return false;
      }
      // Example: a write of 100 bytes waits until 140 bytes are buffered.
      if (c.in.size() < kHeadSize + h.length) break;
      // The request is copied out before it is erased from c.in, so the views passed to Handle
      // stay valid.
      const std::string request = c.in.substr(0, kHeadSize + h.length);
      c.in.erase(0, kHeadSize + h.length);
      if (!Handle(c, std::string_view(request).substr(0, kHeadSize),
                  std::string_view(request).substr(kHeadSize)))
        return false;
    }
  }
  return true;
}

// The poll list is rebuilt every pass because clients come and go: index 0 is the stop eventfd,
// index 1 the listener and the rest are clients. The 200 ms timeout lets the idle sweep run with
// no traffic.
void Server::Run() {
  std::map<int, Peer> clients;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stopFd_, POLLIN, 0});
    fds.push_back({listen_.fd(), POLLIN, 0});
    for (const auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) Accept(clients);
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = clients.find(fds[i].fd);
      // Clients accepted in this pass are not in fds; this guards a lookup that finds no client.
      if (it == clients.end()) continue;
      if (!Serve(it->second)) {
        blocks_.FreeOwner(it->second.owner);
        clients.erase(it);
      }
    }
    const auto now = Clock::now();
    for (auto it = clients.begin(); it != clients.end();) {
      // A client's blocks are freed before it is erased, so nothing outlives its connection.
      if (now - it->second.last > options_.idleTimeout) {
        blocks_.FreeOwner(it->second.owner);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // finished_ is set only after every remaining client's blocks are freed.
  for (auto& [fd, c] : clients) blocks_.FreeOwner(c.owner);
  finished_.store(true);
}

// --- Client -----------------------------------------------------------------

std::optional<Client> Client::Connect(const std::string& path, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so a full backlog gives EAGAIN. It is retried every 10 ms until
  // the timeout; any other error gives up at once.
  const auto addr = Address(path);
  if (!addr) return std::nullopt;
  net::Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return std::nullopt;
  // A local connect completes at once or fails (a full backlog: EAGAIN).
  const auto end = Clock::now() + timeout;
  while (connect(s.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (Clock::now() >= end) return std::nullopt;
    usleep(10000);
  }
  uid_t uid = 0;
  // Checks that the server is this user or root before anything is sent to it.
  if (!PeerAllowed(s.fd(), &uid)) return std::nullopt;
  return Client(std::move(s));
}

std::optional<Client> Client::FindMainWindow(const std::string& windowClass) {
  std::string path;
  try {
    path = ChannelPath(windowClass);
  } catch (const std::exception&) {
    return std::nullopt;  // no usable runtime folder: nothing can run there
  }
  auto c = Connect(path);
  if (!c) return std::nullopt;
  const auto pid = c->Find();
  if (!pid) return std::nullopt;
  // The pid from kFind is kept for ProcessId().
  c->pid_ = static_cast<pid_t>(*pid);
  return c;
}

// One deadline covers both sending and receiving. Example: with a 5000 ms wait and 1 s spent
// sending, 4 s are left for the answer. waitFor returns false when the time is spent or poll fails
// or times out.
std::optional<uint64_t> Client::Call(Op op, uint64_t a, uint64_t b, uint64_t c, std::string_view payload,
                                     std::chrono::milliseconds wait) {
  if (!socket_) return std::nullopt;
  const std::string req = EncodeRequest(op, a, b, c, payload);
  const auto end = Clock::now() + wait;
  auto waitFor = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{socket_.fd(), events, 0};
    return poll(&p, 1, static_cast<int>(left)) > 0;
  };
  size_t sent = 0;
  while (sent < req.size()) {
    const auto io = socket_.Send(req.data() + sent, req.size() - sent);
    if (io.ok()) {
      sent += io.bytes;
    } else if (io.status != net::IoResult::kWouldBlock || !waitFor(POLLOUT)) {
      socket_.close();
      return std::nullopt;
    }
  }
  Answer ans {};
  size_t got = 0;
  // The 16-byte answer may arrive in pieces, and they are gathered in order.
  while (got < sizeof ans) {
    const auto io = socket_.Recv(reinterpret_cast<char*>(&ans) + got, sizeof ans - got);
    if (io.ok()) {
      got += io.bytes;
    } else if (io.status != net::IoResult::kWouldBlock || !waitFor(POLLIN)) {
      socket_.close();
      return std::nullopt;
    }
  }
  // A wrong magic or kBadRequest closes the connection, since the server drops it after a bad
  // head. Other refusals give nullopt but keep the connection for later calls.
  if (ans.magic != kMagic || ans.status == static_cast<uint32_t>(Status::kBadRequest)) {
    socket_.close();
    return std::nullopt;
  }
  if (ans.status != static_cast<uint32_t>(Status::kOk)) return std::nullopt;
  return ans.value;
}

namespace {
// Used by every call except Send, whose caller passes its own wait (120 s by default) because the
// handler may take long.
constexpr std::chrono::milliseconds kCallWait{5000};
}

std::optional<uint64_t> Client::Find() { return Call(Op::kFind, 0, 0, 0, {}, kCallWait); }

std::optional<uint64_t> Client::Alloc(uint64_t size) { return Call(Op::kAlloc, size, 0, 0, {}, kCallWait); }

// True only when the server answered kOk.
bool Client::Write(uint64_t handle, uint64_t offset, std::string_view bytes) {
  return Call(Op::kWrite, handle, offset, 0, bytes, kCallWait).has_value();
}

bool Client::Free(uint64_t handle) { return Call(Op::kFree, handle, 0, 0, {}, kCallWait).has_value(); }

std::optional<uint64_t> Client::Send(uint32_t msg, uint64_t wParam, uint64_t lParam,
                                     std::chrono::milliseconds wait) {
  return Call(Op::kSend, msg, wParam, lParam, {}, wait);
}

bool Client::Post(uint32_t msg, uint64_t wParam, uint64_t lParam) {
  return Call(Op::kPost, msg, wParam, lParam, {}, kCallWait).has_value();
}

}  // namespace qv::ipc
