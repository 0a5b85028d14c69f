#include "proxy/http/http_service.h"

#include "proxy/connection.h"
#include "proxy/http/answer_head.h"
#include "proxy/http/ftp_over_http.h"
#include "proxy/http/http_request.h"
#include "proxy/www/wwwroot.h"

namespace qv {
namespace {

bool HttpClientInput(TProxyThread& c) {
  if (c.ProtoState == 0) return HttpRequestStep(c);
  c.ClientInCount = 0;
  return true;
}

// Only the FTP dialogue of an ftp:// URL reads the server outside the relay.
void HttpServerInput(TProxyThread& c) {
  if (c.ProtoState >= 10 && c.ProtoState <= 23) {
    FtpHttpStep(c);
  } else {
    c.ServerInCount = 0;
  }
}

void HttpEachTurn(TProxyThread& c) {
  if (c.SendFile >= 0) SendFileChunk(c);
  FtpHttpTurn(c);
}

}  // namespace

bool FtpOverHttpOffered() { return true; }

const ServiceRow kHttpService = {
    .ConnType = kConnHttp,
    .ClientInput = HttpClientInput,
    .ServerInput = HttpServerInput,
    .EachTurn = HttpEachTurn,
    .AnswerFilter = AnswerHeadStep,
    .EndOfAnswer = FtpListingEnd,
};

}  // namespace qv
