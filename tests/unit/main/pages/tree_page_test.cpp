// The connections tree page: drawn from a tree made by hand, then with the
// gateway running in the same process and downloads held open through it.
#include "main/pages/tree/tree_page.h"

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <future>
#include <sstream>

#include "core/live.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using testing::EnsureApp;
using testing::Fetch;

// A tree made by hand (no gateway): emptied again at the end.
class HandMadeTree : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApp(); }
  void TearDown() override {
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ClientsList.clear();
  }
  t_client& AddClient(uint32_t hostOrderIp, int32_t idle) {
    RecursiveGuard lock(Records().hMutexUsers);
    auto c = std::make_unique<t_client>();
    c->Ip = htonl(hostOrderIp);
    c->IdleSeconds = idle;
    Live().ClientsList.push_back(std::move(c));
    return *Live().ClientsList.back();
  }
  t_session& AddSession(t_client& c, t_user& u) {
    RecursiveGuard lock(Records().hMutexUsers);
    auto s = std::make_unique<t_session>();
    s->User = &u;
    c.Sessions.push_back(std::move(s));
    return *c.Sessions.back();
  }
  static void Paint(TreePage& page) { page.grab(); }

  t_user ivan_;
};

TEST_F(HandMadeTree, RowsTextsGreyRowsAndTheScrollBar) {
  TreePage page;
  page.resize(500, 200);
  page.show();
  Paint(page);
  EXPECT_EQ(page.Shown().Total, 0);
  EXPECT_FALSE(page.SBTC()->isEnabled());

  ivan_.Name = text::Utf8ToCp1251("Иван");
  ivan_.Login = "ivan";
  t_client& a = AddClient(0x0A000002, 3);
  t_session& s = AddSession(a, ivan_);
  s.Counters.BytesOut = 5'000'000'000;  // beyond 32 bits
  s.Counters.BytesIn = 7;
  s.Counters.TimeMs = 61'000;
  t_client& b = AddClient(0x0A000003, -1);
  AddSession(b, ivan_).CloseRequest = 1;
  Paint(page);
  const TreeSnapshot& shown = page.Shown();
  ASSERT_EQ(shown.Total, 4);
  ASSERT_EQ(shown.Rows.size(), 4u);
  EXPECT_EQ(shown.Rows[0].Text, "10.0.0.2, idle=" + SecondsToHms(3));
  EXPECT_FALSE(shown.Rows[0].Grey);
  EXPECT_EQ(shown.Rows[1].Text, text::Utf8ToCp1251("Иван") + " (ivan), 5000000000/7, time=" + SecondsToHms(61) +
                                    ", idle=" + SecondsToHms(0));
  EXPECT_EQ(shown.Rows[2].Text, "10.0.0.3, idle=-1");
  EXPECT_TRUE(shown.Rows[2].Grey);
  EXPECT_TRUE(shown.Rows[3].Grey);
  EXPECT_EQ(ConnectionRowText("HTTP", 1, 2, "http://u:secret@h/"), "HTTP, 1/2, http://u:***@h/");
  // A client's name is shown, never obeyed, and stays on its row.
  EXPECT_EQ(ConnectionRowText("Socks5", 0, 0, "evil\n\x1b]2;x\x07\xC2\x9B:443"),
            "Socks5, 0/0, evil\\x0A\\x1B]2;x\\x07\\xC2\\x9B:443");

  // More rows than fit: the bar's maximum is what does not fit.
  for (int i = 0; i < 30; ++i) AddClient(0x0A000100 + i, 0);
  Paint(page);
  const int fit = (page.height() - 2) / TreePage::kRowHeight;
  EXPECT_TRUE(page.SBTC()->isEnabled());
  EXPECT_EQ(page.SBTC()->maximum(), 34 - fit);
  page.SBTC()->setValue(page.SBTC()->maximum());
  Paint(page);
  EXPECT_EQ(page.Shown().First, 34 - fit);
  EXPECT_EQ(page.Shown().Rows.back().Text.substr(0, 12), "10.0.1.29, i");
}

