// The port-mapping and mail-relay grids over the real gateway in one process:
// the rules edited in the dialogs, applied, and what the listener and the
// file make of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFontMetrics>
#include <QAccessible>
#include <QComboBox>
#include <QImage>
#include <QTabBar>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/live.h"
#include "core/settings.h"
#include "core/strings.h"
#include "main/editor/config_page.h"
#include "main/editor/filter_editor.h"
#include "main/editor/list_inputs.h"
#include "main/editor/portmap_page.h"
#include "main/editor/relay_page.h"
#include "main/editor/restrictions_dialog.h"
#include "main/editor/rule_grid.h"
#include "main/editor/settings_pages.h"
#include "main/gateway.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/mail/mail_lines.h"
#include "platform/text.h"
#include "unit/main/editor/editor_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::EnsureApp;
using testing::FreePort;
using testing::ReadFile;
using testing::Until;
using testing::WhenShown;

using testing::LoopbackAddress;

// Returns a connected descriptor, or a negative value when the connect fails. Refuses and
// TcpEchoes take fd < 0 to mean nothing accepted.
int Connect(int port) { return testing::ConnectLoopback(port, 2); }

// Sends the text and reads as many bytes back.
bool Echoes(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got;
  char buf[4096];
  // TCP may return the echo in pieces, so this reads until as many bytes came back. A zero or
  // failed recv means the path broke.
  while (got.size() < text.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

// True only when the connect fails; a connection that succeeds is closed at once.
bool Refuses(int port) {
  const int fd = Connect(port);
  if (fd >= 0) close(fd);
  return fd < 0;
}

// Whether this process listens for TCP on the port. Asking by a connect can
// be answered by another test that took the freed port in the meantime.
bool ListensOnTcp(int port) {
  // Each entry in /proc/self/fd is named by a descriptor number. Descriptors that are not sockets
  // fail getsockopt and are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof accepting;
    // SO_ACCEPTCONN is nonzero only on a listening socket, so connections that merely use the same
    // port are not counted.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return true;
  }
  return false;
}

bool TcpEchoes(int port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  const bool ok = Echoes(fd, "hello through the rule");
  close(fd);
  return ok;
}

bool UdpEchoes(int port) {
  // One datagram, with up to 1 s for the echo. If nothing comes, n stays -1 and the result is
  // false.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  const std::string text = "datagram";
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  ssize_t n = -1;
  if (poll(&p, 1, 1000) == 1) n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  return n == static_cast<ssize_t>(text.size()) && std::string(buf, text.size()) == text;
}

// TCP and UDP echo on one port number, each connection on a thread.
class EchoServer {
 public:
  // Binds TCP and UDP on the same free port number. If either bind fails, it tries another port;
  // the UDP socket of a failed pair is closed before the retry.
  EchoServer() {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets the TCP bind take a port that still has connections in TIME_WAIT.
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    for (;;) {
      port_ = FreePort();
      sockaddr_in a = LoopbackAddress(port_);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(udp_);
    }
    listen(tcp_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  // Sets stop_ first. Run and every Serve loop poll with a 50 ms timeout, so they see it soon.
  // Run's thread is joined before conns_, because Run is the only code that grows that vector.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(tcp_);
    close(udp_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        // Each accepted connection is echoed on its own thread, kept in conns_ until the
        // destructor joins it.
        if (c >= 0) conns_.emplace_back([this, c] { Serve(c); });
      }
      if (p[1].revents & POLLIN) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Echoes each datagram back to the address it came from.
        if (n > 0) sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  void Serve(int c) {
    // Up to 64 KiB per read, so the 200000-byte transfer in a later test crosses several reads.
    char buf[65536];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      // A short send or an error ends the connection, like a peer that closed.
      if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(c);
  }
  int tcp_ = -1, udp_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Finds a child widget by object name; null when no child of that type has the name.
template <class W>
W* Child(QWidget& parent, const char* name) {
  return parent.findChild<W*>(QString::fromLatin1(name));
}

class RulePagesTest : public ::testing::Test {
 protected:
  // One user record under the key "ivan", the user the rules below charge.
  static constexpr const char* kIvan =
      "ivan=Ivan; secret; ; ; ; ; ; 0; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; ; ; 0; ; ; ; ; 0; 0; ; ; ; "
      "; ; ; 1; 1; ; ; ; ; ; ; ;\n";
  void SetUp() override {
    EnsureApp();
    // Each test gets its own program directory, so no test sees another's file.
    home_ = std::make_unique<testing::ProgramDir>("qv-rules");
    dir_ = home_->path();
  }
  // HttpPort comes from FreePort, so the HTTP listener does not collide with other tests. `system`
  // adds lines to [System]; `extra` goes after the users and can open new sections.
  void WriteIni(const std::string& extra = "", const std::string& system = "") {
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary)
        << "[System]\nHttpPort=" << FreePort() << "\n"
        << system << "[Groups]\n00000000=Default; ; ; ; ; ; ; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; 0; 0; 0; 60; "
           "1; 1;\n[Users]\n"
        << kIvan << extra;
  }
  std::string Ini() const { return ReadFile(dir_ + "/Quorvane.ini"); }

  // The window with the rule pages' panels.
  struct Running : testing::EditorWindow {
    // The port-mapping panel is looked up by name on config page 10, and the relay panel on page
    // 7.
    TPortMapPanel& PortMaps() {
      return *static_cast<TPortMapPanel*>(Child<QWidget>(*Conf().Page(10), "PanelPortMap"));
    }
    TRelayPanel& Relays() { return *static_cast<TRelayPanel*>(Child<QWidget>(*Conf().Page(7), "PanelPostRelay")); }
  };

  // Fills the port-mapping dialog and presses OK; the dialog's messages are
  // answered and kept in `messages`.
  struct RuleForm {
    // An empty name and zero ports leave the dialog's own values in place. The host is always
    // written, so an empty destHost clears it.
    QString name;
    int listenPort = 0;
    int destPort = 0;
    bool udp = false;
    QString destHost = QStringLiteral("127.0.0.1");
  };
  static void FillRule(TFormPortMap& d, const RuleForm& r, QStringList* messages = nullptr) {
    if (!r.name.isEmpty()) Child<QLineEdit>(d, "EdLabel")->setText(r.name);
    if (r.listenPort) Child<QLineEdit>(d, "EdListenPort")->setText(QString::number(r.listenPort));
    if (r.destPort) Child<QLineEdit>(d, "EdDestPort")->setText(QString::number(r.destPort));
    Child<QLineEdit>(d, "EdDestHost")->setText(r.destHost);
    Child<QRadioButton>(d, r.udp ? "RbUdp" : "RbTcp")->setChecked(true);
    // The user: the rule charges Ivan.
    QComboBox* user = Child<QComboBox>(d, "CbUser");
    // Selects the user by the item data "ivan", not by the shown text.
    user->setCurrentIndex(user->findData(QStringLiteral("ivan")));
    // The box answer is armed only when messages are wanted. It is stopped after the click, so an
    // OK that showed no box leaves nothing pending for a later box.
    QPointer<QTimer> answer;
    if (messages)
      answer = testing::AnswerNextBox(QMessageBox::Ok, [messages](QMessageBox& b) { messages->append(b.text()); });
    Child<QPushButton>(d, "BtOk")->click();
    testing::StopAnswering(answer);
    // A refused OK leaves the dialog open, and the reject closes it so Run can return.
    if (d.isVisible()) d.reject();
  }
  void RunRule(Running& run, int mode, const RuleForm& r, QStringList* messages = nullptr) {
    // The hook must be set before Run, which opens the dialog modally and returns only when it
    // closes.
    WhenShown<TFormPortMap>([r, messages](TFormPortMap& d) { FillRule(d, r, messages); });
    run.PortMaps().Run(mode);
  }
  // Selects the matching row; if several rows have the name, the last one stays selected.
  static void SelectRule(TDGrid* grid, const std::string& name) {
    for (int i = 0; i < grid->DataRowCount(); ++i)
      if (static_cast<tagPortMapCnf*>(grid->Data(i))->Name == name) grid->SetDataRow(i);
  }
  static std::shared_ptr<tagPortMapCnf> LiveRule(const std::string& name) {
    // The live rule list is read under hMutexUsers. The shared_ptr keeps the rule alive after the
    // lock is released. Returns null when no rule has the name.
    RecursiveGuard lock(Records().hMutexUsers);
    for (auto& r : Records().PortMapList)
      if (r->Name == name) return r;
    return nullptr;
  }

  std::unique_ptr<testing::ProgramDir> home_;
  std::string dir_;
};

TEST_F(RulePagesTest, ARuleAddedForwardsSwitchedOffRefusesAndAsUdpEchoesDatagrams) {
  EchoServer echo;
  WriteIni();
  Running run;
  run.Open(10);
  const int port = FreePort();
  // An empty name gets the default "PortMap0", as the cell check below shows.
  RunRule(run, TFormPortMap::kAdd, {.name = {}, .listenPort = port, .destPort = echo.Port()});
  ASSERT_EQ(run.PortMaps().Grid()->DataRowCount(), 1);
  EXPECT_EQ(run.Conf().ConfigChanged() & 128, 128);
  EXPECT_EQ(PortMapCell(*static_cast<tagPortMapCnf*>(run.PortMaps().Grid()->Data(0)), 0), QStringLiteral("PortMap0"));
  EXPECT_FALSE(TcpEchoes(port));  // nothing is live before Apply
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  // Apply writes the [PortMapping] section with CRLF line ends. The line holds the rule's listen
  // port, destination host and destination port among its fields.
  EXPECT_NE(Ini().find("[PortMapping]\r\nPortMap0=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; " + std::to_string(port) +
                       "; 127.0.0.1; " + std::to_string(echo.Port()) + "; 0; ivan; 0; 0;"),
            std::string::npos)
      << Ini();
  // Until retries the echo for up to 2 s while the new listener comes up.
  EXPECT_TRUE(Until([&] { return TcpEchoes(port); }, 2s));
  EXPECT_TRUE(ListensOnTcp(port));

  // A switch toggles the selected rule's Disabled flag. After Apply the listening socket closes,
  // and the live copy shows Disabled as 1.
  run.PortMaps().Run(TFormPortMap::kSwitch);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_TRUE(Until([&] { return !ListensOnTcp(port); }));
  EXPECT_EQ(LiveRule("PortMap0")->Disabled, 1);

  // Switched back on and changed to UDP within one page change, so a single Apply brings both in.
  run.PortMaps().Run(TFormPortMap::kSwitch);
  RunRule(run, TFormPortMap::kEdit, {.name = {}, .udp = true});
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_TRUE(Until([&] { return UdpEchoes(port); }));
  EXPECT_FALSE(ListensOnTcp(port));  // the TCP socket went with the change of protocol
}

TEST_F(RulePagesTest, EditingOnlyTheDestinationKeepsTheSocketAndALongTransferSurvivesApply) {
  EchoServer echo, other;
  const int a = FreePort(), b = FreePort();
  WriteIni("[PortMapping]\nKept=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(a) + "; 127.0.0.1; " +
           std::to_string(echo.Port()) + "; 0; ivan; 0; 0;\nMoved=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " +
           std::to_string(b) + "; 127.0.0.1; " + std::to_string(echo.Port()) + "; 0; ivan; 0; 0;\n");
  Running run;
  // Both rules from the file must be listening before the descriptor of Kept is taken.
  ASSERT_TRUE(Until([&] { return TcpEchoes(a) && TcpEchoes(b); }));
  // If Kept's socket were closed and opened again, the live rule would likely hold a different
  // descriptor number; the test expects the same one.
  const int keptSocket = LiveRule("Kept")->ListenSocket;
  // A connection through Kept opened before the edit. It must go on working after the Apply.
  const int long_ = Connect(a);
  ASSERT_TRUE(Echoes(long_, "first half"));

  run.Open(10);
  SelectRule(run.PortMaps().Grid(), "Kept");
  // Only Kept's destination port changes, to the second echo server.
  RunRule(run, TFormPortMap::kEdit, {.name = {}, .destPort = other.Port()});
  // The listening address of the other rule: loopback becomes any.
  SelectRule(run.PortMaps().Grid(), "Moved");
  WhenShown<TFormPortMap>([](TFormPortMap& d) {
    // Index 0 of the listen address combo; the check below expects it to give ListenIp 0.
    Child<QComboBox>(d, "CbListenIP")->setCurrentIndex(0);
    Child<QPushButton>(d, "BtOk")->click();
  });
  run.PortMaps().Run(TFormPortMap::kEdit);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  // Moved changed its listening address, so its socket is opened again. The test waits until the
  // live rule has a socket on address 0.
  EXPECT_TRUE(Until([&] { return LiveRule("Moved")->ListenSocket != -1 && LiveRule("Moved")->ListenIp == 0; }));
  // The same descriptor number shows Kept's listening socket was left alone.
  EXPECT_EQ(LiveRule("Kept")->ListenSocket, keptSocket);
  EXPECT_EQ(LiveRule("Kept")->DestPort, other.Port());
  // The connection opened earlier still carries 200000 bytes both ways after the Apply.
  EXPECT_TRUE(Echoes(long_, std::string(200000, 'x')));  // the old connection goes on
  close(long_);
  EXPECT_TRUE(Until([&] { return TcpEchoes(a) && TcpEchoes(b); }));
}

// A client socket that sends through the rule and reads the answer. The
// main thread keeps turning meanwhile: the listener hands it its lines and
// waits.
bool AnswersOn(int fd, int port) {
  return testing::WhileTurning([fd, port] {
    sockaddr_in a = LoopbackAddress(port);
    const std::string text = "flow";
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    // Each send and receive has up to 2 s; a short or missing reply gives false.
    return poll(&p, 1, 2000) == 1 && recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(text.size());
  });
}

size_t UdpFlows() {
  RecursiveGuard lock(Records().hMutexUsers);
  size_t n = 0;
  // Counts the live connections of the UDP port-mapping type under the lock; each match adds one.
  for (TProxyThread* c : Live().ConnList) n += c->ConnType == kConnPortMapUdp;
  return n;
}

TEST_F(RulePagesTest, AUdpFlowGoesOnThroughTheSameConnectionAfterAnApplyKeptItsSocket) {
  EchoServer echo;
  const int port = FreePort();
  WriteIni("[PortMapping]\nFlow=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(port) + "; 127.0.0.1; " +
           std::to_string(echo.Port()) + "; 0; ivan; 1; 0;\n");
  Running run;
  ASSERT_TRUE(Until([&] { return LiveRule("Flow")->ListenSocket != -1; }));
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The first datagram from this client socket opens one UDP flow.
  ASSERT_TRUE(AnswersOn(client, port));
  EXPECT_EQ(UdpFlows(), 1u);
  run.Open(10);
  // Only the destination host changes, to "localhost"; the test expects the rule's socket to stay.
  RunRule(run, TFormPortMap::kEdit, {.name = {}, .udp = true, .destHost = QStringLiteral("localhost")});
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(LiveRule("Flow")->DestHost, "localhost");
  // Two more datagrams from the same client socket still get answers after the Apply.
  EXPECT_TRUE(AnswersOn(client, port));
  EXPECT_TRUE(AnswersOn(client, port));
  QTest::qWait(100);
  // After a short wait there is still exactly one flow, so the later datagrams went through the
  // existing connection instead of a new one.
  EXPECT_EQ(UdpFlows(), 1u);
  close(client);
}

TEST_F(RulePagesTest, TheDialogRefusesWhatCannotBeARule) {
  // One rule already exists, named PortMap1 and listening on port 81. The cases below clash with
  // it or break a field.
  WriteIni("[PortMapping]\nPortMap1=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 81; x; 1; 0; ; 0; 1;\n");
  Running run;
  run.Open(10);
  // The expected text for a bad number: the value in quotes, then "- " and string 782. The lambda
  // is called at once with "70000".
  const QString number = [](const char* v) {
    return QStringLiteral("\"") + QString::fromLatin1(v) + QStringLiteral("\"- ") + ToQt(LoadStr(782));
  }("70000");
  struct Case {
    RuleForm form;
    QString message;
  };
  // The cases, in order: a name equal to PortMap1 but for case, listen port 70000, destination
  // port 0, a name holding ';' (its text is not compared) and an empty host.
  const Case cases[] = {
      {{.name = QStringLiteral("portmap1"), .listenPort = 81, .destPort = 80}, ToQt(LoadStr(1332))},
      {{.name = QStringLiteral("Web"), .listenPort = 70000, .destPort = 80}, number},
      {{.name = QStringLiteral("Web"), .listenPort = 81, .destPort = 0},
       QStringLiteral("\"0\"- ") + ToQt(LoadStr(782))},
      {{.name = QStringLiteral("a;b"), .listenPort = 81, .destPort = 80}, QString()},
      {{.name = QStringLiteral("Web"), .listenPort = 81, .destPort = 80, .destHost = QString()},
       ToQt(LoadStr(1331))},
  };
  for (const Case& c : cases) {
    QStringList messages;
    RunRule(run, TFormPortMap::kAdd, c.form, &messages);
    EXPECT_EQ(run.PortMaps().Grid()->DataRowCount(), 1) << c.form.name.toStdString();
    ASSERT_EQ(messages.size(), 1) << c.form.name.toStdString();
    // An empty message checks only that exactly one box was shown.
    if (!c.message.isEmpty()) {
      EXPECT_EQ(messages[0], c.message);
    }
  }
  // After all the refusals the page reports no change.
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  // A rule whose address the host no longer has shows and keeps it.
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Puts an address the host does not have into the live rule. The cancel then resets the page
    // from the live list, so the grid holds that address.
    Records().PortMapList[0]->ListenIp = inet_addr("10.9.8.7");
  }
  run.Conf().CancelConfigPage();
  WhenShown<TFormPortMap>([](TFormPortMap& d) {
    // The combo must show the foreign address as its text rather than fall back to one of the
    // host's own.
    EXPECT_EQ(Child<QComboBox>(d, "CbListenIP")->currentText(), QStringLiteral("10.9.8.7"));
    Child<QPushButton>(d, "BtOk")->click();
    if (d.isVisible()) d.reject();
  });
  run.PortMaps().Run(TFormPortMap::kEdit);
  // Pressing OK without touching the combo keeps the foreign address in the grid's row.
  EXPECT_EQ(static_cast<tagPortMapCnf*>(run.PortMaps().Grid()->Data(0))->ListenIp, inet_addr("10.9.8.7"));
}

TEST_F(RulePagesTest, TheRuleDialogsSayTheirRefusalsInRussianUnderTheirCaptions) {
  const int http = FreePort();
  WriteIni("[PortMapping]\nWeb=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 81; x; 1; 0; ; 0; 1;\nOff=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; " +
               std::to_string(http) + "; x; 1; 0; ; 0; 1;\n[PostRelays]\nold.lan=a; 25; a; 110; 0;\n");
  {
    // The HTTP proxy listens on the port the switched-off rule names.
    std::string ini = Ini();
    // 9 is the length of "HttpPort=". The free port WriteIni wrote is replaced with `http`, the
    // listen port of the rule "Off".
    const size_t at = ini.find("HttpPort=") + 9;
    ini.replace(at, ini.find('\n', at) - at, std::to_string(http));
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini;
  }
  Running run;
  // The first two cases expect the program title as caption. The others expect string 34, the
  // caption of the input checks.
  const QString app = ToQt(kAppTitle), input = ToQt(LoadStr(34)), outside = ToQt(LoadStr(2101));
  const QString name = QStringLiteral("Имя связи"), domain = QStringLiteral("Домен");
  struct Case {
    RuleForm form;
    QString shown;  // caption|text
  };
  // The cases, in order: a name clash ignoring case, an empty host, '=' in the name, a leading
  // blank, a character outside the allowed set, ';' in the host, and the HTTP listener's port.
  const Case rules[] = {
      {{.name = QStringLiteral("web"), .listenPort = 82, .destPort = 80}, app + "|" + ToQt(LoadStr(1332))},
      {{.name = QStringLiteral("Mail"), .listenPort = 82, .destPort = 80, .destHost = QString()},
       app + "|" + ToQt(LoadStr(1331))},
      {{.name = QStringLiteral("a=b"), .listenPort = 82, .destPort = 80}, input + "|" + ToQt(LoadStr(2104)).arg(name)},
      {{.name = QStringLiteral(" Mail"), .listenPort = 82, .destPort = 80}, input + "|" + ToQt(LoadStr(2105)).arg(name)},
      {{.name = QStringLiteral("Почта中"), .listenPort = 82, .destPort = 80},
       input + "|" + outside.arg(name, QStringLiteral("中"))},
      // The rule's record is split at ";": it would have been stored as ",".
      {{.name = QStringLiteral("Mail"), .listenPort = 82, .destPort = 80, .destHost = QStringLiteral("a;b")},
       input + "|" + ToQt(LoadStr(2120)).arg(QStringLiteral("Хост"))},
      {{.name = QStringLiteral("Mail"), .listenPort = http, .destPort = 80},
       input + "|" + ToQt(LoadStr(2112)).arg(QString::number(http), QStringLiteral("HTTP"))},
  };
  run.Open(10);
  for (const Case& c : rules) {
    // The box answer is armed inside the hook so that it catches the box OK raises. Its check runs
    // when that box appears, and FillRule closes the dialog if it stays open.
    WhenShown<TFormPortMap>([&](TFormPortMap& d) {
      const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) {
        EXPECT_EQ(b.windowTitle() + "|" + b.text(), c.shown) << c.form.name.toStdString();
      });
      FillRule(d, c.form);
      testing::StopAnswering(answer);
    });
    run.PortMaps().Run(TFormPortMap::kAdd);
    // Every case is refused, so the grid keeps its two rows.
    EXPECT_EQ(run.PortMaps().Grid()->DataRowCount(), 2) << c.form.name.toStdString();
  }
  // A rule switched on where a service listens: refused at the switch.
  SelectRule(run.PortMaps().Grid(), "Off");
  QString shown;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { shown = b.text(); });
  // Switching "Off" on would listen on the HTTP port. The switch is refused with a box naming the
  // port and "HTTP", and the page stays unchanged.
  run.PortMaps().Run(TFormPortMap::kSwitch);
  EXPECT_EQ(shown, ToQt(LoadStr(2112)).arg(QString::number(http), QStringLiteral("HTTP")));
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);

  struct Relay {
    const char* domain;
    const char* pop;
    QString shown;
    const char* smtp = "smtp.lan";
  };
  // Relay cases: a domain equal to old.lan but for case, no POP host, ';' in the domain, a
  // character outside the allowed set, and ';' in the SMTP host.
  const Relay relays[] = {
      {"OLD.lan", "pop.lan", app + "|" + ToQt(LoadStr(1332))},
      {"new.lan", "", app + "|" + ToQt(LoadStr(1331))},
      {"почта;ru", "pop.lan", input + "|" + ToQt(LoadStr(2104)).arg(domain)},
      {"почта.中.ru", "pop.lan", input + "|" + outside.arg(domain, QStringLiteral("中"))},
      {"new.lan", "pop.lan", input + "|" + ToQt(LoadStr(2120)).arg(QStringLiteral("SMTP сервер")), "smtp;lan"},
  };
  run.Open(7);
  for (const Relay& c : relays) {
    QStringList said;
    WhenShown<TFormRelayEdit>([&](TFormRelayEdit& d) {
      const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) {
        said << b.windowTitle() + "|" + b.text();
      });
      Child<QLineEdit>(d, "EdDomain")->setText(QString::fromUtf8(c.domain));
      Child<QLineEdit>(d, "EdSmtpHost")->setText(QString::fromUtf8(c.smtp));
      Child<QLineEdit>(d, "EdPopHost")->setText(QString::fromUtf8(c.pop));
      Child<QPushButton>(d, "BtOk")->click();
      testing::StopAnswering(answer);
      if (d.isVisible()) d.reject();
    });
    run.Relays().Run(TFormRelayEdit::kAdd);
    // Exactly one box per case, with caption and text as listed.
    EXPECT_EQ(said, QStringList{c.shown}) << c.domain;
    EXPECT_EQ(run.Relays().Grid()->DataRowCount(), 1) << c.domain;
  }
}

