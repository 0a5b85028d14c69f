#include "main/mailing/stat_mailing.h"

#include "platform/profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/config/config_values.h"
#include "core/settings.h"
#include "core/strings.h"
#include "main/housekeeping.h"
#include "platform/text.h"
#include "unit/core/logs_support.h"
#include "unit/free_port.h"

namespace qv {
namespace {

using testing::At;
using testing::Cp;

// A scripted SMTP server on a loopback port: it takes every letter except
// those to or from `refused`, or, when silent, accepts connections and says
// nothing.
class ScriptedSmtp {
 public:
  explicit ScriptedSmtp(bool silent = false, std::set<std::string> refused = {}) : silent_(silent), refused_(std::move(refused)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSmtp() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  int Connections() const { return connections_; }

 private:
  bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Say(int c, const std::string& line) { (void)!send(c, (line + "\r\n").data(), line.size() + 2, MSG_NOSIGNAL); }
  void Serve() {
    while (WaitReadable(fd_)) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(c);
        return;
      }
      Dialogue(c);
      close(c);
    }
  }
  void Dialogue(int c) {
    Say(c, "220 scripted");
    std::string buf, data;
    bool inData = false;
    char chunk[4096];
    while (WaitReadable(c)) {
      const ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t eol;
      while ((eol = buf.find("\r\n")) != std::string::npos) {
        const std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        if (inData) {
          if (line == ".") {
            inData = false;
            std::lock_guard<std::mutex> lk(mu_);
            messages_.push_back(data);
            data.clear();
            Say(c, "250 taken");
          } else {
            data += line + "\r\n";
          }
          continue;
        }
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO" || verb == "HELO") Say(c, "250 scripted");
        else if (verb == "MAIL") Say(c, refused_.count(line.substr(10)) ? "550 not you" : "250 ok");
        else if (verb == "RCPT") Say(c, refused_.count(line.substr(8)) ? "550 no such user" : "250 ok");
        else if (verb == "DATA") { Say(c, "354 go on"); inData = true; }
        else if (verb == "RSET" || verb == "NOOP") Say(c, "250 ok");
        else if (verb == "QUIT") { Say(c, "221 bye"); return; }
        else Say(c, "502 what");
      }
    }
  }

  bool silent_;
  std::set<std::string> refused_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> messages_;
};

std::string Status(int text, const std::string& tail = {}) { return "SMTP: " + LoadStr(text) + tail; }

class StatMailingTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    Server("127.0.0.1", 25);
  }
  void TearDown() override {
    mailing_.reset();
    SetSettings(std::make_shared<SysSettings>());
    LogDirTest::TearDown();
  }
  void Server(const std::string& host, int port) {
    auto s = std::make_shared<SysSettings>();
    s->SpamServer = host;
    s->SpamPort = port;
    s->EMailAdmin = "admin@lan";
    s->NameAdmin = Cp("Администратор");
    s->SpamTime = "10:00";
    SetSettings(s);
  }
  // One tick, then the worker's answer to what it started (or the wait).
  void Tick() {
    mailing_->Tick();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mailing_->GetState() == StatMailing::kBusy && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      mailing_->DrainEvents();
    }
  }
  std::unique_ptr<StatMailing> mailing_ = std::make_unique<StatMailing>();
};

TEST_F(StatMailingTest, ThreeLettersGoOnePerTickOnOneConnectionThenDisconnectAndTheCount) {
  ScriptedSmtp server;
  Server("127.0.0.1", server.Port());
  for (const char* to : {"a@lan", "b@lan", "c@lan"}) mailing_->QueueMail(to, Cp("Привет, ёжик!\r\n.точка"));
  for (int i = 1; i <= 3; ++i) {
    Tick();
    EXPECT_EQ(mailing_->Status(), Status(759));
    EXPECT_EQ(server.Messages().size(), static_cast<size_t>(i));
  }
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(760));
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(761, "0."));
  EXPECT_EQ(server.Connections(), 1);

  const std::string m = server.Messages()[0];
  EXPECT_NE(m.find("Content-Type: text/plain; charset=koi8-r\r\n"), std::string::npos);
  EXPECT_NE(m.find("Subject: =?koi8-r?B?"), std::string::npos);
  EXPECT_NE(m.find("From: =?koi8-r?B?"), std::string::npos);
  EXPECT_NE(m.find("\r\nMessage-ID: <"), std::string::npos);
  EXPECT_EQ(m.rfind("Date: ", 0), 0u);
  const std::string body = Base64Decode(m.substr(m.find("\r\n\r\n") + 4));
  EXPECT_EQ(body, text::Cp1251ToKoi8r(Cp("Привет, ежик!\r\n.точка")));
  EXPECT_NE(body.find('\xC5'), std::string::npos);  // ё as е
}

