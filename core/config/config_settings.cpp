/*
 * Reads every [System] setting into a SysSettings value, installs such a snapshot as the live one,
 * and writes batches of profile values. ReadSettings only reads, and a missing key takes the value
 * a default-constructed SysSettings holds. LoadSettings runs it on the main file and hands the
 * result to SetSettings. WriteProfileBatch checks every value before it opens a ProfileBatch, so a
 * refused value leaves the file as it was. It then sends all writes through that batch, so they
 * land in one commit.
 */
#include "core/config/config_settings.h"

#include "platform/profile.h"
#include "platform/process.h"
#include "platform/profile_image.h"
#include "platform/text.h"

namespace qv {

SysSettings ReadSettings(std::string_view file) {
  SysSettings s;
  // A default-constructed SysSettings gives each key its fallback, so a missing key yields the
  // value a fresh snapshot holds.
  const SysSettings d;  // the defaults
  auto str = [&](const char* key, std::string& out, const std::string& def) { out = ReadSysStr(key, def, file); };
  // Any non-zero integer becomes 1, so these flags only ever hold 0 or 1.
  auto flag = [&](const char* key, uint8_t& out, uint8_t def) { out = ReadSysInt(key, def, file) != 0; };
  auto num = [&](const char* key, int32_t& out, int32_t def) { out = ReadSysInt(key, def, file); };
  auto real = [&](const char* key, double& out, double def) { out = ReadSysFloat(key, def, file); };
  // Passwords have no field default: a missing key is read as "" before it is unscrambled.
  auto password = [&](const char* key, std::string& out) { out = UnscramblePassword(ReadSysStr(key, "", file)); };

  // The order the keys have always been read in.
  str("UsersAddrs", s.UsersAddrs, d.UsersAddrs);
  flag("EnableHTTP", s.EnableHTTP, d.EnableHTTP);
  str("HttpPort", s.HttpPort, d.HttpPort);
  flag("EnableParentProxy", s.EnableParentProxy, d.EnableParentProxy);
  // The cascade address takes no default from the snapshot; a missing key is read with "".
  s.CascadeIP = ReadSysIp("CascadeIP", "", file);
  num("CascadePort", s.CascadePort, d.CascadePort);
  flag("EnableParentProxyAut", s.EnableParentProxyAut, d.EnableParentProxyAut);
  str("ParentProxyUser", s.ParentProxyUser, d.ParentProxyUser);
  password("ParentProxyPassword", s.ParentProxyPassword);
  flag("EnableFtpHttp", s.EnableFtpHttp, d.EnableFtpHttp);
  flag("EnableFtp", s.EnableFtp, d.EnableFtp);
  num("FtpPort", s.FtpPort, d.FtpPort);
  flag("EnablePost", s.EnablePost, d.EnablePost);
  num("SmtpPort", s.SmtpPort, d.SmtpPort);
  num("Pop3Port", s.Pop3Port, d.Pop3Port);
  str("PostLimiter", s.PostLimiter, d.PostLimiter);
  flag("EnableSocks5", s.EnableSocks5, d.EnableSocks5);
  num("Socks5Port", s.Socks5Port, d.Socks5Port);
  flag("EnableDns", s.EnableDns, d.EnableDns);
  str("DnsServer", s.DnsServer, d.DnsServer);
  flag("EnableCachDns", s.EnableCachDns, d.EnableCachDns);
  flag("EnableHostsDns", s.EnableHostsDns, d.EnableHostsDns);
  str("HostsFileName", s.HostsFileName, d.HostsFileName);
  str("DomainSuffix", s.DomainSuffix, d.DomainSuffix);
  flag("EnableCach", s.EnableCach, d.EnableCach);
  num("CachTimeStored", s.CachTimeStored, d.CachTimeStored);
  real("CachSizeMax", s.CachSizeMax, d.CachSizeMax);
  real("CachLengthMax", s.CachLengthMax, d.CachLengthMax);
  flag("CachLocalHosts", s.CachLocalHosts, d.CachLocalHosts);
  flag("CachCookie", s.CachCookie, d.CachCookie);
  flag("CachGetWithPar", s.CachGetWithPar, d.CachGetWithPar);
  flag("CachFtpDir", s.CachFtpDir, d.CachFtpDir);
  flag("CachOffline", s.CachOffline, d.CachOffline);
  str("SpamServer", s.SpamServer, d.SpamServer);
  num("SpamPort", s.SpamPort, d.SpamPort);
  str("EMailAdmin", s.EMailAdmin, d.EMailAdmin);
  str("NameAdmin", s.NameAdmin, d.NameAdmin);
  str("SpamTime", s.SpamTime, d.SpamTime);
  flag("EnableDialUp", s.EnableDialUp, d.EnableDialUp);
  str("DialUpConnection", s.DialUpConnection, d.DialUpConnection);
  str("DialUpUser", s.DialUpUser, d.DialUpUser);
  password("DialUpPassword", s.DialUpPassword);
  flag("DialUpCheckNecessity", s.DialUpCheckNecessity, d.DialUpCheckNecessity);
  num("DialUpWaitRepet", s.DialUpWaitRepet, d.DialUpWaitRepet);
  num("DialUpIdleTime", s.DialUpIdleTime, d.DialUpIdleTime);
  num("CorrectTraffic", s.CorrectTraffic, d.CorrectTraffic);
  num("DayOfMontCalc", s.DayOfMontCalc, d.DayOfMontCalc);
  num("StoreLogs", s.StoreLogs, d.StoreLogs);
  str("Background", s.Background, d.Background);
  password("PasswordAdmin", s.PasswordAdmin);
  num("KbPerMb", s.KbPerMb, d.KbPerMb);
  num("ScrambleConstant", s.ScrambleConstant, d.ScrambleConstant);

  // The two lists are read after all single keys.
  s.InInterfaceList = ReadSysList("InInterface", file);
  s.LocalHostsList = ReadSysList("LocalHosts", file);
  return s;
}

std::shared_ptr<const SysSettings> LoadSettings() {
  // The snapshot is const once built; SetSettings gets this same pointer, and the caller gets it
  // back too.
  auto s = std::make_shared<const SysSettings>(ReadSettings(kIniFile));
  SetSettings(s);
  return s;
}

bool WriteProfileBatch(const std::vector<ProfileWrite>& writes, std::string_view file, bool* kept) {
  // *kept is cleared first, so the refusal and empty-input returns leave it false.
  if (kept) *kept = false;
  if (writes.empty()) return true;
  for (const ProfileWrite& w : writes) {
    const std::string_view key = w.key, value = w.value;
    // An erase is checked with no value. The first refusal returns before any batch exists, so
    // nothing is written.
    if (const char* why = profile::RefusalReason(w.section, &key, w.erase ? nullptr : &value)) {
      // Section and key are turned from CP1251 into UTF-8 for the error line.
      WriteErrorLine(ProfilePath(file) + ": [" + text::Cp1251ToUtf8(w.section) + "] " +
                           text::Cp1251ToUtf8(w.key) + " not written: " + why);
      return false;
    }
  }
  // Keeping values for a later write is asked for only when the caller can learn of it through
  // `kept`.
  ProfileBatch batch(file, kept != nullptr);
  bool ok = true;
  for (const ProfileWrite& w : writes)
    ok = WritePrivateProfileString(w.section, w.key, w.erase ? std::nullopt : std::optional<std::string_view>(w.value),
                                   file) && ok;
  // Commit runs whatever the writes returned, and its result joins theirs.
  ok = batch.Commit() && ok;
  // Taken from the batch only after Commit has run.
  if (kept) *kept = batch.Kept();
  return ok;
}

}  // namespace qv
