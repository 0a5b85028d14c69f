// The live monitor page: its lines alone, then with the gateway running in
// the same process and requests going through its proxy.
#include "main/pages/monitor/monitor_page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <future>
#include <iostream>

#include "core/logs.h"
#include "core/url.h"
#include "main/editor/filter_editor.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "proxy/access.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/widgets/qt_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using testing::EnsureApp;
using testing::Fetch;

// A request line as the log writes it for a URL.
std::string RequestLineFor(const std::string& url) {
  return "HTTP, Ivan, ivan, 10.0.0.2, 15.12.26, 10:00:00, h, 1, 2, 3, " + LogUrl(url);
}

// The URL with "user:password@" put before its host.
std::string InsertCredentials(const std::string& url, std::string_view credentials) {
  std::string out = url;
  out.insert(url.find("//") + 2, credentials);
  return out;
}

TEST(MonitorLine, TheUrlIsTheRestAfterTheTenthCommaAndTheLoginField2) {
  struct Case {
    std::string line, login, url;
  } cases[] = {
      {"HTTP, Ivan, ivan, 10.0.0.2, 15.12.26, 10:00:00, h, 1, 2, 3, http://h/a,b?x=1,2", "ivan", "http://h/a,b?x=1,2"},
      {"HTTP, Ivan, ivan , 10.0.0.2, 15.12.26, 10:00:00, h, 1, 2, 3, http://u:***@h/", "ivan", "http://u:***@h/"},
      {"CLOSE_SESSION, Ivan, ivan, 10.0.0.2, 15.12.26, 10:00:00, 0, 0", "ivan", ""},
      {"Открытие сокета 'HTTP', порт=8080; - Ok", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MonitorLineLogin(c.line), c.login) << c.line;
    EXPECT_EQ(MonitorLineUrl(c.line), c.url) << c.line;
  }
}