TEST_F(StatMailingTest, ASilentServerTimesOutOnThe31stBusyTickAndTheQueueIsDropped) {
  ScriptedSmtp server(/*silent=*/true);
  Server("127.0.0.1", server.Port());
  mailing_->QueueMail("a@lan", "one");
  mailing_->QueueMail("b@lan", "two");
  mailing_->Tick();  // sends the first; the greeting never comes
  for (int i = 1; i <= StatMailing::kBusyTicks; ++i) {
    mailing_->Tick();
    ASSERT_EQ(mailing_->GetState(), StatMailing::kBusy) << i;
  }
  mailing_->Tick();
  EXPECT_EQ(mailing_->Status(), Status(762));
  EXPECT_EQ(mailing_->GetState(), StatMailing::kError);
  mailing_->Tick();
  EXPECT_EQ(mailing_->Queued(), 0u);
  EXPECT_EQ(mailing_->ErrorCount(), 1u);
  // The given-up exchange says nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  mailing_->DrainEvents();
  EXPECT_EQ(mailing_->Status(), Status(762));
}

TEST_F(StatMailingTest, ARefusedOrMalformedRecipientFailsOnlyItsOwnLetter) {
  ScriptedSmtp server(false, {"<nobody@lan>"});
  Server("127.0.0.1", server.Port());
  mailing_->QueueMail("nobody@lan", "lost");
  mailing_->QueueMail("x@lan>\r\nRCPT TO:<y@lan", "injected");
  mailing_->QueueMail(Cp("иван@lan"), "never raw");
  mailing_->QueueMail("a@lan", "kept");
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(758, "nobody@lan!"));
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(758, "x@lan>__RCPT TO:<y@lan!"));
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(758, Cp("иван@lan!")));
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(759));
  EXPECT_EQ(mailing_->ErrorCount(), 3u);
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(Base64Decode(server.Messages()[0].substr(server.Messages()[0].find("\r\n\r\n") + 4)), "kept");
}

