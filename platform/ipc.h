// The local control channel of the running program: what another program of
// the same user (or root) uses to find it, hand it a text and send or post
// it a message. A Unix-domain stream socket in the private runtime folder,
// named after the main window's class.
//
// A text reaches the program through a block of its own: the client
// allocates a block, writes into it and names the block's handle in a
// message's lParam. The handle is a number the program looks up in its
// table, never an address; a block belongs to the connection that allocated
// it and is freed at the latest when that connection ends.
//
// Wire form (host byte order, both ends on one machine): a request is a
// 40-byte head (magic, op, a, b, c, payload length, 0) followed by the
// payload (a write's bytes only); an answer is 16 bytes (magic, status,
// value). Anything else closes the connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net.h"

namespace qv::ipc {

inline constexpr const char* kMainWindowClass = "TMainFormQV";

inline constexpr uint32_t kWmUser = 0x400;
inline constexpr uint32_t WM_CONFIGRELOAD = kWmUser + 3;
inline constexpr uint32_t WM_APPTERMINATE = kWmUser + 10;

inline constexpr uint32_t kMagic = 0x31435651;  // "QVC1"
inline constexpr size_t kHeadSize = 40;
inline constexpr size_t kAnswerSize = 16;
// A block holds a path: 64 KiB is far beyond any, and bounds what a client
// can make the program hold.
inline constexpr uint64_t kMaxBlock = 64 * 1024;
inline constexpr size_t kMaxBlocksPerOwner = 8;
inline constexpr uint64_t kMaxBlockBytes = 1024 * 1024;

enum class Op : uint32_t {
  kFind = 1,   // -> the program's process id
  kAlloc = 2,  // a = size -> handle
  kWrite = 3,  // a = handle, b = offset, payload = bytes
  kFree = 4,   // a = handle
  kSend = 5,   // a = message, b = wParam, c = lParam -> result, once handled
  kPost = 6,   // the same, answered at once
};

enum class Status : uint32_t {
  kOk = 0,
  kBadRequest = 1,  // malformed head; the connection is closed
  kNoBlock = 2,     // a handle this connection does not hold
  kOutOfRange = 3,  // a write past the block's end
  kNoRoom = 4,      // too many or too large blocks
  kRefused = 5,     // the message is unknown or its lParam is not acceptable
};

// Blocks of memory that clients fill. Thread-safe. Handles are never 0 and
// never reused.
class BlockTable {
 public:
  // 0 when the size is 0 or past kMaxBlock, or the owner or the table is full.
  uint64_t Alloc(uint64_t owner, uint64_t size);
  Status Write(uint64_t owner, uint64_t handle, uint64_t offset, std::string_view bytes);
  bool Free(uint64_t owner, uint64_t handle);
  void FreeOwner(uint64_t owner);
  // The block's text up to its first NUL; nullopt when the owner holds no
  // such block or the block has no NUL.
  std::optional<std::string> String(uint64_t owner, uint64_t handle) const;
  size_t Count() const;

 private:
  struct Block {
    uint64_t owner;
    std::string bytes;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Block> blocks_;
  uint64_t next_ = 0;
  uint64_t total_ = 0;
};

// A message as the program's handler sees it.
struct Message {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
  bool posted = false;  // PostMessage: nobody waits for the result
  // lParam read as the handle of one of the sender's blocks holding a text.
  std::function<std::optional<std::string>(uint64_t handle)> blockString;
};

// The result, or nullopt when the message is refused.
using MessageHandler = std::function<std::optional<uint64_t>(const Message&)>;

// The channel's path: the runtime folder (paths::RuntimeDir) and the class
// name. Throws std::runtime_error when the folder cannot be used.
std::string ChannelPath(const std::string& windowClass = kMainWindowClass);

struct ServerOptions {
  std::chrono::milliseconds idleTimeout{5000};  // a silent client is dropped
  size_t maxClients = 16;
};

// The program's side: one thread of its own serves every client, so a
// client that stalls never holds up the main thread. The handler runs on
// that thread (a sent message keeps the sender waiting until it returns).
class Server {
 public:
  // Binds `path` with mode 0600; a socket file there that nothing answers
  // on is replaced. Throws std::system_error (EADDRINUSE: a live one).
  Server(std::string path, MessageHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends the thread, drops every client and removes the socket file.
  void Stop();
  // Asks the thread to end without waiting; Finished() tells when it has.
  // A thread that waits on the main thread (a sent message) must not be
  // joined from there: the main thread keeps serving until Finished().
  void RequestStop();
  bool Finished() const { return finished_.load(); }
  const BlockTable& Blocks() const { return blocks_; }

 private:
  struct Peer;
  void Run();
  void Accept(std::map<int, Peer>& clients);
  // False when the client is to be dropped.
  bool Serve(Peer& c);
  bool Handle(Peer& c, std::string_view head, std::string_view payload);

  std::string path_;
  MessageHandler handler_;
  ServerOptions options_;
  net::Socket listen_;
  int stopFd_ = -1;
  BlockTable blocks_;
  uint64_t nextOwner_ = 0;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  bool stopped_ = false;
};

// The tools' side: one connection, every call waits for its answer. A call
// the program refuses gives nullopt or false; one without an answer also
// closes the connection (the program then frees its blocks).
class Client {
 public:
  // nullopt when nothing answers at `path`, or the one answering is
  // neither this user nor root.
  static std::optional<Client> Connect(const std::string& path,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Connects to the running main program and asks for its process id:
  // nullopt when none runs (the window does not exist).
  static std::optional<Client> FindMainWindow(const std::string& windowClass = kMainWindowClass);

  std::optional<pid_t> ProcessId() const { return pid_; }
  std::optional<uint64_t> Find();
  std::optional<uint64_t> Alloc(uint64_t size);
  bool Write(uint64_t handle, uint64_t offset, std::string_view bytes);
  bool Free(uint64_t handle);
  // Waits until the program has handled the message (up to `wait`).
  std::optional<uint64_t> Send(uint32_t msg, uint64_t wParam, uint64_t lParam,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(120000));
  bool Post(uint32_t msg, uint64_t wParam, uint64_t lParam);

 private:
  explicit Client(net::Socket s) : socket_(std::move(s)) {}
  std::optional<uint64_t> Call(Op op, uint64_t a, uint64_t b, uint64_t c, std::string_view payload,
                               std::chrono::milliseconds wait);
  net::Socket socket_;
  std::optional<pid_t> pid_;
};

// The 40-byte head of a request (exposed for tests that speak the wire).
std::string EncodeRequest(Op op, uint64_t a, uint64_t b, uint64_t c, std::string_view payload);

}  // namespace qv::ipc
