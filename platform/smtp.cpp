#include "platform/smtp.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace qv::smtp {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_';
  });
}

// The reply code at the start of a server line, 0 when there is none.
int ReplyCode(const std::string& line) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
    return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string Trimmed(const char* data, size_t size) {
  std::string s(data, size);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

// What one Send watches while curl runs it.
struct Client::Exchange {
  Client* self = nullptr;
  const std::string* message = nullptr;
  size_t pos = 0;
  bool resolved = false;
  bool greeted = false;
  bool sendStarted = false;
  std::string lastCommand;  // the verb of the last command sent
  std::string lastReply;
  bool recipientRefused = false;

  void Raise(Event e, const std::string& detail = {}) const {
    if (self->listener_) self->listener_(e, detail);
  }

  static size_t Read(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    if (!x->sendStarted) {
      x->sendStarted = true;
      x->Raise(Event::kSendStart);
    }
    const size_t k = std::min(size * n, x->message->size() - x->pos);
    std::memcpy(buf, x->message->data() + x->pos, k);
    x->pos += k;
    return k;
  }

  static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
    auto* x = static_cast<Exchange*>(p);
    if (type == CURLINFO_HEADER_IN) {
      if (!x->greeted) {
        x->greeted = true;
        x->Raise(Event::kConnect);
      }
      x->lastReply = Trimmed(data, size);
      if (x->lastCommand == "RCPT" && ReplyCode(x->lastReply) >= 400) x->recipientRefused = true;
    } else if (type == CURLINFO_HEADER_OUT) {
      const std::string line = Trimmed(data, size);
      std::string verb = line.substr(0, line.find(' '));
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      x->lastCommand = verb;
    }
    return 0;
  }

  static curl_socket_t OpenSocket(void* p, curlsocktype, struct curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(p);
    if (!x->resolved) {
      x->resolved = true;
      x->Raise(Event::kHostResolved);
    }
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(p)->self->aborted_.load() ? 1 : 0;
  }
};

Client::Client(Listener listener) : listener_(std::move(listener)) { GlobalInit(); }

Client::~Client() { Close(); }

void Client::SetServer(const std::string& host, int port, const std::string& helo) {
  std::string url;
  if (IsHostName(host) && port >= 1 && port <= 65535) {
    char* escaped = curl_easy_escape(nullptr, helo.c_str(), static_cast<int>(helo.size()));
    url = "smtp://" + host + ":" + std::to_string(port) + "/" + (escaped ? escaped : "");
    curl_free(escaped);
  } else if (!host.empty()) {
    url = "invalid";  // refused at the next send
  }
  if (url != url_) Close();
  url_ = url;
}

void Client::Close() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
  connected_ = false;
}

void Client::Disconnect() {
  const bool was = connected_;
  Close();  // curl says QUIT on a connection it still holds
  if (was && listener_) listener_(Event::kDisconnect, {});
}

Event Client::Send(const Envelope& letter) {
  Exchange x;
  x.self = this;
  x.message = &letter.Message;
  if (url_.empty() || url_ == "invalid") {
    x.Raise(Event::kInvalidHost);
    return Event::kInvalidHost;
  }
  if (!curl_) curl_ = curl_easy_init();
  CURL* c = static_cast<CURL*>(curl_);
  if (!c) {
    x.Raise(Event::kFailure, "curl_easy_init");
    return Event::kFailure;
  }
  const std::string from = "<" + letter.From + ">";
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + letter.To + ">").c_str());
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(letter.Message.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Exchange::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the steps come through the debug callback
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Exchange::Debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &x);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(rcpt);

  Event result = Event::kFailure;
  std::string detail = x.lastReply.empty() ? std::string(error) : x.lastReply;
  if (rc == CURLE_OK) {
    result = Event::kSuccess;
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    result = Event::kInvalidHost;
  } else if (!x.greeted && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
    result = Event::kConnectionFailed;
  } else if (x.recipientRefused) {
    result = Event::kRecipientNotFound;
    detail = letter.To;
  }
  if (result == Event::kSuccess) {
    connected_ = true;
  } else {
    Close();  // a failed exchange leaves the connection in no known state
  }
  x.Raise(result, detail);
  return result;
}

}  // namespace qv::smtp