TEST_F(StatMailingTest, ASenderAddressThatCannotGoOutRawSendsNothing) {
  ScriptedSmtp server;
  const std::string addresses[] = {"admin@lan>\r\nRCPT TO:<evil@lan", "<admin@lan>", Cp("админ@lan"), "admin @lan"};
  uint32_t errors = 0;
  for (const std::string& address : addresses) {
    Server("127.0.0.1", server.Port());
    auto s = std::make_shared<SysSettings>(*Settings());
    s->EMailAdmin = address;
    SetSettings(s);
    mailing_->QueueMail("a@lan", "one");
    mailing_->QueueMail("b@lan", "two");
    Tick();
    EXPECT_EQ(mailing_->Status(), Status(757)) << address;
    Tick();  // the queue dropped, counted once
    EXPECT_EQ(mailing_->Queued(), 0u);
    EXPECT_EQ(mailing_->ErrorCount(), ++errors);
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(StatMailingTest, TheSendersNameGoesOutEncodedWhateverItHolds) {
  ScriptedSmtp server;
  Server("127.0.0.1", server.Port());
  const std::string names[] = {"<Admin>", Cp("Иван <Петров>"), "Admin\r\nBcc: evil@lan"};
  for (const std::string& name : names) {
    auto s = std::make_shared<SysSettings>(*Settings());
    s->NameAdmin = name;
    SetSettings(s);
    mailing_->QueueMail("a@lan", "one");
    Tick();
    EXPECT_EQ(mailing_->Status(), Status(759)) << name;
  }
  ASSERT_EQ(server.Messages().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string m = server.Messages()[i];
    const std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("Bcc:"), std::string::npos);
    // One encoded word, then the bare address.
    const std::string start = "\r\nFrom: =?koi8-r?B?";
    const size_t from = head.find(start) + start.size();
    const size_t end = head.find("?= <admin@lan>\r\n", from);
    ASSERT_NE(end, std::string::npos) << head;
    EXPECT_EQ(Base64Decode(head.substr(from, end - from)), text::Cp1251ToKoi8r(names[i]));
  }
}

TEST_F(StatMailingTest, AnExchangeThatFailedDropsTheQueueAtOnceNotAfterTheBusyTimeOut) {
  ScriptedSmtp server(false, {"<admin@lan>"});
  struct Case {
    const char* what;
    int port;
    int status;
  } cases[] = {
      {"connection refused", testing::FreePort(), 754},  // nothing listens there
      {"sender refused", server.Port(), 757},
  };
  uint32_t errors = 0;
  for (const Case& c : cases) {
    Server("127.0.0.1", c.port);
    mailing_->QueueMail("a@lan", "one");
    mailing_->QueueMail("b@lan", "two");
    const auto t0 = std::chrono::steady_clock::now();
    Tick();  // waits while the state is busy
    EXPECT_EQ(mailing_->GetState(), StatMailing::kError) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.what;
    EXPECT_EQ(mailing_->Status(), Status(c.status)) << c.what;
    Tick();
    EXPECT_EQ(mailing_->Queued(), 0u) << c.what;
    EXPECT_EQ(mailing_->ErrorCount(), ++errors) << c.what;
    Tick();
    EXPECT_EQ(mailing_->Status(), Status(761, std::to_string(errors) + ".")) << c.what;
  }
}

TEST_F(StatMailingTest, WithoutAServerNothingIsSentAndTheStatusSaysSo) {
  Server("", 25);
  mailing_->QueueMail("a@lan", "one");
  mailing_->QueueMail("b@lan", "two");
  Tick();
  EXPECT_EQ(mailing_->Status(), Status(755));
  Tick();
  EXPECT_EQ(mailing_->Queued(), 0u);
  EXPECT_EQ(mailing_->ErrorCount(), 1u);
}

class MailScheduleTest : public StatMailingTest {
 protected:
  void SetUp() override {
    StatMailingTest::SetUp();
    ASSERT_EQ(mkdir(PathOf("Forms").c_str(), 0755), 0);
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60);
    auto add = [](const char* login, const char* mail, uint8_t daily, uint8_t monthly, uint8_t deleted) {
      auto u = std::make_unique<t_user>();
      u->Login = login;
      u->PostEmail = mail;
      u->PostDaily = daily;
      u->PostMonthly = monthly;
      u->Deleted = deleted;
      Records().UsersList.push_back(std::move(u));
    };
    add("daily", "daily@lan", 1, 1, 0);  // both flags: one letter
    add("monthly", "monthly@lan", 0, 1, 0);
    add("gone", "gone@lan", 1, 0, 1);
    add("nomail", "", 1, 0, 0);
  }
  // A program of its own, its predecessor's letters gone: nothing left.
  void FreshProgram() {
    mailing_.reset();
    WritePrivateProfileString("Left", std::nullopt, std::nullopt, "Mailing.ini");
    mailing_ = std::make_unique<StatMailing>();
  }
  size_t QueuedAt(int64_t utc) {
    clock_.SetUtc(utc);
    mailing_->CheckMailSchedule();
    return mailing_->Queued();
  }
};

TEST_F(MailScheduleTest, TheDailyMailingComesOnceAtSpamTimeAndTheMonthlyOnTheEveOfTheAccountingDay) {
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 9, 59, 30)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 10, 0, 5)), 1u);  // daily only: tomorrow is not the 1st
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 10, 1)), 1u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 23, 0)), 1u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 31, 10, 0)), 3u);  // the eve of the 1st: daily and monthly
}

TEST_F(MailScheduleTest, AMinuteMissedOnABusyMachineIsCaughtUpButAStartAfterTheTimeIsNot) {
  Put("Forms/default.fem", "%END_DATE (%CUR_DATE %CUR_TIME)");
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 9, 58)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 10, 7)), 1u);  // the check of 10:00 never ran
  // The figures are those of 10:07, and so is the stamp.
  EXPECT_EQ(mailing_->MailQueue()[0].Body, "15.12.2026 (15.12.2026 10:07:00)");
  mailing_ = std::make_unique<StatMailing>();
  EXPECT_EQ(QueuedAt(At(2026, 12, 16, 10, 5)), 0u);  // started after the time: tomorrow
  EXPECT_EQ(QueuedAt(At(2026, 12, 17, 10, 0)), 1u);
}

TEST_F(MailScheduleTest, ATimeChangedToOneAlreadyPastWaitsForTomorrow) {
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 9, 58)), 0u);
  auto s = std::make_shared<SysSettings>(*Settings());
  s->SpamTime = "09:00";
  SetSettings(s);
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 9, 59)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 15, 10, 0)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 16, 8, 59, 59)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 16, 9, 0)), 1u);
}

