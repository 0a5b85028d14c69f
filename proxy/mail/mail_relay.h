// What the SMTP and POP3 relays share on a connection: taking lines off the
// client input, refusing, and reaching the mail server of the address the
// client gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class TProxyThread;

namespace mail {

// Removes n bytes from the front of the client input.
void ConsumeClientIn(TProxyThread& c, size_t n);

// Queues a text the relay made for the server (it fits: the queue is empty
// while the relay speaks for the client).
void QueueTextToServer(TProxyThread& c, std::string_view text);

// Refuses with string `id`: the client's input is dropped, the text follows
// whatever is still queued for the client, the server side ends (the client
// side follows once the text is out), and the state becomes `doneState`,
// in which both inputs are dropped.
void RefuseMail(TProxyThread& c, int id, int doneState);

// How long the relay waits for the server's greeting (and, for SMTP, its
// answer to HELO) before it tells the client the server failed.
inline constexpr int64_t kServerAnswerMs = 60'000;

// The wait for the server began when the connection was made: true once it
// has lasted longer than kServerAnswerMs.
bool ServerAnswerOverdue(const TProxyThread& c);

// Takes the next whole line of the client's input into `line`; false while
// there is none. A line that cannot fit the buffer is refused with `tooLong`.
bool TakeClientLine(TProxyThread& c, int tooLong, int doneState, std::string& line);

// After a refusal, or once the server side has ended, what the client sends
// is dropped: true when it was.
bool DropAfterEnd(TProxyThread& c, int doneState);

// Server input outside the dialogue the relay holds: passed on to the client
// while relaying, else dropped.
void PassServerInput(TProxyThread& c, bool relaying);

// From the address in ProxyLogin: identifies the user, chooses and resolves
// the server, checks access and connects. False after a refusal: string
// `unauthorized` when nobody was found for an outside server, `failed` when
// the server cannot be reached, or the access check's own.
bool ReachMailServer(TProxyThread& c, bool pop3, int unauthorized, int failed, int doneState);

}  // namespace mail
}  // namespace qv
