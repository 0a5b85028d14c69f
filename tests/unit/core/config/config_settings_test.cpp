/*
 * Checks how ReadSettings fills SysSettings from the [System] section. It covers the defaults when
 * keys are missing, the reading of every key, and the range rules for damaged values. It also
 * checks that LoadSettings installs the result as the current shared snapshot. The last test
 * covers WriteProfileBatch, which writes several keys in one replacement of the file or, if any
 * value is refused, writes none of them.
 */
#include "core/config/config_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/core/config/config_support.h"

namespace qv {
namespace {

using Items = std::vector<std::string>;

// Adds nothing to ConfigDirTest. Each test gets its own folder, and the ini file is found there.
class ConfigSettings : public qv::testing::ConfigDirTest {};

TEST_F(ConfigSettings, MissingFileAndEmptySectionGiveTheDefaults) {
  // A missing section and an empty one must read the same defaults.
  for (const char* file : {"", "[System]\r\n"}) {
    SCOPED_TRACE(file);
    PutIni(file);
    SysSettings s = ReadSettings();
    EXPECT_EQ(s.UsersAddrs, "");
    EXPECT_EQ(s.EnableHTTP, 1);
    EXPECT_EQ(s.HttpPort, "8080");
    EXPECT_EQ(s.EnableFtpHttp, 1);
    // Every optional service is off by default. HTTP and FTP over HTTP are the exceptions, as
    // checked above.
    for (uint8_t off : {s.EnableParentProxy, s.EnableParentProxyAut, s.EnableFtp, s.EnablePost, s.EnableSocks5,
                        s.EnableDns, s.EnableCachDns, s.EnableHostsDns, s.EnableCach, s.EnableDialUp})
      EXPECT_EQ(off, 0);
    // With no cascade address set, the IP is kInvalidIp rather than 0.
    EXPECT_EQ(s.CascadeIP, kInvalidIp);
    EXPECT_EQ(s.FtpPort, 21);
    EXPECT_EQ(s.SmtpPort, 25);
    EXPECT_EQ(s.Pop3Port, 110);
    EXPECT_EQ(s.PostLimiter, "#");
    EXPECT_EQ(s.Socks5Port, 1080);
    EXPECT_EQ(s.CachTimeStored, 24);
    EXPECT_EQ(s.CachSizeMax, 10.0);
    EXPECT_EQ(s.CachLengthMax, 0.1);
    EXPECT_EQ(s.SpamPort, 25);
    EXPECT_EQ(s.SpamTime, "00:00");
    EXPECT_EQ(s.DialUpWaitRepet, 30);
    EXPECT_EQ(s.DialUpIdleTime, 60);
    EXPECT_EQ(s.DayOfMontCalc, 1);
    EXPECT_EQ(s.Background, "backgrnd.bmp");
    EXPECT_EQ(s.KbPerMb, 1024);
    EXPECT_EQ(s.PasswordAdmin, "");
    EXPECT_TRUE(s.InInterfaceList.empty());
    EXPECT_TRUE(s.LocalHostsList.empty());
  }
}

// Every key set to something other than its default: a misspelt key
// name would leave the default in place.
TEST_F(ConfigSettings, EveryKeyIsReadIntoItsField) {
  // Section and key names are written in other cases ("[SYSTEM]", "usersaddrs") to show that the
  // lookup ignores case. The two passwords are stored scrambled, as the program writes them.
  PutIni(Crlf({"[SYSTEM]", "usersaddrs=10.0.0.1-10.0.0.9; ", "EnableHTTP=0", "HttpPort=3128; 8081",
               "EnableParentProxy=1", "CascadeIP=10.1.2.3", "CascadePort=3129", "EnableParentProxyAut=2",
               "ParentProxyUser=up", "ParentProxyPassword=" + ScramblePassword("pp; x"), "EnableFtpHttp=0",
               "EnableFtp=1", "FtpPort=2121", "EnablePost=1", "SmtpPort=2525", "Pop3Port=1110", "PostLimiter=%",
               "EnableSocks5=1", "Socks5Port=1081", "EnableDns=1", "DnsServer=8.8.8.8; 1.1.1.1", "EnableCachDns=1",
               "EnableHostsDns=1", "HostsFileName=/etc/hosts", "DomainSuffix=lan", "EnableCach=1",
               "CachTimeStored=48", "CachSizeMax=250.5", "CachLengthMax=2", "CachLocalHosts=1", "CachCookie=1",
               "CachGetWithPar=1", "CachFtpDir=1", "CachOffline=1", "SpamServer=mail.lan", "SpamPort=587",
               "EMailAdmin=admin@lan", "NameAdmin=\xC0\xE4\xEC\xE8\xED", "SpamTime=23:15", "EnableDialUp=1",
               "DialUpConnection=isp", "DialUpUser=du", "DialUpPassword=dial plain", "DialUpCheckNecessity=1",
               "DialUpWaitRepet=5", "DialUpIdleTime=600", "CorrectTraffic=7", "DayOfMontCalc=15", "StoreLogs=90",
               "Background=", "PasswordAdmin=" + ScramblePassword("adm"), "KbPerMb=1000",
               "InInterface=10.0.0.1; ; 10.0.0.2;", "LocalHosts=*.lan; intranet"}));
  SysSettings s = ReadSettings();
  // The trailing blank of the value is trimmed.
  EXPECT_EQ(s.UsersAddrs, "10.0.0.1-10.0.0.9;");
  EXPECT_EQ(s.EnableHTTP, 0);
  EXPECT_EQ(s.HttpPort, "3128; 8081");
  EXPECT_EQ(s.EnableParentProxy, 1);
  EXPECT_EQ(s.CascadeIP, 0x0302010Au);
  EXPECT_EQ(s.CascadePort, 3129);
  // Any non-zero value of this flag is read as 1.
  EXPECT_EQ(s.EnableParentProxyAut, 1);
  EXPECT_EQ(s.ParentProxyUser, "up");
  // The stored text is unscrambled on reading. The semicolon and blank inside the password
  // survive.
  EXPECT_EQ(s.ParentProxyPassword, "pp; x");
  EXPECT_EQ(s.EnableFtpHttp, 0);
  EXPECT_EQ(s.EnableFtp, 1);
  EXPECT_EQ(s.FtpPort, 2121);
  EXPECT_EQ(s.EnablePost, 1);
  EXPECT_EQ(s.SmtpPort, 2525);
  EXPECT_EQ(s.Pop3Port, 1110);
  EXPECT_EQ(s.PostLimiter, "%");
  EXPECT_EQ(s.EnableSocks5, 1);
  EXPECT_EQ(s.Socks5Port, 1081);
  EXPECT_EQ(s.EnableDns, 1);
  EXPECT_EQ(s.DnsServer, "8.8.8.8; 1.1.1.1");
  EXPECT_EQ(s.EnableCachDns, 1);
  EXPECT_EQ(s.EnableHostsDns, 1);
  EXPECT_EQ(s.HostsFileName, "/etc/hosts");
  EXPECT_EQ(s.DomainSuffix, "lan");
  EXPECT_EQ(s.EnableCach, 1);
  EXPECT_EQ(s.CachTimeStored, 48);
  EXPECT_EQ(s.CachSizeMax, 250.5);
  EXPECT_EQ(s.CachLengthMax, 2.0);
  EXPECT_EQ(s.CachLocalHosts, 1);
  EXPECT_EQ(s.CachCookie, 1);
  EXPECT_EQ(s.CachGetWithPar, 1);
  EXPECT_EQ(s.CachFtpDir, 1);
  EXPECT_EQ(s.CachOffline, 1);
  EXPECT_EQ(s.SpamServer, "mail.lan");
  EXPECT_EQ(s.SpamPort, 587);
  EXPECT_EQ(s.EMailAdmin, "admin@lan");
  EXPECT_EQ(s.NameAdmin, "\xC0\xE4\xEC\xE8\xED");
  EXPECT_EQ(s.SpamTime, "23:15");
  EXPECT_EQ(s.EnableDialUp, 1);
  EXPECT_EQ(s.DialUpConnection, "isp");
  EXPECT_EQ(s.DialUpUser, "du");
  EXPECT_EQ(s.DialUpPassword, "dial plain");  // written by hand, read as it is
  EXPECT_EQ(s.DialUpCheckNecessity, 1);
  EXPECT_EQ(s.DialUpWaitRepet, 5);
  EXPECT_EQ(s.DialUpIdleTime, 600);
  EXPECT_EQ(s.CorrectTraffic, 7);
  EXPECT_EQ(s.DayOfMontCalc, 15);
  EXPECT_EQ(s.StoreLogs, 90);
  EXPECT_EQ(s.Background, "");  // present but empty is not the default
  EXPECT_EQ(s.PasswordAdmin, "adm");
  EXPECT_EQ(s.KbPerMb, 1000);
  // Empty items between semicolons are dropped from the list.
  EXPECT_EQ(s.InInterfaceList, (Items{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.LocalHostsList, (Items{"*.lan", "intranet"}));
}

TEST_F(ConfigSettings, DamagedValuesAndTheRangeRules) {
  struct Case {
    const char* text;
    double cachSizeMax;
    uint32_t cascade;
    int32_t accountingDay;
    int32_t keepLogDays;
    int64_t kbPerMb;
  } cases[] = {
      {"CachSizeMax=\r\nCascadeIP=0.0.0.0\r\nDayOfMontCalc=0\r\nStoreLogs=-3\r\nKbPerMb=0", 10.0, kInvalidIp, 1, 0,
       1024},
      {"CachSizeMax=abc\r\nCascadeIP=\r\nDayOfMontCalc=21\r\nKbPerMb=-5", 0.0, kInvalidIp, 1, 0, 1024},
      {"CachSizeMax=1.5MB\r\nCascadeIP=bad\r\nDayOfMontCalc=-5\r\nStoreLogs=x", 1.5, kInvalidIp, 1, 0, 1024},
      {"DayOfMontCalc=20\r\nStoreLogs=30\r\nKbPerMb=1", 10.0, kInvalidIp, 20, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PutIni(std::string("[System]\r\n") + c.text + "\r\n");
    SysSettings s = ReadSettings();
    EXPECT_EQ(s.CachSizeMax, c.cachSizeMax);
    EXPECT_EQ(s.CascadeIP, c.cascade);
    EXPECT_EQ(s.AccountingDay(), c.accountingDay);
    EXPECT_EQ(s.KeepLogDays(), c.keepLogDays);
    EXPECT_EQ(s.KbPerMbValue(), c.kbPerMb);
  }
}

// LoadSettings reads the file and installs a new snapshot, which Settings() then returns.
TEST_F(ConfigSettings, LoadInstallsANewSnapshot) {
  PutIni(Crlf({"[System]", "FtpPort=2100"}));
  auto before = Settings();
  auto loaded = LoadSettings();
  EXPECT_EQ(Settings(), loaded);
  EXPECT_EQ(loaded->FtpPort, 2100);
  // The new snapshot is a different object from the one before. Code still holding the old pointer
  // keeps the old values.
  EXPECT_NE(before, loaded);
  // Clears the installed snapshot so the next test starts with none.
  SetSettings(nullptr);
}

TEST_F(ConfigSettings, ABatchReplacesTheFileOnceAndAValueThatWouldBreakItWritesNothing) {
  const std::string original = "; kept\n[System]\nFtpPort = 21 \n";
  PutIni(original);
  // An empty batch leaves the file exactly as it was, LF line ends and the spaces around "="
  // included.
  EXPECT_TRUE(WriteProfileBatch({}));
  EXPECT_EQ(Ini(), original);  // nothing to write: not even the line ends change
  const ino_t before = Inode();

  // The second value contains CR LF, which would add a line of its own. The whole batch is
  // refused, so the valid FtpPort change is not written either.
  EXPECT_FALSE(WriteProfileBatch({{"System", "FtpPort", "2121"}, {"System", "SmtpPort", "25\r\nEnableFtp=1"}}));
  EXPECT_EQ(Ini(), original);
  EXPECT_EQ(Inode(), before);

  // A successful batch rewrites the whole file with CR LF ends. It normalises "FtpPort = 21 " to
  // "FtpPort=2121", adds EnableFtp to [System], and adds a new [Filters] section at the end. The
  // inode changes because the file is replaced, not edited in place.
  EXPECT_TRUE(WriteProfileBatch({{"System", "FtpPort", "2121"}, {"System", "EnableFtp", "1"}, {"Filters", "Global", "x"}}));
  EXPECT_EQ(Ini(), Crlf({"; kept", "[System]", "FtpPort=2121", "EnableFtp=1", "[Filters]", "Global=x"}));
  EXPECT_NE(Inode(), before);
}

}  // namespace
}  // namespace qv
