#include "proxy/http/http_service.h"

#include "proxy/cache/cache.h"
#include "proxy/connection.h"
#include "proxy/http/ftp_over_http.h"
#include "proxy/http/http_request.h"
#include "proxy/http/reply_pages.h"

namespace qv {
namespace {

bool HttpClientInput(TProxyThread& c) {
  if (c.ProtoState == 0) return HttpRequestStep(c);
  c.ClientInCount = 0;
  return true;
}

// The server's input outside the relay: a revalidation's answer, or the
// FTP dialogue of an ftp:// URL.
void HttpServerInput(TProxyThread& c) {
  if (c.ProtoState >= 10 && c.ProtoState <= 23) {
    FtpHttpStep(c);
    return;
  }
  if (c.ProtoState != 2) {
    c.ServerInCount = 0;
    return;
  }
  RevalidateStep(c);
  // The server confirmed a copy that is gone by now: the client is not left
  // with nothing.
  if (c.ProtoState == 3 && c.SendFile < 0 && c.ClientOut.empty()) SendReplyPage(c, kPageNotFound, "");
}

// Files (stored answers, the site's files) and the FTP dialogue's own turn.
void HttpEachTurn(TProxyThread& c) {
  SendFileChunk(c);
  FtpHttpTurn(c);
}

void HttpEndOfAnswer(TProxyThread& c) {
  FtpListingEnd(c);
  CacheCommit(c);
}

}  // namespace

bool FtpOverHttpOffered() { return true; }

const ServiceRow kHttpService = {
    .ConnType = kConnHttp,
    .ClientInput = HttpClientInput,
    .ServerInput = HttpServerInput,
    .EachTurn = HttpEachTurn,
    .AnswerFilter = CacheStoreStep,
    .EndOfAnswer = HttpEndOfAnswer,
};

}  // namespace qv
