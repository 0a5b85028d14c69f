// Dialogues of both relays, step by step: what the client and the server
// send, what each of them is sent, and the state after every piece. The
// server is a loopback socket that only listens; its side of the dialogue
// is written into the connection's input as the main loop would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strings.h"
#include "platform/clock.h"
#include "proxy/mail/mail_relay.h"
#include "proxy/mail/pop3_relay.h"
#include "proxy/mail/smtp_relay.h"
#include "proxy/services.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;
using testing::Loopback;

std::string T(int id) { return LoadStr(id); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One piece of a dialogue: who sends it ('C' client, 'S' server, 'E' the
// server closes, 'T' the server's time to answer runs out), what the client
// and the server are sent in turn, and the state afterwards.
struct Piece {
  char from;
  std::string bytes;
  std::string toClient;
  std::string toServer;
  int state;
};
struct Dialogue {
  const char* name;
  std::vector<Piece> pieces;
  bool refused = false;  // ends with the server side closed
};

class MailRelayTest : public ConnectionTest {
 protected:
  void SetUp() override {
    net::Opened l = net::ListenAnyPort(Loopback(), 128);
    ASSERT_TRUE(l);
    server_ = std::move(l.socket);
    const auto port = static_cast<uint16_t>(net::LocalEndpoint(server_)->port);
    ConnectionTest::SetUp();
    t_user& ivan = AddUser("ivan", "");
    ivan.EMails = "ivan@mail.test; ivan@off.invalid; ";
    t_user& petr = AddUser("petr", "");
    petr.EMails = "petr@mail.test; ";
    petr.AddRest.DisableProto[kProtoSmtp] = petr.AddRest.DisableProto[kProtoPop3] = 1;
    RecursiveGuard lock(Records().hMutexUsers);
    Records().PostRelayList = {
        {"off.invalid", "127.0.0.1", port, "127.0.0.1", port, 1},
        {"mail.test", "127.0.0.1", port, "127.0.0.1", port, 0},
    };
  }
  void TearDown() override {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      Records().PostRelayList.clear();
    }
    ConnectionTest::TearDown();
  }

  // A new connection of `type` from a new loopback client.
  void Fresh(uint8_t type) {
    RecursiveGuard lock(Records().hMutexUsers);
    ForgetConnection(*conn_);
    conn_.reset();
    net::Connected cl = net::Connect(Loopback(), net::LocalEndpoint(listener_)->port, {});
    ASSERT_TRUE(cl);
    client_ = std::move(cl.socket);
    conn_ = std::make_unique<TProxyThread>(type, listener_.fd());
    ASSERT_TRUE(conn_->ClientSocket.valid());
  }

  void Run(uint8_t type, const Dialogue& d, const std::string& greeting) {
    SCOPED_TRACE(d.name);
    Fresh(type);
    TProxyThread& c = *conn_;
    ASSERT_TRUE(c.Service->Greeting(c));
    EXPECT_EQ(c.ClientOut, greeting);
    c.ClientOut.clear();
    for (size_t i = 0; i < d.pieces.size(); ++i) {
      const Piece& p = d.pieces[i];
      SCOPED_TRACE("piece " + std::to_string(i));
      if (p.from == 'C') {
        Feed(p.bytes);
        c.Service->ClientInput(c);
      } else if (p.from == 'S') {
        ASSERT_LE(c.ServerInCount + p.bytes.size(), c.ServerIn.size());
        std::copy(p.bytes.begin(), p.bytes.end(), c.ServerIn.begin() + c.ServerInCount);
        c.ServerInCount += static_cast<int32_t>(p.bytes.size());
        c.Service->ServerInput(c);
      } else if (p.from == 'T') {
        c.WaitSince -= (mail::kServerAnswerMs + 1000) * PerfFrequency / 1000;
        c.Service->EachTurn(c);
      } else {
        c.ServerEof = 1;
        c.ServerDone.store(1);
        if (c.ServerInCount > 0) c.Service->ServerInput(c);
        if (c.ServerInCount == 0) c.Service->EndOfAnswer(c);
      }
      // The client's input that waits is moved on in the next turn.
      if (c.ClientInCount > 0) c.Service->ClientInput(c);
      EXPECT_EQ(c.ClientOut, p.toClient);
      EXPECT_EQ(ServerOut(), p.toServer);
      EXPECT_EQ(c.ProtoState, p.state);
      c.ClientOut.clear();
      c.ServerOutCount = 0;
    }
    EXPECT_EQ(c.ServerDone.load() != 0, d.refused);
  }

  net::Socket server_;
};

TEST_F(MailRelayTest, SmtpDialogues) {
  const std::string ehlo = "EHLO client.lan\r\n";
  const std::string from = "MAIL FROM:<ivan@mail.test>\r\n";
  const std::vector<Dialogue> dialogues = {
      {"the relay answers EHLO, connects on MAIL FROM and replays both after 2xx",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', "220-mail.test\r\n", "", "", 402},  // a multi-line greeting counts at its last line
        {'S', "220 ESMTP\r\n", "", ehlo, 403},
        {'S', "250-mail.test\r\n250-SIZE 100\r\n250 8BITMIME\r\n", "", from, 404},
        {'S', "250 OK\r\n", "250 OK\r\n", "", 404},
        {'C', "RCPT TO:<a@b.test>\r\n", "", "RCPT TO:<a@b.test>\r\n", 404}}},
      {"lines sent together with bare LF are taken one at a time, each after the reply to the one before",
       {{'C', "helo x\nmail from:<ivan@mail.test>\nRCPT TO:<a@b>\n", T(451), "", 402},
        {'S', "220 hi\n", "", "helo x\n", 403},
        {'S', "250 hi\n", "", "mail from:<ivan@mail.test>\n", 404},
        {'S', "250 ok\n", "250 ok\n", "RCPT TO:<a@b>\n", 404},
        {'S', "250 ok\n", "250 ok\n", "", 404}}},
      {"every later MAIL FROM is checked as the first; a body is the body's",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', "220 hi\r\n", "", ehlo, 403},
        {'S', "250 hi\r\n", "", from, 404},
        {'C', "DATA\r\n", "", "", 404},  // waits for the answer to MAIL FROM
        {'S', "250 ok\r\n", "250 ok\r\n", "DATA\r\n", 404},
        {'S', "354 go on\r\n", "354 go on\r\n", "", 404},
        {'C', "MAIL FROM:<petr@mail.test>\r\n.\r\n", "", "MAIL FROM:<petr@mail.test>\r\n.\r\n", 404},
        {'S', "250 queued\r\n", "250 queued\r\n", "", 404},
        {'C', "MAIL FROM:<IVAN@mail.test>\r\n", "", "MAIL FROM:<IVAN@mail.test>\r\n", 404},
        {'S', "250 ok\r\n", "250 ok\r\n", "", 404},
        {'C', "RSET\r\nMAIL FROM:<petr@mail.test>\r\n", "", "RSET\r\n", 404},
        {'S', "250 reset\r\n", "250 reset\r\n" + T(452), "", kSmtpDone}},
       true},
      {"a command in pieces waits for its line end",
       {{'C', "EH", "", "", 400}, {'C', "LO x\r", "", "", 400}, {'C', "\n", T(451), "", 401}}},
      {"RCPT TO before anything", {{'C', "RCPT TO:<a@b>\r\n", T(447), "", kSmtpDone}}, true},
      {"RCPT TO before MAIL FROM", {{'C', ehlo, T(451), "", 401}, {'C', "RCPT TO:<a@b>\r\n", T(447), "", kSmtpDone}},
       true},
      {"a second EHLO", {{'C', ehlo, T(451), "", 401}, {'C', ehlo, T(447), "", kSmtpDone}}, true},
      {"input after a refusal is dropped",
       {{'C', "NOOP\r\n", T(447), "", kSmtpDone}, {'C', ehlo, "", "", kSmtpDone}}, true},
      {"a greeting of 554",
       {{'C', ehlo, T(451), "", 401}, {'C', from, "", "", 402}, {'S', "554 go away\r\n", T(453), "", kSmtpDone}},
       true},
      {"EHLO refused by the server",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', "220 hi\r\n", "", ehlo, 403},
        {'S', "500 what\r\n", T(453), "", kSmtpDone}},
       true},
      {"the server closes before it greets",
       {{'C', ehlo, T(451), "", 401}, {'C', from, "", "", 402}, {'E', "", T(453), "", kSmtpDone}}, true},
      {"a server that says nothing for a minute",
       {{'C', ehlo, T(451), "", 401}, {'C', from, "", "", 402}, {'T', "", T(453), "", kSmtpDone}}, true},
      {"a server that greets and then stalls",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', "220 hi\r\n", "", ehlo, 403},
        {'T', "", T(453), "", kSmtpDone}},
       true},
      {"the server closes in the middle of its greeting",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', "220-a\r\n220 b", "", "", 402},
        {'E', "", T(453), "", kSmtpDone}},
       true},
      {"an endless multi-line greeting",
       {{'C', ehlo, T(451), "", 401},
        {'C', from, "", "", 402},
        {'S', Repeat("220-0123456789\r\n", 511), "", "", 402},
        {'S', "220-0123456789\r\n", T(453), "", kSmtpDone}},  // the buffer is full, the reply goes on
       true},
      {"an address nobody has", {{'C', ehlo, T(451), "", 401}, {'C', "MAIL FROM:<x@mail.test>\r\n", T(452), "", kSmtpDone}},
       true},
      {"a user without the SMTP right",
       {{'C', ehlo, T(451), "", 401}, {'C', "MAIL FROM:<petr@mail.test>\r\n", T(438), "", kSmtpDone}}, true},
      // The only rule of its domain is off: the domain itself, which resolves nowhere.
      {"a disabled rule is skipped",
       {{'C', ehlo, T(451), "", 401}, {'C', "MAIL FROM:<ivan@off.invalid>\r\n", T(453), "", kSmtpDone}}, true},
      {"an upper-case domain matches no rule",
       {{'C', ehlo, T(451), "", 401}, {'C', "MAIL FROM:<IVAN@MAIL.TEST>\r\n", T(453), "", kSmtpDone}}, true},
      {"a line that cannot fit", {{'C', std::string(8192, 'E'), T(447), "", kSmtpDone}}, true},
  };
  for (const Dialogue& d : dialogues) Run(kConnSmtp, d, T(450));
}

