// A small SMTP client (libcurl underneath): the connection stays open from
// one letter to the next until Disconnect, and each step of the exchange is
// reported as an event. It blocks, so one worker thread owns it; Abort may
// be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace qv::smtp {

enum class Event {
  kHostResolved,       // the server's name has an address
  kConnect,            // the server greeted us
  kSendStart,          // the message itself is being sent
  kSuccess,            // the server took the message
  kConnectionFailed,   // no connection to the server
  kInvalidHost,        // the name has no address, or is no host name
  kFailure,            // the exchange failed after the connection
  kRecipientNotFound,  // the server refused the recipient
  kDisconnect,         // the connection was closed by Disconnect
};

// One letter: bare addresses (no "<>") and the whole message text with its
// headers, lines ending in CR LF.
struct Envelope {
  std::string From;
  std::string To;
  std::string Message;
};

class Client {
 public:
  // `detail` is the recipient for kRecipientNotFound, else the server's or
  // the library's words.
  using Listener = std::function<void(Event, const std::string& detail)>;

  explicit Client(Listener listener);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server for the next connection; `helo` names us in EHLO. A change
  // closes an open connection first.
  void SetServer(const std::string& host, int port, const std::string& helo);
  // Sends one letter, connecting first when needed; returns the final event
  // (kSuccess, or the failure). A failure closes the connection.
  Event Send(const Envelope& letter);
  bool Connected() const { return connected_; }
  // Says QUIT and closes; raises kDisconnect when a connection was open.
  void Disconnect();
  // Any thread: the running exchange, and the next ones until Rearm, give
  // up at their next step.
  void Abort() { aborted_.store(true); }
  void Rearm() { aborted_.store(false); }

  // Seconds allowed for a connect (tests shorten it).
  void SetConnectTimeout(long seconds) { connectTimeout_ = seconds; }

 private:
  struct Exchange;
  void Close();

  Listener listener_;
  void* curl_ = nullptr;  // CURL*, alive while a connection may be open
  std::string url_;
  bool connected_ = false;
  long connectTimeout_ = 20;
  std::atomic<bool> aborted_{false};
};

}  // namespace qv::smtp
