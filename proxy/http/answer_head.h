// The head of an HTTP answer is held back until it is whole, so that the
// document-size limit can refuse the answer before any of it reaches the
// client. The cache's store step builds on the same states.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

class TProxyThread;

// The Content-Length of a complete answer head, -1 when it has none.
int64_t AnswerContentLength(std::string_view head);

// Sees each chunk of the answer (state 1000) before it goes to the client.
// CacheState 0: the head is not complete yet and nothing is forwarded
// (after a 1 ms pause); once it is, ContentLength is read and the access
// check of the answer runs: CacheState 1 when it passes, -2 when it
// refused (the answer is then dropped). An answer that is not HTTP, or
// whose head never ends, is relayed as it comes (CacheState -1). False
// while nothing may be forwarded.
bool AnswerHeadStep(TProxyThread& c, char* buffer, int32_t& count);

}  // namespace qv