TEST_F(RulePagesTest, BothGridsShowEveryRowAfterAnAddFillTheirPageAndStartAtTheirWidths) {
  WriteIni("[PortMapping]\nWeb=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; web; 80; 0; ; 0; 1;\n[PostRelays]\nweb.lan=w; 25; w; "
           "110; 0;\n");
  Running run;
  // A fixed window size, so the grid heights and column widths below are measured on one layout.
  run.form.resize(800, 600);
  struct Case {
    int page;
    std::function<TDGrid*()> grid;
    std::function<void()> add;
    std::vector<int> widths;  // as made, before a longer text widens a column
    std::vector<bool> fits;   // whether header and cells fit those widths
  };
  const Case cases[] = {
      {10, [&] { return run.PortMaps().Grid(); },
       [&] { RunRule(run, TFormPortMap::kAdd, {.name = QStringLiteral("Abc"), .listenPort = 81, .destPort = 80}); },
       {80, 31, 90, 86, 110, 80},
       {true, false, true, true, false, false}},
      {7, [&] { return run.Relays().Grid(); },
       [&] {
         WhenShown<TFormRelayEdit>([](TFormRelayEdit& d) {
           Child<QLineEdit>(d, "EdDomain")->setText(QStringLiteral("abc.lan"));
           Child<QLineEdit>(d, "EdSmtpHost")->setText(QStringLiteral("s"));
           Child<QLineEdit>(d, "EdPopHost")->setText(QStringLiteral("p"));
           Child<QPushButton>(d, "BtOk")->click();
         });
         run.Relays().Run(TFormRelayEdit::kAdd);
       },
       {102, 137, 127},
       {true, true, true}},
  };
  for (const Case& c : cases) {
    run.Open(c.page);
    // Lets the page lay out before its geometry is read.
    QTest::qWait(20);
    TDGrid* grid = c.grid();
    ASSERT_EQ(grid->model()->rowCount(), 1) << c.page;
    c.add();
    // The new row sorts before "Web", which stays in view.
    ASSERT_EQ(grid->DataRowCount(), 2) << c.page;
    EXPECT_EQ(grid->model()->rowCount(), 2) << c.page;
    // The new row sorts before the file's row and is the one selected.
    EXPECT_EQ(grid->DataRow(), 0) << c.page;
    QWidget* page = run.Conf().Page(c.page);
    // The grid's bottom edge in page coordinates must lie within 60 px of the page's bottom.
    const int bottom = grid->mapTo(page, QPoint(0, grid->height())).y();
    EXPECT_GT(bottom, page->height() - 60) << c.page;  // only the buttons below it
    for (size_t col = 0; col < c.widths.size(); ++col) {
      // A column is never narrower than its made width. It is exactly that width only where `fits`
      // says no text needed more.
      EXPECT_GE(grid->ColWidths(static_cast<int>(col)), c.widths[col]) << c.page << " " << col;
      if (c.fits[col]) {
        EXPECT_EQ(grid->ColWidths(static_cast<int>(col)), c.widths[col]) << c.page << " " << col;
      }
    }
    // Drops the added row and the page change before the next case.
    run.Conf().CancelConfigPage();
  }
}