// The day roll-over clears the counters at the first second of the day, and
// the 00:00 mailing may come before or after it (or late, on a busy machine):
// the letters report the day that ended, and on the accounting day the
// month that ended, either way.
TEST_F(MailScheduleTest, AMidnightLetterCarriesTheFiguresOfTheDayAndMonthItReports) {
  auto s = std::make_shared<SysSettings>(*Settings());
  s->SpamTime = "00:00";
  s->DayOfMontCalc = 16;
  SetSettings(s);
  Put("Forms/default.fem", "%TIME_DAY|%RECEIVED_DAY_BT|%RECEIVED_MONTH_BT|%START_DATE-%END_DATE|%CUR_DATE %CUR_TIME");
  struct Case {
    const char* what;
    bool rollOverFirst;
    int64_t check;
  } cases[] = {
      {"the roll-over first", true, At(2026, 12, 16, 0, 0, 0)},
      {"the mailing first", false, At(2026, 12, 16, 0, 0, 0)},
      {"the mailing late", true, At(2026, 12, 16, 0, 3, 0)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteSysStr("SpamSent", ""));  // each case a program of its own
    FreshProgram();
    Housekeeping hk;
    {
      RecursiveGuard lock(Records().hMutexUsers);
      for (const auto& u : Records().UsersList) {
        u->StatDay = {3'600'000, 1024, 2048, 0, 0};
        u->StatMonth = {7'200'000, 4096, 5120, 0, 0};
      }
    }
    clock_.SetUtc(At(2026, 12, 15, 23, 59, 59));
    hk.CheckDayChange();
    mailing_->CheckMailSchedule();
    clock_.SetUtc(At(2026, 12, 16, 0, 0, 0));
    if (c.rollOverFirst) {
      ASSERT_TRUE(hk.CheckDayChange()) << c.what;
    }
    clock_.SetUtc(c.check);
    mailing_->CheckMailSchedule();
    if (!c.rollOverFirst) {
      ASSERT_TRUE(hk.CheckDayChange()) << c.what;
    }

    ASSERT_EQ(mailing_->Queued(), 2u) << c.what;  // daily and monthly
    for (const auto& letter : mailing_->MailQueue())
      EXPECT_EQ(letter.Body, "1:00:00|2048|5120|16.11.2026-15.12.2026|16.12.2026 00:00:00") << c.what;
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_EQ(Records().UsersList[0]->StatMonth.BytesIn, 0) << c.what;  // the new month began
  }
}

// Only a moment that passes while the program runs mails, and each moment
// mails once: a start in the mailing minute, a clock set back within it, a
// restart within it (also with the clock set back) send nothing more.
TEST_F(MailScheduleTest, AStartInTheMailingMinuteOrAClockSetBackOrARestartSendsADaysLettersOnce) {
  struct Step {
    bool restart;
    int64_t utc;
    size_t queued;  // letters queued since the case began
  };
  const int64_t t0 = At(2026, 12, 15, 10, 0, 0);
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"started at 10:00:03", {{false, t0 + 3, 0}, {false, t0 + 30, 0}, {false, t0 + 61, 0}, {false, t0 + 86400, 1}}},
      {"stepped back within the minute",
       {{false, t0 - 10, 0}, {false, t0 + 22, 1}, {false, t0 + 10, 1}, {false, t0 + 40, 1}, {false, t0 + 86400, 2}}},
      {"stepped back over the moment",
       {{false, t0 - 10, 0}, {false, t0 + 5, 1}, {false, t0 - 30, 1}, {false, t0 + 5, 1}}},
      {"restarted within the minute", {{false, t0 - 10, 0}, {false, t0 + 5, 1}, {true, t0 + 20, 1}, {false, t0 + 40, 1}}},
      {"restarted with the clock set back",
       {{false, t0 - 10, 0}, {false, t0 + 5, 1}, {true, t0 - 30, 1}, {false, t0 + 5, 1}, {false, t0 + 86400, 2}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteSysStr("SpamSent", ""));
    FreshProgram();
    size_t before = 0;
    for (const Step& st : c.steps) {
      if (st.restart) {
        before += mailing_->Queued();
        FreshProgram();  // stopped once its letters went
      }
      EXPECT_EQ(before + QueuedAt(st.utc), st.queued) << c.what << " at +" << st.utc - t0 << " s";
    }
  }
}

