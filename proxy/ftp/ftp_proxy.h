// The FTP proxy: a client's control connection names its server either in
// its USER argument (name@server[:port]) or, after a proxy login of USER
// and PASS, with OPEN or SITE. The user is identified and checked, the
// server connected, and the dialogue relayed one command at a time: each
// command waits for the final reply to the one before. Only final reply
// lines reach the client; PORT commands and 227 replies are rewritten so
// that every data connection runs through the gateway as a data channel.
#pragma once

#include <cstdint>

#include "proxy/services.h"

namespace qv {

class TProxyThread;

// Control connection states.
enum : int32_t {
  kFtpWaitUser = 200,      // greeting sent, USER expected
  kFtpWaitPass = 201,      // proxy login given, PASS expected
  kFtpWaitOpen = 202,      // proxy password given, OPEN or SITE expected
  kFtpRelay = 203,         // relaying
  kFtpWaitGreeting = 204,  // first form: waiting for the server's 220
  kFtpWaitPassive = 205,   // PASV sent, waiting for its reply
};

// How long a server may take to greet.
inline constexpr int64_t kFtpGreetingWaitMs = 20'000;

// Queues the gateway's own greeting.
bool FtpGreeting(TProxyThread& c);
// One step on the client's input / the server's input.
void FtpClientStep(TProxyThread& c);
void FtpServerStep(TProxyThread& c);
// Once per turn: a server that does not greet in time is given up.
void FtpControlTurn(TProxyThread& c);

extern const ServiceRow kFtpService;

}  // namespace qv
