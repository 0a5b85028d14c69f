#include "proxy/http/http_service.h"

#include "proxy/connection.h"
#include "proxy/http/answer_head.h"
#include "proxy/http/http_request.h"

namespace qv {
namespace {

bool HttpClientInput(TProxyThread& c) {
  if (c.ProtoState == 0) return HttpRequestStep(c);
  c.ClientInCount = 0;
  return true;
}

}  // namespace

bool FtpOverHttpOffered() { return false; }

const ServiceRow kHttpService = {
    .ConnType = kConnHttp,
    .ClientInput = HttpClientInput,
    .AnswerFilter = AnswerHeadStep,
};

}  // namespace qv