TEST_F(RulePagesTest, EveryCellOfTheRuleGridIsShownWhole) {
  WriteIni("[PortMapping]\nA=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; a-rather-long-destination-host.office.example.org; 1; 0; ; "
           "0; 1;\n");
  Running run;
  run.Open(10);
  TDGrid* grid = run.PortMaps().Grid();
  ASSERT_EQ(grid->DataRowCount(), 1);
  const QFontMetrics metrics(grid->font());
  for (int col = 0; col < grid->ColCount(); ++col) {
    const QString text = PortMapCell(*static_cast<tagPortMapCnf*>(grid->Data(0)), col);
    // Each cell's text advance must be less than its column width, the long destination host
    // included.
    EXPECT_GT(grid->ColWidths(col), metrics.horizontalAdvance(text)) << text.toStdString();
  }
}

TEST_F(RulePagesTest, ApplyWritesThePortMappingSectionInGridOrder) {
  WriteIni(
      "[PortMapping]\nC=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; c; 1; 0; ; 0; 1;\nB=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; b; 1; 0; ; 0; "
      "1;\nA=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; a; 1; 0; ; 0; 1;\n[After]\nx=1\n");
  Running run;
  run.Open(10);
  // Sorted by name, the grid shows A before B; a delete asks nothing.
  TDGrid* grid = run.PortMaps().Grid();
  ASSERT_EQ(grid->DataRowCount(), 3);
  EXPECT_EQ(static_cast<tagPortMapCnf*>(grid->Data(0))->Name, "A");
  // In name order the rows are A, B, C, so row 2 is C.
  grid->SetDataRow(2);
  run.PortMaps().Run(TFormPortMap::kDelete);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  const std::string ini = Ini();
  // C is gone, A is written before B, and the section stays ahead of the [After] section that
  // followed it.
  EXPECT_EQ(ini.find("\nC="), std::string::npos);
  EXPECT_LT(ini.find("\nA="), ini.find("\nB="));
  EXPECT_LT(ini.find("\nB="), ini.find("[After]"));
  grid->SetDataRow(0);
  run.PortMaps().Run(TFormPortMap::kDelete);
  EXPECT_EQ(run.Conf().ConfigChanged() & 128, 128);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Ini().find("\nA="), std::string::npos);
  EXPECT_NE(Ini().find("\nB="), std::string::npos);
  // The live list follows the file: only B remains after the second Apply.
  RecursiveGuard lock(Records().hMutexUsers);
  ASSERT_EQ(Records().PortMapList.size(), 1u);
  EXPECT_EQ(Records().PortMapList[0]->Name, "B");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Fills a relay dialog with a fixed SMTP host and presses OK. Any box is answered and its text