// The entry the monitor offers for a URL, put in a user's deny list, refuses
// that very URL as the proxy's filters see it, and no more than the URL's
// own characters allow.
TEST(MonitorFilterPattern, TheEntryRefusesTheUrlPickedAndNoLookAlike) {
  struct Case {
    std::string url;      // as the client sent it
    std::string pattern;  // offered for the line that shows it
    std::string allowed;  // a URL the entry must let through
  } cases[] = {
      // The query is not matched; its "?" would have been a wildcard.
      {"http://host/slow/0?deny-me", "http://host/slow/0", "http://host/slow/0Xdeny-me"},
      {"http://host/a*b", "http://host/a?b", "http://host/aXYZb"},
      {"http://h/a,b;c?x=1,2", "http://h/a?b?c", "http://h/a?b"},
      // Credentials are not part of the URL: never written, and the entry
      // refuses the URL with any of them or none.
      {"http://u:secret@h/x?q", "http://h/x", "http://h/y"},
      {"ftp://anon@h/", "ftp://h/", "ftp://h/a"},
      {"http://a?@h:81/x/deny-me.gif", "http://h:81/x/deny-me.gif", "http://a/"},
      // An "@" past the host is the path's own.
      {"http://h/a@b", "http://h/a@b", "http://h/a"},
      {"http://u:secret@h:81/p@q?x", "http://h:81/p@q", "http://h:81/p"},
      // A byte the line shows escaped is one character.
      {"http://h/\x01\x98" "x", "http://h/??x", "http://h/x"},
      {"http://h/" + std::string(3000, 'a'), "http://h/" + std::string(kMaxMonitorPattern - 9, 'a') + "*", "http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string pattern = MonitorFilterPattern(MonitorLineUrl(RequestLineFor(c.url)));
    EXPECT_EQ(pattern, c.pattern);
    const std::string deny = "1; 0; 0, " + pattern + ", 0; ";
    const FilterStrings lists = {"", deny, "", "", "", ""};
    EXPECT_FALSE(UrlFiltersAllow(c.url, lists));
    EXPECT_TRUE(UrlFiltersAllow(c.allowed, lists)) << c.allowed;
    // The same URL with other credentials, or none, or another query.
    const std::string bare = UrlWithoutCredentialsAndQuery(c.url);
    for (const std::string& other : {bare, bare + "?q", InsertCredentials(bare, "v:w@"), InsertCredentials(bare, "z?@")})
      EXPECT_FALSE(UrlFiltersAllow(other, lists)) << other;
  }
}

// A long line drawn from its shown part alone looks as the whole line
// drawn and clipped, at the view's start, in its middle and at its end.
TEST(MonitorLineDrawing, TheShownPartOfALongLineLooksAsTheWholeLine) {
  EnsureApp();
  std::string text;
  while (text.size() < 7600) text += "GET http://host/path/0123456789?q=" + text::Utf8ToCp1251("Привет") + "&x=";
  const QFont font = QApplication::font();
  const std::vector<qreal> advance = CharAdvances(font);
  qreal whole = 0;
  for (const char c : text) whole += advance[static_cast<unsigned char>(c)];
  const QSize view(400, 14);
  for (const int scrolled : {0, static_cast<int>(whole / 2), static_cast<int>(whole) - view.width() + 4}) {
    SCOPED_TRACE(scrolled);
    const QRect cell(-scrolled, 0, static_cast<int>(whole) + 8, view.height());
    QImage shown(view, QImage::Format_RGB32), clipped(view, QImage::Format_RGB32);
    shown.fill(Qt::white);
    clipped.fill(Qt::white);
    {
      QPainter p(&shown);
      p.setFont(font);
      DrawShownText(p, cell, QRect(QPoint(0, 0), view), text, advance);
    }
    {
      QPainter p(&clipped);
      p.setFont(font);
      p.drawText(cell.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ToQt(text));
    }
    QImage blank(view, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_NE(shown, blank);  // the view's part of the line is there
    EXPECT_EQ(shown, clipped);
  }
}

std::string RequestLine(int i) {
  return "HTTP, Ivan, ivan, 10.0.0.2, 15.12.26, 10:00:00, h, 1, 2, 3, http://h/" + std::to_string(i);
}

// A line as the page shows it: added, then its batch flushed.
void Add(MonitorPage& page, const std::string& line) {
  page.AddMonitorLine(line);
  page.FlushLines();
}

TEST(MonitorPageLines, ABatchFollowsTheLastLineOnlyWhenItWasCurrent) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 400);
  page.show();
  for (int i = 0; i < 3; ++i) page.AddMonitorLine(RequestLine(i));
  EXPECT_TRUE(page.EdMonitorUrl()->text().isEmpty());  // not yet shown
  // The batch's timer shows it (late on a loaded machine: waited for).
  EXPECT_TRUE(QTest::qWaitFor([&] { return !page.EdMonitorUrl()->text().isEmpty(); }, 10000));
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 3);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/2");
  page.DGMonitor()->SetDataRow(0);
  for (int i = 3; i < 6; ++i) page.AddMonitorLine(RequestLine(i));
  page.FlushLines();
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 6);
  EXPECT_EQ(page.DGMonitor()->DataRow(), 0);
}

TEST(MonitorPageLines, TrimsFrom111To101FollowsOnlyTheLastLineAndDropsLinesWhilePaused) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 400);
  page.show();
  for (int i = 0; i < 110; ++i) Add(page, RequestLine(i));
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 110);
  EXPECT_EQ(page.DGMonitor()->DataRow(), 109);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/109");
  EXPECT_TRUE(page.SbMonitorAddFlt()->isEnabled());
  Add(page, RequestLine(110));
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 111);
  Add(page, RequestLine(111));
  ASSERT_EQ(page.DGMonitor()->DataRowCount(), 101);
  ASSERT_EQ(page.LineCount(), 101);
  EXPECT_EQ(static_cast<tagMonitorS*>(page.DGMonitor()->Data(0))->Text, RequestLine(11));
  EXPECT_EQ(page.Line(100)->Text, RequestLine(111));
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/111");

  // An older line current: new lines leave it there.
  page.DGMonitor()->SetDataRow(50);
  Add(page, RequestLine(112));
  EXPECT_EQ(page.DGMonitor()->DataRow(), 50);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/61");

  // A line without a URL: nothing to add as a filter.
  page.DGMonitor()->SetDataRow(101);
  Add(page, "CLOSE_SESSION, Ivan, ivan, 10.0.0.2, 15.12.26, 10:00:00, 0, 0");
  EXPECT_TRUE(page.EdMonitorUrl()->text().isEmpty());
  EXPECT_FALSE(page.SbMonitorAddFlt()->isEnabled());

  page.SbMonitorStop()->click();
  EXPECT_TRUE(page.MonitorPaused());
  const int before = page.LineCount();
  Add(page, RequestLine(113));
  EXPECT_EQ(page.LineCount(), before);
  page.SbMonitorStop()->click();
  Add(page, RequestLine(114));
  EXPECT_EQ(page.Line(page.LineCount() - 1)->Text, RequestLine(114));

  page.SbMonitorClear()->click();
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 0);
  EXPECT_TRUE(page.EdMonitorUrl()->text().isEmpty());

  // A batch longer than a trim (a busy gateway) is followed to its last line.
  for (int i = 200; i < 320; ++i) page.AddMonitorLine(RequestLine(i));
  page.FlushLines();
  EXPECT_LE(page.DGMonitor()->DataRowCount(), 111);
  EXPECT_EQ(page.DGMonitor()->DataRow(), page.DGMonitor()->DataRowCount() - 1);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/319");
}