TEST_F(HandMadeTree, AClickSelectsTheButtonSaysWhatItDoesAndGoesInItsSixthSecond) {
  TreePage page;
  page.resize(500, 300);
  page.show();
  t_client& a = AddClient(0x0A000002, 0);
  t_session& s = AddSession(a, ivan_);
  struct Case {
    int row;
    TreeLevel level;
    int caption;
  } cases[] = {{0, kTreeClient, 25}, {1, kTreeSession, 26}};
  for (const Case& c : cases) {
    QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(40, TreePage::kRowHeight * c.row + 8));
    Paint(page);
    EXPECT_EQ(page.SelectedLevel(), c.level);
    EXPECT_TRUE(page.Button10()->isVisible());
    EXPECT_EQ(page.Button10()->text(), ToQt(LoadStr(c.caption)));
    EXPECT_EQ(page.Button10()->y(), TreePage::kRowHeight * c.row + 2 + 50);
  }
  // Each of its captions is read whole on it.
  for (int text : TreeButton::kCaptions)
    EXPECT_LE(page.Button10()->fontMetrics().horizontalAdvance(ToQt(LoadStr(text))), page.Button10()->width() - 8)
        << text;
  for (int second = 1; second <= 5; ++second) {
    page.TickTreeButton();
    EXPECT_TRUE(page.Button10()->isVisible()) << second;
  }
  page.TickTreeButton();
  EXPECT_FALSE(page.Button10()->isVisible());
  EXPECT_EQ(page.SelectedLevel(), kTreeNone);

  // The session chosen, then the button: the session is asked to close.
  QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(40, TreePage::kRowHeight + 8));
  Paint(page);
  page.Button10()->click();
  EXPECT_EQ(s.CloseRequest, 1);
  EXPECT_FALSE(page.Button10()->isVisible());

  // A click below the last row clears the selection.
  QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(40, 250));
  Paint(page);
  EXPECT_EQ(page.SelectedLevel(), kTreeNone);
  EXPECT_FALSE(page.Button10()->isVisible());
}

// A row too near the bottom for the button to fit below it: the button sits
// at the bottom edge, the page paints once, and the button still goes in
// its sixth second.
TEST_F(HandMadeTree, TheButtonOfABottomRowNeitherRepaintsThePageWithoutEndNorStays) {
  TreePage page;
  page.resize(500, 290);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  for (int i = 0; i < 30; ++i) AddClient(0x0A000100 + i, 0);
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  page.installEventFilter(&counter);
  const int last = (page.height() - 2) / TreePage::kRowHeight - 1;
  QTest::mouseClick(&page, Qt::LeftButton, {}, QPoint(40, TreePage::kRowHeight * last + 8));
  QTest::qWait(100);
  EXPECT_EQ(page.SelectedLevel(), kTreeClient);
  EXPECT_EQ(page.Button10()->geometry().bottom(), page.height() - 1);
  counter.paints = 0;
  for (int second = 1; second <= 6; ++second) {
    QTest::qWait(50);
    EXPECT_EQ(page.TreeButtonAge(), second - 1);
    page.TickTreeButton();
  }
  EXPECT_FALSE(page.Button10()->isVisible());
  EXPECT_LE(counter.paints, 2);  // the one after the button went
  page.removeEventFilter(&counter);
}

// With the gateway: downloads held open from two client addresses.
class TreeWithGatewayTest : public testing::WindowedGatewayTest {
 protected:
  int IdleClient() const override { return 0; }
};