// appended to `messages`.
void FillRelay(TFormRelayEdit& d, const char* domain, const char* pop, QStringList* messages) {
  Child<QLineEdit>(d, "EdDomain")->setText(QString::fromUtf8(domain));
  Child<QLineEdit>(d, "EdSmtpHost")->setText(QStringLiteral("smtp.lan"));
  Child<QLineEdit>(d, "EdPopHost")->setText(QString::fromUtf8(pop));
  const auto answer =
      testing::AnswerNextBox(QMessageBox::Ok, [messages](QMessageBox& b) { messages->append(b.text()); });
  Child<QPushButton>(d, "BtOk")->click();
  testing::StopAnswering(answer);  // a rule taken shows no box
  if (d.isVisible()) d.reject();
}

TEST_F(RulePagesTest, TheMailPagesApplyMakesTheRelayRulesLiveAndWritesThem) {
  WriteIni("[PostRelays]\nold.lan=a; 25; a; 110; 0;\n");
  Running run;
  run.Open(7);
  TRelayPanel& relays = run.Relays();
  ASSERT_EQ(relays.Grid()->DataRowCount(), 1);
  struct Case {
    const char* domain;
    const char* pop;
    int rows;      // after the dialog
    int message;   // 0: none
  };
  // The row count stays 2: the first case adds, the second matches old.lan ignoring case, and the
  // third has no POP host.
  const Case cases[] = {
      {"Почта.Example.COM", "pop.lan", 2, 0},  // Cyrillic capitals lower-cased too
      {"OLD.lan", "pop.lan", 2, 1332},
      {"new.lan", "", 2, 1331},
  };
  for (const Case& c : cases) {
    QStringList messages;
    WhenShown<TFormRelayEdit>([&](TFormRelayEdit& d) {
      FillRelay(d, c.domain, c.pop, &messages);
      // For the accepted case the dialog must have proposed ports 25 and 110 in its Image.
      if (!c.message) {  // the proposed ports
        EXPECT_EQ(d.Image.SmtpPort, 25);
        EXPECT_EQ(d.Image.PopPort, 110);
      }
    });
    relays.Run(TFormRelayEdit::kAdd);
    EXPECT_EQ(relays.Grid()->DataRowCount(), c.rows) << c.domain;
    EXPECT_EQ(messages.value(0), c.message ? ToQt(LoadStr(c.message)) : QString()) << c.domain;
  }
  // The old rule switched off: it stays, grey, and the choice skips it.
  for (int i = 0; i < relays.Grid()->DataRowCount(); ++i)
    if (static_cast<tagPostRelayCnf*>(relays.Grid()->Data(i))->Domain == "old.lan") relays.Grid()->SetDataRow(i);
  relays.Run(TFormRelayEdit::kSwitch);
  // The mail page marks its change as bit 1 of ConfigChanged.
  EXPECT_EQ(run.Conf().ConfigChanged() & 1, 1);
  EXPECT_TRUE(Records().PostRelayList.size() == 1);  // nothing live before Apply
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  // The file and the live list hold the domain encoded in CP1251, so the expected text is encoded
  // the same way.
  const std::string lower = text::Utf8ToCp1251("почта.example.com");
  const std::string ini = Ini();
  EXPECT_NE(ini.find("old.lan=a; 25; a; 110; 1;"), std::string::npos) << ini;
  EXPECT_NE(ini.find(lower + "=smtp.lan; 25; pop.lan; 110; 0;"), std::string::npos) << ini;
  RecursiveGuard lock(Records().hMutexUsers);
  ASSERT_EQ(Records().PostRelayList.size(), 2u);
  EXPECT_EQ(Records().PostRelayList[0].Domain, "old.lan");
  EXPECT_EQ(Records().PostRelayList[0].Disabled, 1);
  EXPECT_EQ(Records().PostRelayList[1].Domain, lower);
  // What the relays choose from now on, without a restart.
  EXPECT_EQ(mail::ChooseMailServer(Records().PostRelayList, "anna@" + lower, false).Host, "smtp.lan");
  EXPECT_EQ(mail::ChooseMailServer(Records().PostRelayList, "anna@old.lan", true).Host, "old.lan");
}

