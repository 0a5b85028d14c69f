// Who a connection's user is and where it goes: every service identifies,
// resolves, checks access and connects, in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/records.h"
#include "core/settings.h"

namespace qv {

class TProxyThread;

// ConnectTarget results; they are also the numbers of the HTTP reply pages.
enum : int {
  kConnectOk = 0,
  kConnectUnreachable = 2,
  kConnectNeedsDialUp = 8,
  kConnectNoDescriptor = 10,  // no socket could be had: the gateway is short, not the server
};

// The dial-up line as the dialler reports it. While no dialler runs nobody
// can dial, so a connection that needs the line is refused at once.
inline std::atomic<bool> DialerRunning{false};
inline std::atomic<bool> DialUpLineUp{false};
// Longest wait of a connection for one dial attempt.
inline constexpr int kDialUpWaitMs = 120'000;

// Finds the connection's user from ProxyLogin and ProxyPassword (read as
// they came, then, when they are UTF-8, as Windows-1251), or from its
// address, and files the connection under that user's session, or under its
// client when there is none.
void IdentifyUser(TProxyThread& c);

// The user IdentifyUser would take, without filing anything; nullptr for
// none. Takes hMutexUsers; the pointer is good while the caller holds it.
t_user* FindUser(const TProxyThread& c);

// Whether a login and password identify a user by name, as HTTP, FTP and
// SOCKS5 logins do: the login in any letter case (the Windows-1251 table),
// the password exactly unless the user has none; sent as UTF-8, both are
// also read as Windows-1251. Never a user known by its address. The caller
// holds hMutexUsers.
bool CredentialsIdentify(const t_user& u, std::string_view login, std::string_view password);

// Fills ServerIp (kNoAddress when the host cannot be resolved), ServerPort
// and LocalDest from a host text "name[:port]". The look-up runs off the
// thread and gives up when the connection is asked to stop.
void ResolveTarget(TProxyThread& c, std::string_view hostText);

// Opens ServerSocket to ServerIp:ServerPort: kConnectOk, kConnectUnreachable,
// kConnectNoDescriptor, or kConnectNeedsDialUp when only a dial-up line
// could help and this connection may not have one made.
int ConnectTarget(TProxyThread& c);

// True when the client reached the gateway on an intranet interface: the
// interface list is empty, or one of its items is that local address.
bool IsInInterface(const TProxyThread& c, uint32_t localIp);
// The same for any service that knows the local address a client reached.
bool IsIntranetAddress(const SysSettings& settings, uint32_t localIp);

// Whether a schedule allows the current local hour (day 0 = Monday).
bool ScheduleAllowsNow(const t_schedule& schedule);

}  // namespace qv