// A stop before the letters went: the next start the same day queues them
// again, once; a start the next day names them on standard error instead.
TEST_F(MailScheduleTest, LettersAStopLeftGoAtTheNextStartTheSameDayOnly) {
  const int64_t t0 = At(2026, 12, 15, 10, 0, 0);
  EXPECT_EQ(QueuedAt(t0 - 10), 0u);
  EXPECT_EQ(QueuedAt(t0 + 5), 1u);
  mailing_.reset();
  EXPECT_EQ(GetPrivateProfileSection("Left", "Mailing.ini").size(), 1u);
  mailing_ = std::make_unique<StatMailing>();
  EXPECT_EQ(QueuedAt(t0 + 30), 1u);
  EXPECT_EQ(mailing_->MailQueue()[0].Login, Records().UsersList[0]->Login);
  EXPECT_EQ(QueuedAt(t0 + 90), 1u);  // the mailing itself not again
  mailing_.reset();
  mailing_ = std::make_unique<StatMailing>();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QueuedAt(t0 + 86400 - 60), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not go"), std::string::npos) << err;
  mailing_.reset();
  EXPECT_TRUE(GetPrivateProfileSection("Left", "Mailing.ini").empty());
}

// The record is on disk as soon as the batch starts (the SMTP thread may be
// busy for long); at the next start a line written twice is one letter, and
// a user who takes no letters any more is named, not mailed.
TEST_F(MailScheduleTest, TheRecordIsOnDiskAtTheBatchAndEachLetterGoesOnceToWhoStillTakesLetters) {
  const int64_t t0 = At(2026, 12, 15, 10, 0, 0);
  EXPECT_EQ(QueuedAt(t0 - 10), 0u);
  EXPECT_EQ(QueuedAt(t0 + 5), 1u);
  EXPECT_EQ(GetPrivateProfileSection("Left", "Mailing.ini").size(), 1u);
  mailing_.reset();
  const std::string line = GetPrivateProfileString("Left", "1", "", "Mailing.ini");
  ASSERT_FALSE(line.empty());
  ASSERT_TRUE(WritePrivateProfileString("Left", "2", line, "Mailing.ini"));
  mailing_ = std::make_unique<StatMailing>();
  EXPECT_EQ(QueuedAt(t0 + 30), 1u);
  mailing_.reset();
  conf_user& u = *Records().UsersList[0];
  const bool daily = u.PostDaily, monthly = u.PostMonthly;
  u.PostDaily = u.PostMonthly = false;
  mailing_ = std::make_unique<StatMailing>();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QueuedAt(t0 + 40), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("takes no letters"), std::string::npos) << err;
  u.PostDaily = daily;
  u.PostMonthly = monthly;
}

// The first check comes a second after the start: a moment within that
// second passed while the program ran.
TEST_F(MailScheduleTest, AMomentInTheFirstSecondAfterTheStartMails) {
  clock_.SetUtc(At(2026, 12, 15, 9, 59, 59));
  mailing_->Timer();  // the start: the timer's first event
  clock_.Advance(1'000'000);
  mailing_->Timer();
  EXPECT_EQ(mailing_->Queued(), 1u);
}

// What [System] SpamSent holds at the start: the moment itself still guards
// it; garbage, or a moment more than a day ahead of the clock (a hand edit, a
// clock once set far ahead) never stops the mailing.
TEST_F(MailScheduleTest, AStoredMomentFarAheadOrGarbageNeverStopsTheMailing) {
  const int64_t t0 = At(2026, 12, 15, 10, 0, 0);
  const struct Case {
    std::string sent;
    size_t queued;
  } cases[] = {
      {std::to_string(t0), 0},
      {std::to_string(t0 + 3600), 0},
      {std::to_string(t0 + 365 * 86400), 1},
      {"99999999999999999999", 1},
      {"10:00", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteSysStr("SpamSent", c.sent));
    FreshProgram();
    EXPECT_EQ(QueuedAt(t0 - 10), 0u) << c.sent;
    EXPECT_EQ(QueuedAt(t0 + 5), c.queued) << c.sent;
    EXPECT_EQ(QueuedAt(t0 + 86400), c.queued + 1) << c.sent << ": the next day";
  }
}

TEST_F(MailScheduleTest, AMidnightMailingSendsTheMonthlyLettersOnTheAccountingDayItself) {
  auto s = std::make_shared<SysSettings>(*Settings());
  s->SpamTime = "00:00";
  s->DayOfMontCalc = 5;
  SetSettings(s);
  EXPECT_EQ(QueuedAt(At(2026, 12, 4, 23, 59)), 0u);
  EXPECT_EQ(QueuedAt(At(2026, 12, 5, 0, 0)), 2u);
}

}  // namespace
}  // namespace qv