// aiosmtpd, the end-to-end tests' SMTP server, in a child process on
// host:port (0: a free port); Senders() are the senders of the messages it
// accepted, one a line.
class SmtpSink {
 public:
  // Starts the script through popen and reads the child's pid and its bound port from its output.
  // If either cannot be read, both stay 0, which the tests' ASSERT_NE on Port catches.
  SmtpSink(const std::string& host, int port, const std::string& dir) : log_(dir + "/smtp-" + host + ".log") {
    // Debian's python3, which has python3-aiosmtpd, before any other on PATH.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The log path is single-quoted on the command line because it is built from the test's
    // directory.
    const std::string command = python + " " QV_TEST_SOURCE_DIR "/tests/unit/main/editor/smtp_sink.py " + host + " " +
                                std::to_string(port) + " '" + log_ + "'";
    out_ = popen(command.c_str(), "r");
    if (!out_ || fscanf(out_, "%d %d", &pid_, &port_) != 2) pid_ = port_ = 0;
  }
  ~SmtpSink() {
    // Ends the child by its pid, then pclose waits for the shell popen started.
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (out_) pclose(out_);
  }
  int Port() const { return port_; }
  // Reads the log afresh on each call, so Until can poll it.
  std::string Senders() const { return ReadFile(log_); }

