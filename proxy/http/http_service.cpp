#include "proxy/http/http_service.h"

#include "proxy/cache/cache.h"
#include "proxy/connection.h"
#include "proxy/http/http_request.h"
#include "proxy/http/reply_pages.h"

namespace qv {
namespace {

bool HttpClientInput(TProxyThread& c) {
  if (c.ProtoState == 0) return HttpRequestStep(c);
  c.ClientInCount = 0;
  return true;
}

void HttpServerInput(TProxyThread& c) {
  if (c.ProtoState != 2) {
    c.ServerInCount = 0;
    return;
  }
  RevalidateStep(c);
  // The server confirmed a copy that is gone by now: the client is not left
  // with nothing.
  if (c.ProtoState == 3 && c.SendFile < 0 && c.ClientOut.empty()) SendReplyPage(c, kPageNotFound, "");
}

}  // namespace

bool FtpOverHttpOffered() { return false; }

const ServiceRow kHttpService = {
    .ConnType = kConnHttp,
    .ClientInput = HttpClientInput,
    .ServerInput = HttpServerInput,
    .EachTurn = SendFileChunk,
    .AnswerFilter = CacheStoreStep,
    .EndOfAnswer = CacheCommit,
};

}  // namespace qv
