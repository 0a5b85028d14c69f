// The dial-up line: the six remote-access calls the dialler needs, over
// pppd. Entries are the peer files of the peers folder; dialling one is
// "pppd call ENTRY updetach", which returns once the link is up or has
// failed; the link's daemon is then known by its pid file, and hanging up
// ends it. Result codes are those the dialler tests: 0, 633 (the line is
// already in use) and the texts of the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::ras {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kCannotFindEntry = 623;
inline constexpr uint32_t kRemoteDisconnection = 628;
inline constexpr uint32_t kUserDisconnection = 631;
inline constexpr uint32_t kPortNotAvailable = 633;
inline constexpr uint32_t kLineBusy = 676;
inline constexpr uint32_t kAuthenticationFailure = 691;
inline constexpr uint32_t kPppTerminated = 734;
inline constexpr uint32_t kCannotConnect = 720;
// The state of a live connection.
inline constexpr uint32_t kConnected = 0x2000;
inline constexpr uint32_t kDisconnected = 0x2001;

// A live link: the pid of its daemon; 0 is none.
using RasHandle = pid_t;

struct RasConnection {
  RasHandle handle = 0;
  std::string entry;
};

class RasApi {
 public:
  virtual ~RasApi() = default;
  // The names of the entries that can be dialled.
  virtual uint32_t RasEnumEntries(std::vector<std::string>& names) = 0;
  // Dials and waits until the line is up or has failed; `stop` ends the
  // wait (and the attempt) early. A handle left in `conn` must be hung up.
  virtual uint32_t RasDial(const std::string& entry, const std::string& user, const std::string& password,
                           RasHandle& conn, const std::function<bool()>& stop) = 0;
  virtual uint32_t RasGetConnectStatus(RasHandle conn, uint32_t& state) = 0;
  virtual uint32_t RasHangUp(RasHandle conn) = 0;
  virtual uint32_t RasEnumConnections(std::vector<RasConnection>& list) = 0;
  virtual std::string RasGetErrorString(uint32_t code) = 0;
};

// Where the layer finds pppd and its files; every field comes from the
// environment when set there: QUORVANE_PPPD, QUORVANE_PPP_PEERS,
// QUORVANE_PPP_RUNDIR.
struct PppPaths {
  std::string pppd = "/usr/sbin/pppd";
  std::string peers = "/etc/ppp/peers";
  std::string runDir = "/run";
  static PppPaths FromEnvironment();
};

// The layer over pppd, or nullptr when pppd is not there (as a missing
// remote-access library would be reported).
std::unique_ptr<RasApi> LoadRasApi();
std::unique_ptr<RasApi> LoadRasApi(const PppPaths& paths);

}  // namespace qv::ras