 private:
  std::string log_;
  FILE* out_ = nullptr;
  int pid_ = 0, port_ = 0;
};

TEST_F(RulePagesTest, ARelayRuleCarriesMailWithoutARestartAndSwitchedOffTheDomainItselfGetsIt) {
  // The domain is an address, so "the domain itself" is a server of the
  // test: port 25 of a loopback address of its own.
  const std::string domain = "127.0.0.39";
  // `ruled` listens on a free loopback port. `itself` listens on port 25 of the domain's own
  // address, where mail would go if no rule applied.
  SmtpSink ruled("127.0.0.1", 0, dir_), itself(domain, 25, dir_);
  ASSERT_NE(ruled.Port(), 0);
  ASSERT_NE(itself.Port(), 0);
  const int smtpPort = FreePort();
  // The user gets an address in the domain. The [System] lines turn the mail service on at a free
  // SMTP port.
  WriteIni("[EMails]\nivan=ivan@" + domain + "; \n", "EnablePost=1\nSmtpPort=" + std::to_string(smtpPort) + "\n");
  Running run;
  // Waits until the gateway's SMTP port accepts connections.
  ASSERT_TRUE(Until([&] { return !Refuses(smtpPort); }));
  run.Open(7);
  // One message with curl through the relay: curl's exit code.
  const auto send = [&] {
    // `echo "|$?"` appends curl's exit status. The expected "|0\n" means curl printed nothing and
    // exited 0.
    return testing::CommandOutput("printf 'Subject: rule\\r\\n\\r\\nhello\\r\\n' | curl -sS --max-time 20 "
                                  "smtp://127.0.0.1:" + std::to_string(smtpPort) + " --mail-from ivan@" + domain +
                                  " --mail-rcpt friend@example.org -T - 2>&1; echo \"|$?\"");
  };
  const std::string sent = "ivan@" + domain + "\n";

  // Adds a rule sending the domain's mail to `ruled`'s port on 127.0.0.1.
  WhenShown<TFormRelayEdit>([&](TFormRelayEdit& d) {
    Child<QLineEdit>(d, "EdDomain")->setText(ToQt(domain));
    Child<QLineEdit>(d, "EdSmtpHost")->setText(QStringLiteral("127.0.0.1"));
    Child<QLineEdit>(d, "EdSmtpPort")->setText(QString::number(ruled.Port()));
    Child<QLineEdit>(d, "EdPopHost")->setText(QStringLiteral("127.0.0.1"));
    Child<QPushButton>(d, "BtOk")->click();
  });
  run.Relays().Run(TFormRelayEdit::kAdd);
  ASSERT_EQ(run.Relays().Grid()->DataRowCount(), 1);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(send(), "|0\n");
  EXPECT_TRUE(Until([&] { return ruled.Senders() == sent; }));
  // While the rule is on, the domain's own server receives nothing.
  EXPECT_EQ(itself.Senders(), "");

  // Switched off, the rule is skipped: the domain itself gets the mail.
  run.Relays().Grid()->SetDataRow(0);
  run.Relays().Run(TFormRelayEdit::kSwitch);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(send(), "|0\n");
  EXPECT_TRUE(Until([&] { return itself.Senders() == sent; }));
  // `ruled` still holds only the first message.
  EXPECT_EQ(ruled.Senders(), sent);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Counts file replacements from the before-rename hook, which captures nothing.
std::atomic<int> g_ruleReplaces{0};

// The rule sections as a hand would write them: out of the grids' order,
// with blanks the program would not write.
TEST_F(RulePagesTest, ARuleSwitchedOffAndOnAgainAndAppliedLeavesTheFileByteForByte) {
  // The rule lines are written with blanks around '=', no blanks after ';' and some without a
  // trailing ';'. A rewrite of those lines would change the file's bytes.
  WriteIni("[Filters]\nGlobal = 1;0;1,ads,0;\n[PostRelays]\nz.lan = a;25;a;110;0\nb.lan=b; 25; b; 110; 0;\n"
           "[PortMapping]\nB = 0;0.0.0.0;0.0.0.0;0.0.0.0;" + std::to_string(FreePort()) +
           ";b;1;0;;0;1\nA=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; " + std::to_string(FreePort()) + "; a; 1; 0; ; 0; 1;\n");
  Running run;
  const std::string before = Ini();
  // Each replacement of a file bumps the counter. A change that was undone must reach Apply
  // without writing anything.
  profile_testing::SetBeforeRenameHook([](const std::string&) { g_ruleReplaces.fetch_add(1); });
  struct Case {
    int page;
    std::function<void()> changeAndBack;
  };
  const Case cases[] = {
      {4,
       [&] {
         QCheckBox* enable = Child<QCheckBox>(*run.Conf().Page(4), "CbEnableFilter");
         enable->toggle();
         enable->toggle();
       }},
      {7,
       [&] {
         run.Relays().Grid()->SetDataRow(1);
         run.Relays().Run(TFormRelayEdit::kSwitch);
         run.Relays().Run(TFormRelayEdit::kSwitch);
       }},
      {10,
       [&] {
         run.PortMaps().Grid()->SetDataRow(1);
         run.PortMaps().Run(TFormPortMap::kSwitch);
         run.PortMaps().Run(TFormPortMap::kSwitch);
       }},
  };
  for (const Case& c : cases) {
    run.Open(c.page);
    c.changeAndBack();
    // The page still reports a change after the toggle and its undo, yet the Apply below must
    // write nothing.
    EXPECT_NE(run.Conf().ConfigChanged(), 0) << c.page;
    g_ruleReplaces = 0;
    EXPECT_TRUE(run.Conf().ApplyConfigPage()) << c.page;
    // No file was renamed into place, and the bytes match the snapshot taken at start.
    EXPECT_EQ(g_ruleReplaces.load(), 0) << c.page;
    EXPECT_EQ(Ini(), before) << c.page;
  }
  // Removes the hook, so later tests do not count into it.
  profile_testing::SetBeforeRenameHook(nullptr);
}

TEST_F(RulePagesTest, ARuleSwitchedBackOnWhereAServiceOrRuleListensOrWithAPortOfZeroIsRefusedAtTheSwitch) {
  const int port = FreePort(), socks = FreePort();
  // Builds one rule line. The last two fields are the UDP flag and the switched-off flag;
  // destination host x and destination port 1 are fixed.
  auto rule = [](const char* name, const char* ip, int listen, bool udp, bool off) {
    return std::string(name) + "=0; 0.0.0.0; 0.0.0.0; " + ip + "; " + std::to_string(listen) + "; x; 1; 0; ; " +
           (udp ? "1" : "0") + "; " + (off ? "1" : "0") + ";\n";
  };
  WriteIni("[PortMapping]\n" + rule("Holder", "127.0.0.1", port, false, false) +
               rule("AnyAddress", "0.0.0.0", port, false, true) + rule("Udp", "127.0.0.1", port, true, true) +
               rule("OtherAddress", "127.0.0.2", port, false, true) + rule("Socks", "0.0.0.0", socks, false, true) +
               // Written by hand: ports that read as 0, which would never listen or connect.
               rule("NoListen", "127.0.0.1", 0, false, true) +
               "NoDest=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(FreePort()) + "; x; 70000; 0; ; 0; 1;\n",
           "EnableSocks5=1\nSocks5Port=" + std::to_string(socks) + "\n");
  Running run;
  run.Open(10);
  const QString taken = ToQt(LoadStr(2112));
  struct Case {
    const char* rule;
    QString refusal;  // empty: switched on
  };
  const Case cases[] = {
      {"AnyAddress", taken.arg(QString::number(port), ToQt(LoadStr(1300)) + QStringLiteral(" 'Holder'"))},
      {"Socks", taken.arg(QString::number(socks), QStringLiteral("SOCKS5"))},
      {"NoListen", ToQt(LoadStr(2162)).arg(QStringLiteral("NoListen"), QStringLiteral("слушающий"))},
      {"NoDest", ToQt(LoadStr(2162)).arg(QStringLiteral("NoDest"), QStringLiteral("целевой"))},
      {"Udp", {}},           // the other protocol
      {"OtherAddress", {}},  // another address of the host
  };
  TDGrid* grid = run.PortMaps().Grid();
  for (const Case& c : cases) {
    // Each case starts from the file's state, with ConfigChanged at 0.
    run.Conf().CancelConfigPage();
    SelectRule(grid, c.rule);
    QString shown;
    const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { shown = b.text(); });
    run.PortMaps().Run(TFormPortMap::kSwitch);
    testing::StopAnswering(answer);
    EXPECT_EQ(shown, c.refusal) << c.rule;
    // A refused switch leaves the rule off. An allowed one turns it on and sets bit 128, and only
    // that bit.
    EXPECT_EQ(CurrentRule<tagPortMapCnf>(grid)->Disabled, c.refusal.isEmpty() ? 0 : 1) << c.rule;
    EXPECT_EQ(run.Conf().ConfigChanged(), c.refusal.isEmpty() ? 128 : 0) << c.rule;
  }
  // Switching off asks nothing, whatever listens there.
  run.Conf().CancelConfigPage();
  SelectRule(grid, "Holder");
  // Holder is on and listening; switching it off shows no box.
  run.PortMaps().Run(TFormPortMap::kSwitch);
  EXPECT_EQ(CurrentRule<tagPortMapCnf>(grid)->Disabled, 1);
}