// With an older line current each trim of 11 lines leaves the highlight,
// "URL:" and the view on their lines; the current line trimmed itself
// leaves no row current and "URL:" empty, so no other user's URL is offered.
TEST(MonitorPageLines, AcrossATrimTheCurrentRowAndTheViewStayOnTheirLines) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 300);
  page.show();
  TDGrid* grid = page.DGMonitor();
  for (int i = 0; i < 110; ++i) Add(page, RequestLine(i));
  grid->SetDataRow(60);
  grid->SetTopRow(50 + 1);
  ASSERT_EQ(grid->verticalScrollBar()->value(), 50);
  const auto selectedRows = [grid] {
    int n = 0;
    for (int r = 1; r <= grid->DataRowCount(); ++r) n += (grid->CellState(0, r, false) & gdSelected) != 0;
    return n;
  };
  Add(page, RequestLine(110));
  Add(page, RequestLine(111));  // trims 11
  ASSERT_EQ(grid->DataRowCount(), 101);
  EXPECT_EQ(grid->DataRow(), 49);
  EXPECT_EQ(static_cast<const tagMonitorS*>(grid->Data(grid->DataRow()))->Text, RequestLine(60));
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/60");
  EXPECT_EQ(grid->verticalScrollBar()->value(), 39);  // line 50 still first in view
  EXPECT_EQ(selectedRows(), 1);

  grid->SetDataRow(3);  // line 14, among the next 11 to go
  for (int i = 112; i < 123; ++i) Add(page, RequestLine(i));
  ASSERT_EQ(grid->DataRowCount(), 101);
  EXPECT_EQ(grid->DataRow(), -1);
  EXPECT_EQ(selectedRows(), 0);
  EXPECT_TRUE(page.EdMonitorUrl()->text().isEmpty());
  EXPECT_FALSE(page.SbMonitorAddFlt()->isEnabled());
  Add(page, RequestLine(123));  // new lines do not pick a row either
  EXPECT_EQ(grid->DataRow(), -1);
  QTest::keyClick(grid, Qt::Key_Down);  // a key chooses a row again
  EXPECT_EQ(grid->DataRow(), 0);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/22");
}

// A busy gateway's stream is painted with its batches alone, a few times a
// second: a trim (every 11 lines) paints nothing of its own.
TEST(MonitorPageLines, AStreamIsPaintedOnlyWithItsBatches) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 400);
  page.show();
  for (int i = 0; i < 110; ++i) Add(page, RequestLine(i));
  QApplication::processEvents();
  testing::PaintCounter counter(page.DGMonitor()->viewport());
  QElapsedTimer spent;
  spent.start();
  int lines = 0;
  while (spent.elapsed() < 1500) {
    page.AddMonitorLine(RequestLine(110 + lines++));
    QApplication::processEvents();  // the event loop turns between lines, as in the program
  }
  page.FlushLines();
  QApplication::processEvents();
  ASSERT_GE(lines, 550);  // 50 trims at least
  EXPECT_LE(counter.paints, spent.elapsed() / MonitorPage::kBusyFlushMs + 3);
  EXPECT_EQ(page.DGMonitor()->DataRow(), page.LineCount() - 1);  // following the last line
  EXPECT_EQ(page.EdMonitorUrl()->text(), ToQt("http://h/" + std::to_string(110 + lines - 1)));
}

