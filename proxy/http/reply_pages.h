// The HTTP proxy's own answers: HTTP/1.0 pages built from the templates
// "message.html" and "restrictions.html".
#pragma once

#include <string_view>

namespace qv {

class TProxyThread;

// Page kinds.
enum : int {
  kPageText = 0,           // 200 with the caller's text
  kPageForbidden = 1,      // 403 with the caller's text
  kPageNotFound = 2,       // 404, message 421
  kPageAuthenticate = 3,   // 407 with the proxy's Basic challenge, message 422
  kPageTimeout = 4,        // 408, message 423
  kPageEstablished = 5,    // 200 Connection established, no body; stays open
  kPageBadRequest = 6,     // 400, message 424
  kPageNoFtp = 7,          // 200, message 426
  kPageNoDialUp = 8,       // 200, message 427
  kPageWwwAuthenticate = 9,  // 401 with the site's Basic challenge, message 422
  kPageBusy = 10,          // 503 with a short built-in text: no descriptor to spare
  kPageRestricted = 100,   // and above: 200 "restrictions.html" with the caller's text
};

// Replaces whatever was queued for the client by the page and, except for
// kPageEstablished, ends the server side (the connection closes once the
// page is sent). A template that shows a user's data while the connection
// has none turns the page into kPageAuthenticate. A page whose files cannot
// be read for lack of descriptors goes with its status line and a short
// built-in text instead of a false "not found". Kinds 11 to 99 (and
// negative ones) send nothing and close.
void SendReplyPage(TProxyThread& c, int kind, std::string_view text);

}  // namespace qv