// Two rules on one port written into the file by hand: the next Apply of the
// page is refused, the clashing rule selected, and the file left as it was.
TEST_F(RulePagesTest, AnApplyOverAClashTheFileAlreadyHeldIsRefusedWithItsRuleSelected) {
  const int port = FreePort();
  const std::string tail = "; x; 1; 0; ; 0; ";
  WriteIni("[PortMapping]\nHolder=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(port) + tail + "0;\n" +
           "Twin=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(port) + tail + "0;\n" +
           "Spare=0; 0.0.0.0; 0.0.0.0; 127.0.0.1; " + std::to_string(FreePort()) + tail + "1;\n");
  Running run;
  run.Open(10);
  const std::string before = Ini();
  TDGrid* grid = run.PortMaps().Grid();
  SelectRule(grid, "Spare");
  run.PortMaps().Run(TFormPortMap::kSwitch);  // a change of the page: the switch itself allows it
  ASSERT_EQ(CurrentRule<tagPortMapCnf>(grid)->Disabled, 0);
  QString shown;
  const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { shown = b.text(); });
  // Apply checks every enabled rule and finds Holder and Twin on one port. It is refused with a
  // box naming the other rule of the pair and selects the clashing one.
  EXPECT_FALSE(run.Conf().ApplyConfigPage());
  testing::StopAnswering(answer);
  const std::string selected = CurrentRule<tagPortMapCnf>(grid)->Name;
  // Either rule of the pair may be the one selected.
  ASSERT_TRUE(selected == "Holder" || selected == "Twin") << selected;
  const QString other = QString::fromStdString(selected == "Holder" ? "Twin" : "Holder");
  EXPECT_EQ(shown, ToQt(LoadStr(2112)).arg(QString::number(port), ToQt(LoadStr(1300)) + " '" + other + "'"));
  // A refused Apply leaves the file byte for byte as it was.
  EXPECT_EQ(Ini(), before);
}