TEST(MonitorPageLines, WhileHiddenLinesAreOnlyKeptAndTheGridTakesThemWhenShown) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 400);
  page.show();
  for (int i = 0; i < 5; ++i) Add(page, RequestLine(i));
  page.DGMonitor()->SetDataRow(2);  // an older line current
  page.hide();
  for (int i = 5; i < 130; ++i) Add(page, RequestLine(i));
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), 0);  // no grid work meanwhile
  EXPECT_LE(page.LineCount(), 111);
  page.show();
  EXPECT_EQ(page.DGMonitor()->DataRowCount(), page.LineCount());
  EXPECT_EQ(page.DGMonitor()->DataRow(), -1);  // the current line was trimmed away
  EXPECT_TRUE(page.EdMonitorUrl()->text().isEmpty());
  page.DGMonitor()->SetDataRow(page.LineCount() - 5);  // kept across a hide
  const auto firstInView = [&page] {
    return page.DGMonitor()->Data(page.DGMonitor()->verticalScrollBar()->value());
  };
  const void* top = firstInView();
  page.hide();
  Add(page, RequestLine(200));
  page.show();
  EXPECT_EQ(page.DGMonitor()->DataRow(), page.LineCount() - 6);
  EXPECT_EQ(firstInView(), top);  // the view too
  EXPECT_EQ(page.EdMonitorUrl()->text(), ToQt(MonitorLineUrl(page.Line(page.LineCount() - 6)->Text)));
  page.DGMonitor()->SetDataRow(page.LineCount() - 1);
  page.hide();
  Add(page, RequestLine(130));
  page.show();
  EXPECT_EQ(page.DGMonitor()->DataRow(), page.LineCount() - 1);  // following the last line
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/130");
  EXPECT_GT(page.Line(0)->Width, 0);
}

TEST(MonitorPageLines, ARightClickMakesItsRowCurrentAndOpensTheMenu) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 400);
  page.show();
  TDGrid* grid = page.DGMonitor();
  // The empty monitor has its menu too: Stop is there to press.
  QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, QPoint(10, 40));
  EXPECT_TRUE(page.PM4()->isVisible());
  page.PM4()->hide();
  for (int i = 0; i < 5; ++i) Add(page, RequestLine(i));
  const QPoint at(10, grid->BodyRowHeight() + grid->BodyRowHeight() / 2);  // the second line
  QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, at);
  EXPECT_EQ(grid->DataRow(), 1);
  EXPECT_EQ(page.EdMonitorUrl()->text(), "http://h/1");
  EXPECT_TRUE(page.PM4()->isVisible());
  page.PM4()->hide();
}

// Lines wider than the page bring the horizontal bar: the followed last
// line is still wholly in view, also when the page is shown again; Clear
// gives the column the whole width once the bars are gone.
TEST(MonitorPageLines, TheFollowedLineStaysWhollyInViewAndClearFillsTheWidth) {
  EnsureApp();
  MonitorPage page(nullptr);
  page.resize(600, 300);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  TDGrid* grid = page.DGMonitor();
  EXPECT_EQ(grid->BodyRowHeight(), 14);
  EXPECT_LE(grid->fontMetrics().height(), 13);  // a line whole in a row, its underscores too
  const auto lastInView = [grid](const char* what) {
    EXPECT_EQ(grid->DataRow(), grid->DataRowCount() - 1) << what;
    const int y = grid->rowViewportPosition(grid->DataRow());
    EXPECT_GE(y, 0) << what;
    EXPECT_LE(y + grid->BodyRowHeight(), grid->viewport()->height()) << what;
  };
  const std::string wide = RequestLine(0) + std::string(120, 'x');
  for (int i = 0; i < 40; ++i) {
    Add(page, i < 25 ? RequestLine(i) : wide);
    lastInView("added");
  }
  EXPECT_TRUE(grid->horizontalScrollBar()->isVisible());
  page.hide();
  for (int i = 0; i < 15; ++i) Add(page, RequestLine(i));
  page.show();
  QApplication::processEvents();
  lastInView("shown again");
  page.SbMonitorClear()->click();
  EXPECT_FALSE(grid->verticalScrollBar()->isVisible());
  EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());
  EXPECT_EQ(grid->ColWidths(0), grid->contentsRect().width());
}

// With the gateway: what the proxy does shows on the page and on standard
// output.
class MonitorWithGatewayTest : public testing::WindowedGatewayTest {
 protected:
  int IdleClient() const override { return 0; }  // a session ends right after its last connection
};

