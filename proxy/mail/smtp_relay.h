// The SMTP relay's row in the service table. The relay answers the client's
// HELO or EHLO itself, finds the user and the server by the address of MAIL
// FROM, connects, replays both lines once the server has greeted and
// answered, and from then on relays both directions unchanged.
#pragma once

#include "proxy/services.h"

namespace qv {

// States of an SMTP connection.
enum : int {
  kSmtpWaitHelo = 400,
  kSmtpWaitMailFrom = 401,
  kSmtpWaitGreeting = 402,  // connected; the client's input waits
  kSmtpWaitHeloAnswer = 403,
  kSmtpRelay = 404,
  kSmtpDone = 408,  // refused: both inputs are dropped
};

extern const ServiceRow kSmtpService;

}  // namespace qv