// The relative luminance contrast of two colours (1 to 21).
double Contrast(const QColor& a, const QColor& b) {
  // Each sRGB channel is made linear, then weighted by 0.2126, 0.7152 and 0.0722 for red, green
  // and blue.
  auto luminance = [](const QColor& c) {
    auto channel = [](int v) {
      const double x = v / 255.0;
      return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  double x = luminance(a), y = luminance(b);
  if (x < y) std::swap(x, y);
  // The lighter colour goes on top: white over black gives 1.05 / 0.05 = 21, and any colour over
  // itself gives 1.
  return (x + 0.05) / (y + 0.05);
}

// A cell as the grid draws it, and how well its text stands out from its
// ground (its commonest colour).
struct CellLook {
  QImage image;
  double contrast = 0;
};
CellLook LookOfCell(TDGrid* grid, int row, int col) {
  // Grabs the whole viewport as drawn. The cell's rectangle is shrunk by 1 px on the top and left
  // and 2 px on the bottom and right, so the grid lines stay out.
  const QImage all = grid->viewport()->grab().toImage();
  CellLook look;
  look.image = all.copy(grid->visualRect(grid->model()->index(row, col)).adjusted(1, 1, -2, -2));
  std::map<QRgb, int> counts;
  for (int y = 0; y < look.image.height(); ++y)
    for (int x = 0; x < look.image.width(); ++x) ++counts[look.image.pixel(x, y)];
  QRgb ground = 0;
  int most = 0;
  // The commonest colour is the ground. On a tie the first in the map's QRgb order is kept.
  for (const auto& [rgb, n] : counts)
    if (n > most) most = n, ground = rgb;
  // The contrast is the highest any colour in the cell reaches against the ground, normally that
  // of the text.
  for (const auto& [rgb, n] : counts) look.contrast = std::max(look.contrast, Contrast(QColor(rgb), QColor(ground)));
  return look;
}

TEST_F(RulePagesTest, ASwitchedOffRowReadsWellAndLooksOffWhetherSelectedOrNot) {
  WriteIni("[Filters]\nGlobal=1; 0; 0, alpha.example, 0; 0, beta.example, 0;\n[PostRelays]\n"
           "a.lan=a; 25; a; 110; 0;\nb.lan=b; 25; b; 110; 0;\n[PortMapping]\n"
           "A=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; a; 1; 0; ; 0; 1;\nB=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; b; 1; 0; ; 0; 1;\n");
  Running run;
  struct Grid {
    int page;
    const char* name;
    // Sets the row's off flag directly in the row data, with no dialog and no page change.
    std::function<void(void*, bool)> switchOff;
  };
  const Grid grids[] = {
      {10, "SgPortMap", [](void* r, bool off) { static_cast<tagPortMapCnf*>(r)->Disabled = off; }},
      {7, "SgPostRelay", [](void* r, bool off) { static_cast<tagPostRelayCnf*>(r)->Disabled = off; }},
      {4, "SgFilter", [](void* r, bool off) { static_cast<tagFilterCnf*>(r)->Off = off; }},
  };
  for (const Grid& g : grids) {
    run.Open(g.page);
    TDGrid* grid = Child<TDGrid>(*run.Conf().Page(g.page), g.name);
    ASSERT_EQ(grid->DataRowCount(), 2) << g.name;
    // The grid gets focus, so its selection is drawn as it is while the grid is in use.
    grid->setFocus();
    for (bool selected : {false, true}) {
      // Row 0 is looked at both when it is the selected row and when row 1 is.
      grid->SetDataRow(selected ? 0 : 1);
      QImage looks[2];
      for (bool off : {false, true}) {
        g.switchOff(grid->Data(0), off);
        const CellLook look = LookOfCell(grid, 0, 0);
        // Text must reach at least 3:1 against the cell's ground, on or off, selected or not.
        EXPECT_GE(look.contrast, 3.0) << g.name << (selected ? " selected" : "") << (off ? " off" : " on");
        looks[off] = look.image;
      }
      // An off row must look different from the same row on.
      EXPECT_NE(looks[0], looks[1]) << g.name << (selected ? " selected" : "");
    }
  }
}

// A screen reader hears the rule and filter grids' columns by their
// captions, never as "1", "2", ..., and each cell by the text it shows.
TEST_F(RulePagesTest, AScreenReaderHearsTheGridsCaptionsAndCells) {
  WriteIni("[Filters]\nGlobal=1; 0; 0, alpha.example, 0;\n[PostRelays]\na.lan=a; 25; a; 110; 0;\n[PortMapping]\n"
           "A=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 0; a; 1; 0; ; 0; 1;\n");
  Running run;
  const struct Grid {
    int page;
    const char* name;
    QString first;  // the first row's first cell
  } grids[] = {{10, "SgPortMap", "A"}, {7, "SgPostRelay", "a.lan"}, {4, "SgFilter", "alpha.example"}};
  for (const Grid& g : grids) {
    SCOPED_TRACE(g.name);
    run.Open(g.page);
    TDGrid* grid = Child<TDGrid>(*run.Conf().Page(g.page), g.name);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(table, nullptr);
    int headers = 0;
    for (int i = 0; i < table->childCount(); ++i) {
      QAccessibleInterface* cell = table->child(i);
      // Only the column header children are checked; cells are skipped.
      if (!cell || cell->role() != QAccessible::ColumnHeader) continue;
      const QString name = cell->text(QAccessible::Name);
      // Each header is named by its caption, the text CellText gives for that column at row 0, not
      // by its number.
      EXPECT_EQ(name, grid->CellText(headers, 0));
      EXPECT_FALSE(name.isEmpty()) << headers;
      EXPECT_NE(name, QString::number(headers + 1));
      ++headers;
    }
    // Every column has one header, so none was left unnamed.
    EXPECT_EQ(headers, grid->ColCount());
    ASSERT_NE(table->tableInterface(), nullptr);
    // The first cell is heard by the text it shows.
    EXPECT_EQ(table->tableInterface()->cellAt(0, 0)->text(QAccessible::Name), g.first);
  }
}

TEST_F(RulePagesTest, AnEmptyGridShowsNoHighlightedBlankRow) {
  WriteIni("[Filters]\nGlobal=1; 0; 0, alpha.example, 0;\n");
  Running run;
  run.Open(4);
  TDGrid* grid = Child<TDGrid>(*run.Conf().Page(4), "SgFilter");
  // Looks for a pixel exactly in the palette's highlight colour.
  auto highlighted = [&] {
    grid->setFocus();
    const QImage shown = grid->viewport()->grab().toImage();
    const QRgb highlight = grid->palette().color(QPalette::Highlight).rgb();
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        if (shown.pixel(x, y) == highlight) return true;
    return false;
  };
  // The deny list's single row is drawn highlighted.
  EXPECT_TRUE(highlighted());  // the deny list's one entry
  // Tab 1 shows the allow list, which is empty, so no row should be highlighted.
  Child<QTabBar>(*run.Conf().Page(4), "TabFilter")->setCurrentIndex(1);  // the allow list: empty
  ASSERT_EQ(grid->DataRowCount(), 0);
  EXPECT_FALSE(highlighted());
  // Page 10 has no port-mapping rules in the file.
  run.Open(10);  // no rules either
  grid = run.PortMaps().Grid();
  ASSERT_EQ(grid->DataRowCount(), 0);
  EXPECT_FALSE(highlighted());
}

TEST_F(RulePagesTest, EveryEditOfTheRuleAndRestrictionDialogsCarriesItsOwnAccessibleName) {
  WriteIni();
  Running run;
  run.Open(10);
  TAddRestF restrictions;
  TFormRangeA range;
  // The port-map, relay, restriction, filter and range dialogs.
  QWidget* dialogs[] = {run.PortMaps().Dialog(), run.Relays().Dialog(), &restrictions, &FormFilter(&run.form), &range};
  for (QWidget* dialog : dialogs) {
    QSet<QString> names;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w)) continue;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      // Uses the accessible interface's name, or the widget's accessibleName when there is no
      // interface.
      const QString name = a ? a->text(QAccessible::Name) : w->accessibleName();
      EXPECT_FALSE(name.isEmpty()) << dialog->objectName().toStdString() << " " << w->objectName().toStdString();
      EXPECT_FALSE(names.contains(name)) << name.toStdString();  // two alike would not tell the fields apart
      names.insert(name);
    }
  }
}

}  // namespace
}  // namespace qv