// Standard output into a file while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : saved_(dup(STDOUT_FILENO)), path_(path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int saved_;
  std::string path_;
};

// Clicks OK in the filter dialog once it is open.
void AcceptFilterDialog() {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer] {
    auto* form = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!form || form->objectName() != "TFormFilter") return;
    timer->stop();
    timer->deleteLater();
    form->findChild<QPushButton*>("BtOk")->click();
  });
  timer->start(10);
}

TEST_F(MonitorWithGatewayTest, RequestsShowOnThePageAndStandardOutputAndAQuickAddDeniesTheUrl) {
  StdoutCapture out(dir_ + "/stdout.txt");
  Running run;
  MonitorPage& page = *run.form.Monitor();
  run.form.show();
  run.form.PageControl()->setCurrentWidget(&page);
  const std::string origin = "http://127.0.0.1:" + std::to_string(run.origin.port());
  auto lineOf = [&](const std::string& url) -> const tagMonitorS* {
    for (int i = 0; i < page.LineCount(); ++i)
      if (MonitorLineUrl(page.Line(i)->Text) == url) return page.Line(i);
    return nullptr;
  };
  auto hasSessionLine = [&] {
    for (int i = 0; i < page.LineCount(); ++i)
      if (page.Line(i)->Text.rfind("CLOSE_SESSION, ", 0) == 0) return true;
    return false;
  };
  std::future<std::string> reply;
  auto fetch = [&](const std::string& path) {
    reply = std::async(std::launch::async, [&, path] { return Fetch(port_, run.origin.port(), "user7", "pw7", path); });
  };
  int state = 0, hitsBeforeDeny = 0;
  std::string denied;
  fetch("/a,b,c?deny-me");
  Every20ms(run.loop, [&] {
    switch (state) {
      case 0:  // a URL with commas and a query arrives whole, here and on standard output
        if (reply.wait_for(0s) != std::future_status::ready || !lineOf(origin + "/a,b,c?deny-me") ||
            out.Text().find("/a,b,c?deny-me") == std::string::npos)
          return;
        EXPECT_NE(reply.get().find("hello"), std::string::npos);
        page.CbMonitor(kMonitorHttp)->click();  // HTTP off
        fetch("/hidden");
        state = 1;
        return;
      case 1:  // the request line stays out, the session's line comes
        if (reply.wait_for(0s) != std::future_status::ready || !hasSessionLine()) return;
        EXPECT_NE(reply.get().find("hello"), std::string::npos);
        EXPECT_EQ(lineOf(origin + "/hidden"), nullptr);
        page.CbMonitor(kMonitorHttp)->click();  // HTTP on
        page.SbMonitorStopClick();               // paused: the page drops, standard output keeps
        fetch("/paused");
        state = 2;
        return;
      case 2:
        if (out.Text().find("/paused") == std::string::npos) return;
        EXPECT_EQ(lineOf(origin + "/paused"), nullptr);
        page.SbMonitorStopClick();
        for (int i = 0; i < page.LineCount(); ++i)
          if (page.Line(i) == lineOf(origin + "/a,b,c?deny-me")) page.DGMonitor()->SetDataRow(i);
        EXPECT_EQ(page.EdMonitorUrl()->text(), ToQt(origin + "/a,b,c?deny-me"));
        AcceptFilterDialog();
        page.SbMonitorAddFlt()->click();  // the dialog's own loop runs here
        hitsBeforeDeny = run.origin.Hits();
        fetch("/a,b,c?deny-me");
        state = 3;
        return;
      case 3:
        if (reply.wait_for(0s) != std::future_status::ready) return;
        denied = reply.get();
        state = 4;
        run.loop.RequestQuit(0);
        return;
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(denied.find("hello"), std::string::npos) << denied;
  EXPECT_EQ(run.origin.Hits(), hitsBeforeDeny);
  std::ifstream ini(dir_ + "/Quorvane.ini", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(ini)), {});
  // The commas, which the list's format cannot hold, match as any character;
  // filters match without the query, so the entry has none.
  EXPECT_NE(file.find("user7=1; 0; 0, " + origin + "/a?b?c, 0; "), std::string::npos) << file.substr(0, 300);
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
  if (HasFailure()) std::cerr << out.Text();  // gtest's own report went there too
}

}  // namespace
}  // namespace qv
