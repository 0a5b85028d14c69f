#include "proxy/http/reply_pages.h"

#include <string>

#include "core/strings.h"
#include "platform/process.h"
#include "proxy/connection.h"
#include "proxy/http/templates.h"

namespace qv {
namespace {

constexpr int kPageHeaders = 415;  // Pragma, Content-Type and the blank line

struct PageKind {
  int status;   // string of the status line (and challenge)
  int message;  // page text of messages.txt; 0 = the caller's text
};

constexpr PageKind kKinds[] = {
    {400, 0},   {404, 0},   {405, 421}, {406, 422}, {407, 423},
    {401, 0},   {408, 424}, {400, 426}, {400, 427}, {416, 422},
};

// When every descriptor is taken: no file is needed to send these.
constexpr std::string_view kBusyStatus = "HTTP/1.0 503 Service Unavailable\r\n";
constexpr std::string_view kBusyText =
    "Pragma: no-cach\r\nContent-Type: text/plain\r\n\r\n"
    "The gateway is short of resources; try again in a moment.\r\n";

}  // namespace

void SendReplyPage(TProxyThread& c, int kind, std::string_view text) {
  if (kind == kPageEstablished) {
    // The request head is already gone; bytes the client sent after it
    // belong to the tunnel.
    c.ClientOut.clear();
    c.QueueTextToClient(LoadStr(401) + LoadStr(kPageHeaders));
    return;
  }
  c.ServerDone.store(1);
  if (kind < 0 || (kind > kPageBusy && kind < kPageRestricted)) {
    c.ReplyText("");
    return;
  }
  if (kind == kPageBusy) {
    c.ReplyText(std::string(kBusyStatus) + std::string(kBusyText));
    return;
  }
  bool restricted = kind >= kPageRestricted;
  // The page's files would not open: its own status line (and challenge)
  // with the built-in text, rather than a page saying they are missing.
  if (!DescriptorToSpare()) {
    c.ReplyText(LoadStr(restricted ? 400 : kKinds[kind].status) + std::string(kBusyText));
    return;
  }
  std::string head, tail;
  if (FillTemplate(c, restricted ? "restrictions.html" : "message.html", head, &tail)) {
    // A page about the user, and no user: ask the client who it is.
    kind = kPageAuthenticate;
    restricted = false;
    FillTemplate(c, "message.html", head, &tail);  // when it asks again, no frame
  }
  const PageKind k = restricted ? PageKind{400, 0} : kKinds[kind];
  const std::string body = k.message ? GetMessageText(k.message) : std::string(text);
  c.ReplyText(LoadStr(k.status) + LoadStr(kPageHeaders) + head + body + tail);
}

}  // namespace qv
