#include "proxy/ftp/ftp_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/live.h"
#include "proxy/access.h"
#include "proxy/ftp/ftp_lines.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

// One move of a dialogue: bytes from the client ('c') or the server ('s'),
// then what the gateway queued for each side. "{server}", "{data}" and
// "{active}" stand for the scripted server's address, the port its passive
// data listener offers, and the client's active port; a trailing "*"
// matches any rest.
struct Move {
  // 'c' appends the bytes to the client's input; any other value appends them to the server's.
  char from;
  std::string bytes;
  std::string toClient;
  std::string toServer;
};

struct Dialogue {
  const char* what;
  std::vector<Move> moves;
  bool ends = false;            // the gateway ends the connection
  std::string url = "";         // the control connection's URL at the end, when given
  std::string channelUrl = "";  // its newest data channel's, when given
  bool addressUser = false;     // the client's address names a user
  bool ftpDisabled = false;     // the user may not use FTP
};

class FtpDialogue : public testing::ConnectionTest {
 protected:
  FtpDialogue() { type_ = kConnFtp; }

  // The listeners must exist before any dialogue, since Fill writes their ports into the scripted
  // text.
  void SetUp() override {
    ConnectionTest::SetUp();
    for (net::Socket* s : {&server_, &data_, &active_}) {
      // Never accepted: room for every dialogue's connection.
      net::Opened l = net::ListenAnyPort(testing::Loopback(), 128);
      ASSERT_TRUE(l);
      *s = std::move(l.socket);
    }
    AddUser("ivan", "pw");
    t_user& byAddress = AddUser("127.0.0.1", "");
    byAddress.AuthByIp = 1;
    address_ = &byAddress;
    ivan_ = &*Records().UsersList.front();
  }

  void TearDown() override {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      if (conn_) ForgetConnection(*conn_);
      conn_.reset();
    }
    // Data channels end once their control connection is gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Live().ConnThreads.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Live().ConnThreads.load(), 0);
    ConnectionTest::TearDown();
  }

  // Each dialogue starts on a new control connection: the previous one is forgotten, a client
  // socket connects to the base fixture's listener, and a new TProxyThread is built on that
  // listener.
  void Fresh() {
    RecursiveGuard lock(Records().hMutexUsers);
    if (conn_) ForgetConnection(*conn_);
    conn_.reset();
    net::Connected cl = net::Connect(testing::Loopback(), net::LocalEndpoint(listener_)->port, {});
    ASSERT_TRUE(cl);
    client_ = std::move(cl.socket);
    conn_ = std::make_unique<TProxyThread>(kConnFtp, listener_.fd());
    ASSERT_TRUE(FtpGreeting(*conn_));
    // The greeting is checked once here and cleared, so a dialogue's first move sees only its own
    // output.
    EXPECT_EQ(conn_->ClientOut, "220 Hi! Welcome on Quorvane!\r\n");
    conn_->ClientOut.clear();
  }

  static std::string Port(const net::Socket& s) { return std::to_string(net::LocalEndpoint(s)->port); }
  // The port split as it appears in PORT and 227 lines, high byte first: 5001 becomes "19,137".
  static std::string Pair(const net::Socket& s) {
    const uint16_t p = net::LocalEndpoint(s)->port;
    return std::to_string(p / 256) + "," + std::to_string(p % 256);
  }

  std::string Fill(std::string text) const {
    const std::pair<std::string, std::string> marks[] = {
        {"{server}", "127.0.0.1:" + Port(server_)}, {"{data}", Pair(data_)}, {"{active}", Pair(active_)}};
    for (const auto& [mark, value] : marks) {
      // Every occurrence of each mark is replaced, so a text may name the same port twice.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  static void ExpectMatch(const std::string& got, const std::string& want, const std::string& where) {
    // A trailing '*' compares only the text before it, so "331*" accepts any line that begins with
    // 331.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << where;
    } else {
      EXPECT_EQ(got, want) << where;
    }
  }

  void Run(const Dialogue& d) {
    // The address user is disabled unless the dialogue asks for it, so logins by address only work
    // where they are meant to.
    address_->Disabled = !d.addressUser;
    ivan_->AddRest.DisableProto[kProtoFtp] = d.ftpDisabled;
    Fresh();
    TProxyThread& c = *conn_;
    for (size_t i = 0; i < d.moves.size(); ++i) {
      const Move& m = d.moves[i];
      const std::string bytes = Fill(m.bytes);
      auto& in = m.from == 'c' ? c.ClientIn : c.ServerIn;
      int32_t& count = m.from == 'c' ? c.ClientInCount : c.ServerInCount;
      // Bytes are appended after what is already buffered, so a partial line left by one move is
      // completed by the next.
      ASSERT_LE(count + bytes.size(), in.size());
      std::copy(bytes.begin(), bytes.end(), in.begin() + count);
      count += static_cast<int32_t>(bytes.size());
      if (m.from == 'c') FtpClientStep(c);
      else FtpServerStep(c);
      const std::string where = std::string(d.what) + ", move " + std::to_string(i + 1);
      ExpectMatch(c.ClientOut, Fill(m.toClient), where + " (to the client)");
      ExpectMatch(std::string(c.ServerOut.data(), c.ServerOutCount), Fill(m.toServer), where + " (to the server)");
      // Both queues are cleared after every move, so each expectation covers only the output of
      // that move.
      c.ClientOut.clear();
      c.ServerOutCount = 0;
    }
    // A nonzero ServerDone means the gateway ended the connection.
    EXPECT_EQ(c.ServerDone.load() != 0, d.ends) << d.what;
    if (!d.url.empty()) {
      EXPECT_EQ(c.GetUrl(), Fill(d.url)) << d.what;
    }
    if (!d.channelUrl.empty()) {
      // The newest data channel is read under the users lock, since channel threads run on their
      // own.
      RecursiveGuard lock(Records().hMutexUsers);
      ASSERT_NE(c.Child.load(), nullptr) << d.what;
      EXPECT_EQ(c.Child.load()->GetUrl(), Fill(d.channelUrl)) << d.what;
    }
  }

  net::Socket server_, data_, active_;
  t_user* address_ = nullptr;
  t_user* ivan_ = nullptr;
};