TEST_F(TreeWithGatewayTest, HeldDownloadsShowTheButtonEndsASessionAndCutsAClientOff) {
  Running run;
  run.form.show();
  TreePage& tree = *run.form.Tree();
  run.form.PageControl()->setCurrentWidget(&tree);
  const std::string origin = "http://127.0.0.1:" + std::to_string(run.origin.port());
  auto hold = [&](const std::string& login, const std::string& pw, const std::string& path, const char* from) {
    const int proxy = port_, originPort = run.origin.port();
    return std::async(std::launch::async, [=] { return Fetch(proxy, originPort, login, pw, path, from); });
  };
  std::future<std::string> one = hold("user1", "pw1", "/hold1", "127.0.0.1");
  std::future<std::string> two;
  std::future<std::string> more, refused;
  auto rows = [&] {
    tree.grab();
    std::vector<std::string> out;
    for (const TreeRow& r : tree.Shown().Rows) out.push_back(text::Cp1251ToUtf8(r.Text));
    return out;
  };
  auto rowOf = [&](const std::string& start) {
    const auto all = rows();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(start, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  auto click = [&](int row) {
    QTest::mouseClick(&tree, Qt::LeftButton, {}, QPoint(60, TreePage::kRowHeight * row + 8));
    tree.grab();
  };
  int state = 0;
  std::vector<std::string> seen;
  Every20ms(run.loop, [&] {
    switch (state) {
      case 0: {  // both downloads under way: client, session, connection each
        const auto all = rows();
        if (!two.valid()) {  // the second client once the first is in: rows in a known order
          if (all.size() >= 3 && all[2].find("/hold1") != std::string::npos)
            two = hold("user2", "pw2", "/hold2", "127.0.0.2");
          return;
        }
        if (all.size() < 6 || all[2].find("hold") == std::string::npos || all[5].find("hold") == std::string::npos)
          return;
        seen = all;
        // The session of user1 asked to close while its download goes on:
        // user1's next request opens a session of its own.
        {
          RecursiveGuard lock(Records().hMutexUsers);
          Live().ClientsList[0]->Sessions[0]->CloseRequest = 1;
        }
        more = hold("user1", "pw1", "/hold3", "127.0.0.1");
        state = 1;
        return;
      }
      case 1: {
        RecursiveGuard lock(Records().hMutexUsers);
        t_client& c = *Live().ClientsList[0];
        if (c.Sessions.size() < 2 || c.Sessions[1]->Conns.empty()) {
          ASSERT_TRUE(!c.Sessions.empty() && c.Sessions[0]);
          EXPECT_EQ(c.Sessions[0]->Conns.size(), 1u);  // never joined the closing session
          return;
        }
        state = 2;
        return;
      }
      case 2: {  // the new session's row: its button ends it and its download
        int target = -1;
        const auto all = rows();
        for (size_t i = 0; i < all.size(); ++i)
          if (all[i].find("/hold3") != std::string::npos) target = static_cast<int>(i) - 1;
        if (target < 0) return;
        click(target);
        EXPECT_EQ(tree.Button10()->text(), ToQt(LoadStr(26)));
        tree.Button10()->click();
        state = 3;
        return;
      }
      case 3:  // its download ends; the closing session's goes on
        if (more.wait_for(0s) != std::future_status::ready) return;
        EXPECT_EQ(more.get().find("HTTP/1.1 200"), 0u);
        EXPECT_NE(one.wait_for(0s), std::future_status::ready);
        state = 4;
        return;
      case 4: {  // cut off 127.0.0.2: its download ends, its next connection gets nothing
        const int row = rowOf("127.0.0.2");
        if (row < 0) return;
        click(row);
        EXPECT_EQ(tree.Button10()->text(), ToQt(LoadStr(25)));
        tree.Button10()->click();
        refused = hold("user2", "pw2", "/x", "127.0.0.2");
        state = 5;
        return;
      }
      case 5:
        if (two.wait_for(0s) != std::future_status::ready || refused.wait_for(0s) != std::future_status::ready)
          return;
        EXPECT_EQ(refused.get(), "");
        state = 6;
        return;
      case 6:  // the ended sessions reach the session log
        if (SessionLog().find("user1") == std::string::npos) return;
        state = 7;
        run.loop.RequestQuit(0);
        return;
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_EQ(state, 7);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].rfind("127.0.0.1, idle=", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("Пользователь 1 (user1), ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2].rfind("GET, ", 0), 0u) << seen[2];
  EXPECT_NE(seen[2].find(origin + "/hold1"), std::string::npos) << seen[2];
  EXPECT_EQ(seen[3].rfind("127.0.0.2, idle=", 0), 0u) << seen[3];
  EXPECT_EQ(seen[4].rfind("Пользователь 2 (user2), ", 0), 0u) << seen[4];
  EXPECT_NE(seen[5].find(origin + "/hold2"), std::string::npos) << seen[5];
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

// The data connection of an ftp:// download is the HTTP connection's child:
// its own row right under the HTTP one, its own counters, its own end.
TEST_F(TreeWithGatewayTest, AnFtpDownloadsDataConnectionIsItsHttpConnectionsChild) {
  testing::HeldFtp ftp;
  Running run;
  run.form.show();
  TreePage& tree = *run.form.Tree();
  run.form.PageControl()->setCurrentWidget(&tree);
  const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/held.bin";
  const std::string url2 = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/held2.bin";
  auto download = [&](const std::string& u) {
    const int proxy = port_;
    return std::async(std::launch::async, [=] { return testing::FetchUrl(proxy, u, "user1", "pw1"); });
  };
  std::future<std::string> one = download(url), two;
  auto rowOf = [&](const std::string& start) {
    tree.grab();
    const auto& rows = tree.Shown().Rows;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].Text.rfind(start, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  // The live records: the data connection and its links, under the lock.
  auto linked = [](const std::string& u) {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const TProxyThread* d : Live().ConnList)
      if (d->ConnType == kConnHttpFtpData && d->GetUrl() == u)
        return d->Parent && d->Parent->Child == d && d->Parent->ConnType == kConnHttp && d->Session &&
               d->Session == d->Parent->Session;
    return false;
  };
  auto requestLines = [&](const std::string& u) {
    std::vector<std::string> found;
    std::istringstream in(Log(".log"));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.size() > u.size() && l.compare(l.size() - u.size(), u.size(), u) == 0) found.push_back(l);
    }
    return found;
  };
  int state = 0;
  std::vector<std::string> seen;
  Every20ms(run.loop, [&] {
    switch (state) {
      case 0: {  // the first bytes have come: session, HTTP row, its data row
        const int data = rowOf("FTP_DATA, 0/5, " + url);
        if (data < 0) return;
        for (const TreeRow& r : tree.Shown().Rows) seen.push_back(text::Cp1251ToUtf8(r.Text));
        EXPECT_EQ(data, 3);
        EXPECT_TRUE(linked(url));
        ftp.More(true);
        state = 1;
        return;
      }
      case 1: {  // its counters grow; the window breaks it
        const int data = rowOf("FTP_DATA, 0/11, " + url);
        if (data < 0) return;
        QTest::mouseClick(&tree, Qt::LeftButton, {}, QPoint(60, TreePage::kRowHeight * data + 8));
        tree.grab();
        EXPECT_EQ(tree.Button10()->text(), ToQt(LoadStr(27)));
        tree.Button10()->click();
        state = 2;
        return;
      }
      case 2: {  // the download ends with what came; both rows go, each with its line
        if (one.wait_for(0s) != std::future_status::ready || rowOf("GET") >= 0 || rowOf("FTP_DATA") >= 0) return;
        const std::string got = one.get();
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK", 0), 0u) << got;
        EXPECT_EQ(got.substr(got.size() - 11), "helloworld!") << got;
        const auto lines = requestLines(url);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("HTTP_FTP_DATA, ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(", 11, 0, " + url), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].rfind("HTTP, ", 0), 0u) << lines[1];
        ftp.More(false);
        two = download(url2);
        state = 3;
        return;
      }
      case 3:  // a second download held while the gateway stops
        if (rowOf("FTP_DATA, 0/5, " + url2) < 0) return;
        EXPECT_TRUE(linked(url2));
        state = 4;
        run.loop.RequestQuit(0);
        return;
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_EQ(state, 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].rfind("Пользователь 1 (user1), ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2].rfind("GET, ", 0), 0u) << seen[2];
  EXPECT_NE(seen[2].find(url), std::string::npos) << seen[2];
  EXPECT_TRUE(run.gateway.Stop());
  const auto lines = requestLines(url2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("HTTP_FTP_DATA, ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", 5, 0, " + url2), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("HTTP, ", 0), 0u) << lines[1];
  two.get();  // the client was let go
  run.loop.Close();
}

}  // namespace
}  // namespace qv
