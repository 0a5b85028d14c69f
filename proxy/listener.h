// The single listener: it owns every listening socket of the services and of
// the port-mapping rules, and reopens the sockets of services whose settings
// changed. The services' clients are accepted by the threads that run
// connections (proxy/conn_threads); the port mappings' sockets it waits on
// itself, on a thread of its own, and runs each client's connection on a
// thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "platform/net.h"

namespace qv {

// RestartMask bits: the services whose sockets are closed and reopened.
enum : int32_t {
  kRestartHttp = 4,
  kRestartFtp = 8,
  kRestartSmtp = 16,
  kRestartPop3 = 32,
  kRestartSocks5 = 64,
  kRestartPortMaps = 128,
};

inline constexpr int kMaxHttpPorts = 10;

class TSerSockThread {
 public:
  TSerSockThread();
  ~TSerSockThread();
  TSerSockThread(const TSerSockThread&) = delete;
  TSerSockThread& operator=(const TSerSockThread&) = delete;

  // Starts ListenerProc on a thread of its own.
  void Start();
  // Asks the loop to end; Stopped turns true within about 100 ms.
  void StopListener() { StopRequest.store(true); }
  bool IsStopped() const { return Stopped.load(); }
  // Any thread: ORs change bits in; the loop closes and reopens those sockets.
  void Restart(int32_t mask) { RestartMask.fetch_or(mask); }

  int32_t Step = 0;
  std::atomic<bool> StopRequest{false};
  std::atomic<bool> Stopped{false};
  std::atomic<int32_t> RestartMask{0};

 private:
  void ListenerProc();
  void ListenLoop();
  void OpenMissing();
  bool OpenService(net::Socket& slot, const char* name, int port, uint8_t type);
  void OpenPortMapSocket(tagPortMapCnf& rule);
  void InnerTurn();
  void CloseListeners();
  // `full`: every slot was taken when the client was picked.
  void CreateConnection(uint8_t type, int socket, std::shared_ptr<tagPortMapCnf> rule, bool full);
  void PostListenerLine(const std::string& text);

  // Closes the HTTP sockets of ports the settings no longer list (every one
  // when stopping or HTTP is off); the others keep theirs, and their queues.
  void CloseUnlistedHttp(bool all);

  int HttpCount = 0;
  std::array<net::Socket, kMaxHttpPorts> HttpSockets;
  std::array<int, kMaxHttpPorts> HttpPorts{};  // the port of each open socket
  net::Socket FtpSocket, SmtpSocket, Pop3Socket, Socks5Socket;
  // Port-mapping sockets; each rule holds its own number in ListenSocket.
  std::vector<int> MapSockets;
};

// The port of HTTP list item i of "HttpPort"; 0 ends the list.
int HttpPortItem(const std::string& list, int i);
// The ports of "HttpPort" as the listener opens them: up to the first item
// that is not one, at most kMaxHttpPorts.
std::vector<int> HttpPortList(const std::string& list);

}  // namespace qv