TEST_F(MailRelayTest, Pop3Dialogues) {
  const std::string user = "USER box#ivan@mail.test\r\n";
  const std::vector<Dialogue> dialogues = {
      {"the server gets USER with the mailbox alone, the client its answer",
       {{'C', user, "", "", 501},
        {'C', "PASS secret\r\n", "", "", 501},  // waits for the relay's USER
        {'S', "+OK ready\r\n", "", "USER box\r\nPASS secret\r\n", 502},
        {'S', "+OK\r\n", "+OK\r\n", "", 502},
        {'C', "STAT\r\n", "", "STAT\r\n", 502}}},
      {"the greeting counts once its line is whole",
       {{'C', "user box#ivan@mail.test\n", "", "", 501},
        {'S', "+OK", "", "", 501},
        {'S', " hi\r\n", "", "USER box\r\n", 502}}},
      {"a greeting of -ERR reaches nothing to the server",
       {{'C', user, "", "", 501}, {'S', "-ERR busy\r\n", T(445), "", kPop3Done}}, true},
      {"the server closes before it greets", {{'C', user, "", "", 501}, {'E', "", T(445), "", kPop3Done}}, true},
      {"a server that says nothing for a minute", {{'C', user, "", "", 501}, {'T', "", T(445), "", kPop3Done}}, true},
      {"USER without the limiter", {{'C', "USER box\r\n", T(441), "", kPop3Done}}, true},
      {"the limiter at the end", {{'C', "USER box#\r\n", T(442), "", kPop3Done}}, true},
      {"another first command", {{'C', "PASS x\r\n", T(440), "", kPop3Done}}, true},
      {"CAPA gets -ERR and USER may follow",
       {{'C', "CAPA\r\nUSER box#ivan@mail.test\r\n", T(440), "", 501}, {'C', "CAPA\r\n", "", "", 501}}},
      {"a mailbox name too long", {{'C', "USER " + std::string(300, 'b') + "#ivan@mail.test\r\n", T(440), "", kPop3Done}},
       true},
      {"an address nobody has", {{'C', "USER box#x@mail.test\r\n", T(443), "", kPop3Done}}, true},
      {"a user without the POP3 right", {{'C', "USER box#petr@mail.test\r\n", T(444), "", kPop3Done}}, true},
      {"a disabled rule is skipped", {{'C', "USER box#ivan@off.invalid\r\n", T(445), "", kPop3Done}}, true},
      {"a line that cannot fit", {{'C', std::string(8192, 'U'), T(440), "", kPop3Done}}, true},
  };
  for (const Dialogue& d : dialogues) Run(kConnPop3, d, T(439));
}

TEST_F(MailRelayTest, TheLimiterIsASetting) {
  Configure([](SysSettings& s) { s.PostLimiter = "%%"; });
  Run(kConnPop3,
      {"a limiter of two characters",
       {{'C', "USER a#b%%ivan@mail.test\r\n", "", "", 501}, {'S', "+OK\r\n", "", "USER a#b\r\n", 502}}},
      T(439));
}

TEST_F(MailRelayTest, TheServerAndTheLogLineNameTheRulesHost) {
  Fresh(kConnSmtp);
  Feed("HELO x\r\nMAIL FROM:<ivan@mail.test>\r\n");
  conn_->Service->ClientInput(*conn_);
  ASSERT_EQ(conn_->ProtoState, kSmtpWaitGreeting);
  EXPECT_EQ(conn_->GetHost(), "127.0.0.1");
  EXPECT_EQ(conn_->GetUrl(), "127.0.0.1");
  EXPECT_EQ(conn_->GetProtocol(), "SMTP");
  EXPECT_EQ(SessionUser(), Records().UsersList[0].get());
  EXPECT_EQ(conn_->Session->LastTick, conn_->StartTick.load());  // admitted: the session's time runs
}

}  // namespace
}  // namespace qv