// The proxy-login form: the gateway itself answers USER and PASS, SITE makes it connect to the
// server, and the server's 220 is relayed.
const Move kLogin[] = {
    {'c', "USER ivan\r\n", "331 Password required.\r\n", ""},
    {'c', "PASS pw\r\n", "230 User logged in.\r\n", ""},
    {'c', "SITE {server}\r\n", "", ""},
    {'s', "220 ready\r\n", "220 ready\r\n", ""},
};

// The login moves followed by the dialogue's own.
std::vector<Move> LoggedIn(std::vector<Move> more) {
  std::vector<Move> all(std::begin(kLogin), std::end(kLogin));
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST_F(FtpDialogue, StateMachine) {
  // The fields after the moves are, in order: ends, url, channelUrl, addressUser and ftpDisabled.
  // Several behaviors show in these cases. Commands go one at a time, each after the server's
  // final reply or after a preliminary one such as 150. Passive replies are rewritten to the
  // gateway's address. EPSV, EPRT and AUTH are refused by the gateway itself. A line of 8192 bytes
  // without a LF ends the connection. A wrong proxy password is only refused at SITE.
  const Dialogue dialogues[] = {
      {"first form: the server's 220 is answered with USER",
       {{'c', "USER anonymous@{server}\r\n", "", ""},
        {'s', "220-Welcome\r\n to the server\r\n220 ready\r\n", "", "USER anonymous\r\n"},
        {'s', "331 Send a password\r\n", "331 Send a password\r\n", ""},
        {'c', "PASS me@x\r\n", "", "PASS me@x\r\n"}},
       false, "ftp://{server}/", "", true},
      {"first form: a refusing server reaches the client",
       {{'c', "USER anonymous@{server}\r\n", "", ""}, {'s', "421 Too many\r\n", "421 Too many\r\n", ""}},
       false, "", "", true},
      {"second form: proxy login, then SITE", LoggedIn({{'c', "SYST\r\n", "", "SYST\r\n"}}), false,
       "ftp://{server}/"},
      {"second form with OPEN",
       {{'c', "user ivan\r\n", "331 Password required.\r\n", ""},
        {'c', "pass pw\r\n", "230 User logged in.\r\n", ""},
        {'c', "OPEN {server}\r\n", "", ""},
        {'s', "220-a\r\n220-b\r\n220 c\r\n", "220 c\r\n", ""}}},
      {"a wrong proxy password", {{'c', "USER ivan\r\nPASS no\r\n", "331 Password required.\r\n230 User logged in.\r\n", ""},
                                  {'c', "SITE {server}\r\n", "403 User not logged in.\r\n", ""}},
       true},
      {"no FTP right",
       {{'c', "USER ivan\r\n", "331*", ""}, {'c', "PASS pw\r\n", "230*", ""},
        {'c', "SITE {server}\r\n", "500 Traffic is limited\r\n", ""}},
       true, "", "", false, true},
      {"a command before USER", {{'c', "PASS x\r\n", "500 Error!\r\n", ""}}, true},
      // The refusal replaces what was still queued.
      {"OPEN before PASS", {{'c', "USER ivan\r\nOPEN {server}\r\n", "500 Error!\r\n", ""}}, true},
      {"a line without LF waits",
       {{'c', "USER iv", "", ""}, {'c', "an\r\n", "331 Password required.\r\n", ""}}},
      {"a line that never ends", {{'c', std::string(8192, 'U'), "500 Error!\r\n", ""}}, true},
      {"an unreachable server", {{'c', "USER anonymous@127.0.0.1:1\r\n", "500 Error!\r\n", ""}}, true, "", "", true},
      {"pipelined commands go one by one",
       LoggedIn({{'c', "NOOP\r\nTYPE I\r\nSYST\r\n", "", "NOOP\r\n"},
                 {'s', "200 ok\r\n", "200 ok\r\n", "TYPE I\r\n"},
                 {'s', "200-type\r\n200 set\r\n", "200 set\r\n", "SYST\r\n"},
                 {'s', "215 UNIX\r\n", "215 UNIX\r\n", ""}})},
      {"a passive reply naming a third host is rewritten",
       LoggedIn({{'c', "PASV\r\nLIST\r\n", "", "PASV\r\n"},
                 {'s', "227 Entering Passive Mode (127,0,0,3,{data}).\r\n", "227 (127,0,0,1,*", "LIST\r\n"}})},
      {"a passive reply that does not parse",
       LoggedIn({{'c', "PASV\r\n", "", "PASV\r\n"}, {'s', "227 Entering Passive Mode\r\n", "500 Error!\r\n", ""}}),
       true},
      {"a passive refusal is relayed", LoggedIn({{'c', "PASV\r\n", "", "PASV\r\n"}, {'s', "502 no\r\n", "502 no\r\n", ""}})},
      {"PORT of the client's own address", LoggedIn({{'c', "PORT 127,0,0,1,{active}\r\n", "", "PORT 127,0,0,1,*"}})},
      {"PORT naming another host", LoggedIn({{'c', "PORT 127,0,0,2,{active}\r\n", "500 Error!\r\n", ""}}), true},
      {"PORT to port 0", LoggedIn({{'c', "PORT 127,0,0,1,0,0\r\n", "500 Error!\r\n", ""}}), true},
      {"PORT not dotted", LoggedIn({{'c', "PORT 127,0,0,1,1\r\n", "500 Error!\r\n", ""}}), true},
      {"extended data commands are answered by the gateway",
       LoggedIn({{'c', "EPSV\r\nEPRT |1|127.0.0.1|5000|\r\nAUTH TLS\r\n", "500 Error!\r\n500 Error!\r\n500 Error!\r\n",
                  ""}})},
      {"257 and RETR name the data channel's file",
       LoggedIn({{'c', "PWD\r\n", "", "PWD\r\n"},
                 {'s', "257 \"/pub\" is the current directory\r\n", "257*", ""},
                 {'c', "PASV\r\n", "", "PASV\r\n"},
                 {'s', "227 Entering Passive Mode (127,0,0,1,{data})\r\n", "227 (*", ""},
                 {'c', "RETR file.txt\r\n", "", "RETR file.txt\r\n"}}),
       false, "ftp://{server}/pub/", "ftp://{server}/pub/file.txt"},
      {"CWD and CDUP follow the directory, MKD does not",
       LoggedIn({{'c', "CWD pub\r\n", "", "CWD pub\r\n"},
                 {'s', "250 ok\r\n", "250 ok\r\n", ""},
                 {'c', "CWD incoming\r\n", "", "CWD incoming\r\n"},
                 {'s', "550 no such\r\n", "550 no such\r\n", ""},
                 {'c', "MKD new\r\n", "", "MKD new\r\n"},
                 {'s', "257 \"/pub/new\" created\r\n", "257*", ""},
                 {'c', "CWD /a/b\r\n", "", "CWD /a/b\r\n"},
                 {'s', "250 ok\r\n", "250 ok\r\n", ""},
                 {'c', "CDUP\r\n", "", "CDUP\r\n"},
                 {'s', "250 ok\r\n", "250 ok\r\n", ""}}),
       false, "ftp://{server}/a/"},
      {"a preliminary reply lets the next command through",
       LoggedIn({{'c', "NLST\r\nABOR\r\n", "", "NLST\r\n"},
                 {'s', "150 here it comes\r\n", "150 here it comes\r\n", "ABOR\r\n"}})},
      {"a server line that never ends",
       LoggedIn({{'c', "NOOP\r\n", "", "NOOP\r\n"}, {'s', std::string(8192, '2'), "500 Error!\r\n", ""}}), true},
  };
  // Every dialogue runs on its own new connection, with the users set as that dialogue asks.
  for (const Dialogue& d : dialogues) Run(d);
}

TEST_F(FtpDialogue, PassiveChannelConnectsToTheServersOwnAddress) {
  Run({"passive", LoggedIn({{'c', "PASV\r\n", "", "PASV\r\n"},
                            {'s', "227 Entering Passive Mode (10,9,8,7,{data})\r\n", "227 (127,0,0,1,*", ""}})});
  // The channel connected to the control connection's server, not 10.9.8.7.
  EXPECT_NE(net::WaitOne(data_, net::kRead, 5000) & net::kRead, 0u);
  EXPECT_EQ(net::Accept(data_).status, net::Accepted::kAccepted);
}

TEST_F(FtpDialogue, ActiveChannelConnectsToTheClient) {
  // The rewritten PORT makes the gateway's data channel connect to the client's active listener,
  // which the next lines accept.
  Run({"active", LoggedIn({{'c', "PORT 127,0,0,1,{active}\r\n", "", "PORT 127,0,0,1,*"}})});
  EXPECT_NE(net::WaitOne(active_, net::kRead, 5000) & net::kRead, 0u);
  EXPECT_EQ(net::Accept(active_).status, net::Accepted::kAccepted);
}

}  // namespace
}  // namespace qv
