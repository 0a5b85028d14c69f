// The POP3 relay's row in the service table. The client logs in with
// "USER mailbox<limiter>address"; the relay finds the user and the server
// by the address, connects, and once the server has greeted sends it USER
// with the mailbox alone; the client gets the answer to that and from then
// on talks to the server.
#pragma once

#include "proxy/services.h"

namespace qv {

// States of a POP3 connection.
enum : int {
  kPop3WaitUser = 500,
  kPop3WaitGreeting = 501,  // connected; the client's input waits
  kPop3Relay = 502,
  kPop3Done = 503,  // refused: both inputs are dropped
};

extern const ServiceRow kPop3Service;

}  // namespace qv
