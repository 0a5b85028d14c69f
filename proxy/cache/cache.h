// The connection's side of the HTTP cache: an answer is stored in its
// object file while it is relayed and enters the cache list only once it is
// complete; a request is looked up, judged fresh or stale, answered from the
// object file (or with 304 or 412), or revalidated with the server.
//
// Object file "<cache folder>/%.8X.ch": the answer's status and header lines
// as received (without Date, Age and Set-Cookie), a blank line, then the
// body as received.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

class TProxyThread;

// Sees each chunk of an answer relayed in state 1000 before the client
// does. While the head is not whole (CacheState 0) nothing is forwarded;
// once it is, the head is read, the document-size limit checked (a refusal
// drops the answer: CacheState -2) and, when the answer may be stored, its
// object file started. False while nothing may be forwarded.
bool CacheStoreStep(TProxyThread& c, char* buffer, int32_t& count);

// A page the gateway makes itself (an FTP listing), seen whole as it is
// queued: its head must be in the first text. False when the answer's
// access check refused it (nothing of it may go out).
bool CacheStoreText(TProxyThread& c, std::string_view text);

// The server has ended and its input is consumed: a complete object enters
// the cache list; an incomplete one is dropped.
void CacheCommit(TProxyThread& c);

// After the request was parsed and routed: may queue the stored answer (the
// body then follows through SendFileChunk), a 304 or a 412, or complete the
// forwarded head as a revalidation (state 2).
void CacheLookup(TProxyThread& c);

// Server input in state 2: a 304 refreshes the record and the stored copy is
// served (state 3); any other answer is relayed (and may be stored).
void RevalidateStep(TProxyThread& c);

// Each turn: moves the next bytes of SendFile into the free room of
// ClientOut; the end of the file ends the server side.
void SendFileChunk(TProxyThread& c);

// The next object id. Ids are reserved in blocks whose end is written to
// "CurIdCach" of the configuration file before any of them is given: an id
// is never given twice, across a crash too, and most takes write nothing.
int32_t TakeCachId();
// "CurIdCach" as a start takes it: a value that is no object number (a
// sign, a letter, past 32 bits) is said on standard error and replaced by
// one past every object file.
int64_t ReadCurIdCach();

}  // namespace qv
