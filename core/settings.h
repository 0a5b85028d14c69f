// The global settings of section [System]. The live settings are one
// immutable snapshot: readers take it without a lock and keep it as long as
// they use it; the main thread replaces it as a whole (start-up, Apply).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

inline constexpr uint32_t kInvalidIp = 0xFFFFFFFFu;  // INADDR_NONE
// The password scramble constant unless the file names another.
inline constexpr int kDefaultScrambleConstant = 0x5A;

struct SysSettings {
  std::string UsersAddrs;  // client ranges, "first-last; " items; empty = every address
  uint8_t EnableHTTP = 1;
  std::string HttpPort = "8080";
  uint8_t EnableParentProxy = 0;
  uint32_t CascadeIP = kInvalidIp;  // network order
  int32_t CascadePort = 0;
  uint8_t EnableParentProxyAut = 0;
  std::string ParentProxyUser;
  std::string ParentProxyPassword;  // plain
  uint8_t EnableFtpHttp = 1;
  uint8_t EnableFtp = 0;
  int32_t FtpPort = 21;
  uint8_t EnablePost = 0;
  int32_t SmtpPort = 25;
  int32_t Pop3Port = 110;
  std::string PostLimiter = "#";
  uint8_t EnableSocks5 = 0;
  int32_t Socks5Port = 1080;
  uint8_t EnableDns = 0;
  std::string DnsServer;
  uint8_t EnableCachDns = 0;
  uint8_t EnableHostsDns = 0;
  std::string HostsFileName;
  std::string DomainSuffix;
  uint8_t EnableCach = 0;
  int32_t CachTimeStored = 24;
  double CachSizeMax = 10.0;
  double CachLengthMax = 0.1;
  uint8_t CachLocalHosts = 0;
  uint8_t CachCookie = 0;
  uint8_t CachGetWithPar = 0;
  uint8_t CachFtpDir = 0;
  uint8_t CachOffline = 0;
  std::string SpamServer;
  int32_t SpamPort = 25;
  std::string EMailAdmin;
  std::string NameAdmin;
  std::string SpamTime = "00:00";
  uint8_t EnableDialUp = 0;
  std::string DialUpConnection;
  std::string DialUpUser;
  std::string DialUpPassword;  // plain
  uint8_t DialUpCheckNecessity = 0;
  int32_t DialUpWaitRepet = 30;
  int32_t DialUpIdleTime = 60;
  int32_t CorrectTraffic = 0;
  int32_t DayOfMontCalc = 1;  // as stored; use AccountingDay()
  int32_t StoreLogs = 0;      // as stored; use KeepLogDays()
  std::string Background = "backgrnd.bmp";
  std::string PasswordAdmin;  // plain
  int32_t KbPerMb = 1024;     // as stored; use KbPerMbValue()
  // As stored; the scramble uses it only when usable (config_values.h).
  int32_t ScrambleConstant = kDefaultScrambleConstant;

  // Read by the main window's start-up beside LoadSettings; Apply refills them.
  std::vector<std::string> InInterfaceList;
  std::vector<std::string> LocalHostsList;

  // The range rules every user of these values applies.
  int32_t AccountingDay() const { return DayOfMontCalc < 1 || DayOfMontCalc > 20 ? 1 : DayOfMontCalc; }
  int32_t KeepLogDays() const { return StoreLogs < 0 ? 0 : StoreLogs; }
  int64_t KbPerMbValue() const { return KbPerMb < 1 ? 1024 : KbPerMb; }
  // Bytes in one MB of every limit, price and size.
  int64_t BytesPerMb() const { return 1024 * KbPerMbValue(); }
};

// The live snapshot; never null (defaults until LoadSettings runs).
std::shared_ptr<const SysSettings> Settings();
// Replaces the live snapshot as a whole. Main thread.
void SetSettings(std::shared_ptr<const SysSettings> settings);

// The numbering counters of cache objects and tickets: written back to the
// file by their owners. CurIdCach is the first cache id not yet reserved,
// as the file holds it; ids below it may still be handed out (TakeCachId).
std::atomic<int64_t>& CurIdCach();
std::atomic<int64_t>& CurIdTicket();

}  // namespace qv
