#include "proxy/request_log.h"

#include <arpa/inet.h>

#include <filesystem>

#include "core/monitor.h"
#include "proxy/connection.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using testing::At;

TEST(LogFormat, RequestKindsAndTheirMonitorFlags) {
  struct Case {
    uint8_t type;
    const char* kind;
    int flag;
  } cases[] = {
      {kConnHttp, "HTTP", kMonitorHttp},     {kConnHttpFtpData, "HTTP_FTP_DATA", kMonitorHttp},
      {kConnFtp, "FTP_COMM", kMonitorFtp},   {kConnFtpData, "FTP_DATA", kMonitorFtp},
      {kConnSmtp, "SMTP", kMonitorSmtp},     {kConnPop3, "POP3", kMonitorPop3},
      {kConnSocks5, "Socks5", kMonitorSocks5}, {kConnPortMapTcp, "Mail", kMonitorPortMap},
      {kConnPortMapUdp, "Mail", kMonitorPortMap}, {9, "?", -1},
  };
  for (const auto& c : cases) {
    int flag = 99;
    EXPECT_EQ(RequestLogKind(c.type, "Mail", &flag), c.kind);
    EXPECT_EQ(flag, c.flag) << c.kind;
  }
}

// A data channel (the one kind built without a socket) of a session.
class RequestLogTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::LogDirTest::SetUp();
    RecursiveGuard lock(Records().hMutexUsers);
    user_ = &AddUser("ivan", "");
    client_ = &AddClient(inet_addr("192.168.1.20"));
    session_ = &AddSession(*client_, *user_);
    conn_ = std::make_unique<TProxyThread>(kConnHttpFtpData, -1);
    conn_->ClientIp = client_->Ip;
    conn_->Session = session_;
    conn_->SetHost("ftp.example.com");
    conn_->SetUrl("ftp://ivan:topsecret@ftp.example.com/pub/file.iso");
  }
  void TearDown() override {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      conn_.reset();
    }
    testing::LogDirTest::TearDown();
  }
  // The connection ran `ms` and ended at local time `end`.
  void Ran(int64_t ms, int64_t end, int64_t recv, int64_t sent) {
    conn_->StartTick.store(1'000'000);
    conn_->EndTick.store(1'000'000 + ms * 1000);
    conn_->EndTime.store(end);
    conn_->RecvBytes.store(recv);
    conn_->SentBytes.store(sent);
  }

  t_user* user_ = nullptr;
  t_client* client_ = nullptr;
  t_session* session_ = nullptr;
  std::unique_ptr<TProxyThread> conn_;
};

TEST_F(RequestLogTest, ALineGoesToTheDayItsRequestStartedAndStartsANewPeriod) {
  Ran(2500, At(2027, 1, 1, 0, 0, 1), 4096, 120);
  LogRequest(*conn_);
  const std::string line =
      "HTTP_FTP_DATA, -, ivan, 192.168.1.20, 12.31.26, 23:59:59, ftp.example.com, 2500, 4096, 120, "
      "ftp://ivan:***@ftp.example.com/pub/file.iso";
  EXPECT_EQ(LogLines("31-12-26-Quorvane.log"), std::vector<std::string>{line});
  EXPECT_EQ(monitor_, std::vector<std::string>{line});
  EXPECT_FALSE(std::filesystem::exists(PathOf("Logging/01-01-27-Quorvane.log")));
  EXPECT_EQ(conn_->StartTick.load(), 0);
  EXPECT_EQ(conn_->EndTick.load(), 0);
  EXPECT_EQ(conn_->RecvBytes.load(), 0);
  EXPECT_EQ(conn_->SentBytes.load(), 0);

  // A second line of the same day follows the first, each closed by CR LF.
  Ran(1000, At(2026, 12, 31, 12, 0, 0), 1, 2);
  MonitorFlags[kMonitorHttp] = false;
  LogRequest(*conn_);
  MonitorFlags[kMonitorHttp] = true;
  const auto lines = LogLines("31-12-26-Quorvane.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line);
  EXPECT_EQ(lines[1],
            "HTTP_FTP_DATA, -, ivan, 192.168.1.20, 12.31.26, 11:59:59, ftp.example.com, 1000, 1, 2, "
            "ftp://ivan:***@ftp.example.com/pub/file.iso");
  EXPECT_EQ(monitor_.size(), 1u) << "the HTTP flag was off";
  EXPECT_EQ(Get("Logging/31-12-26-Quorvane.log").substr(line.size(), 2), "\r\n");
}

TEST_F(RequestLogTest, NoLineWithoutASessionOrToALocalServer) {
  for (bool local : {false, true}) {
    Ran(100, At(2026, 5, 5, 10, 0, 0), 10, 10);
    conn_->LocalDest = local;
    conn_->Session = local ? session_ : nullptr;
    LogRequest(*conn_);
    EXPECT_EQ(conn_->RecvBytes.load(), 10) << "the period goes on";
  }
  EXPECT_FALSE(std::filesystem::exists(PathOf("Logging/05-05-26-Quorvane.log")));
  EXPECT_TRUE(monitor_.empty());
}

}  // namespace
}  // namespace qv
