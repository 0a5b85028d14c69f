// The cache page: its rows, order, view file and statistics, then with the
// gateway caching real answers in the same process.
#include "main/pages/cache/cache_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <future>

#include "core/cache_traffic.h"
#include "core/strings.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "proxy/cache/cach_list.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using testing::Fetch;

// ViewExtension keeps only known document extensions, including the two-part ".tar.gz" and a
// lowercased ".html", and ignores the query; scripts, desktop files, names without an extension
// and dots in a directory all give ".bin".
TEST(CacheRows, ViewExtensionsAreKnownDocumentTypesOnly) {
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {
      {"http://h/dir/file.tar.gz?x=1.exe", ".tar.gz"}, {"http://h/a/", ".bin"},       {"http://h/a/readme", ".bin"},
      {"http://h/p.HTML", ".html"},                   {"http://h/run.sh", ".bin"},   {"http://h/x.desktop", ".bin"},
      {"http://h/a.b/c", ".bin"},                      {"http://h/f.pdf", ".pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(ViewExtension(c.url), c.ext) << c.url;
  // StoredBody splits at the first blank line only, so later blank lines stay in the body; both
  // CRLF and bare LF ends are accepted.
  EXPECT_EQ(StoredBody("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore").value_or("none"), "body\r\n\r\nmore");
  EXPECT_EQ(StoredBody("HTTP/1.1 200 OK\nA: b\n\nbody").value_or("none"), "body");
  // Without a blank line there is no body, and the result is empty rather than an empty string.
  EXPECT_FALSE(StoredBody("HTTP/1.1 200 OK\r\nA: b\r\n").has_value());
  EXPECT_EQ(CacheTimeText(0), "-");
  EXPECT_EQ(CacheTimeText(-1), "-");
  // 86400 * 365 seconds is 365 days after the epoch, and 1970 has 365 days, so the date part is
  // 01/01/71 followed by a space.
  EXPECT_EQ(CacheTimeText(86400 * 365).substr(0, 9), "01/01/71 ");
}

TEST(CacheRows, LargerValuesFirstThenTheUrlAndTheListKeepsItsCounts) {
  // A column k above 0 compares the (k + 1)th value, so column 1 is the length (10, 10, 30) and
  // column 5 is the last value (100, -1, 200).
  CacheRow a{"http://a/", 1, 10, -1, 5, 5, 100}, b{"http://b/", 2, 10, -1, 5, 5, -1}, c{"http://c/", 3, 30, -1, 5, 5, 200};
  // c has length 30 and a has length 10, so c sorts first.
  EXPECT_LT(CompareCacheRows(1, &c, &a), 0);  // longer first
  EXPECT_LT(CompareCacheRows(1, &a, &b), 0);  // same length: by URL
  EXPECT_LT(CompareCacheRows(5, &c, &a), 0);  // latest expiry first
  EXPECT_LT(CompareCacheRows(5, &a, &b), 0);  // none (-1) last
  EXPECT_LT(CompareCacheRows(0, &a, &b), 0);
  // A comparison against a null row is a tie rather than a crash.
  EXPECT_EQ(CompareCacheRows(0, &a, nullptr), 0);

  TCachList list;
  t_cach e;
  e.BodyLength = 100;
  // Append returns the record's storage, which Refill later takes to change that very entry.
  uint8_t* one = list.Append(e, "http://one/", "");
  e.FileId = 2;
  e.BodyLength = 50;
  list.Append(e, "http://two/", "");
  EXPECT_EQ(list.ValidCount(), 2);
  // 100 + 50 bytes from the two valid entries.
  EXPECT_EQ(list.ValidBytes(), 150);
  e.FileId = 3;
  e.BodyLength = 70;
  // Refill swaps one's length: 150 - 100 + 70 = 120.
  list.Refill(one, e);
  EXPECT_EQ(list.ValidBytes(), 120);
  // Invalidating two removes its 50 bytes and its count, leaving 1 entry of 70 bytes.
  list.Invalidate(list.Find("http://two/"));
  EXPECT_EQ(list.ValidCount(), 1);
  EXPECT_EQ(list.ValidBytes(), 70);
  // No record has an empty URL, so nothing is removed and the count stays 1.
  list.RemoveIf([](const uint8_t* rec) { return RecUrl(rec).empty(); });
  EXPECT_EQ(list.ValidCount(), 1);
  list.Clear(false);
  EXPECT_EQ(list.ValidCount(), 0);
}

// The keyed sort of the page gives, in every column, the order of the
// comparison: ties on a value go by URL, a URL that starts another comes
// first, bytes compare unsigned, "none" (-1) and 0 come last.
TEST(CacheRows, TheKeyedSortGivesTheComparisonsOrderInEveryColumn) {
  // These rows carry the extremes: INT_MAX, a negative length, 0 and -1, a repeated URL, a URL
  // that starts another, and a byte above 0x7F.
  std::vector<CacheRow> rows = {
      {"http://h/a", 1, 10, -1, 5, 0, 100},          {"http://h/a?x", 2, 10, 7, 5, 9, -1},
      {"http://h/\xE0", 3, 2147483647, 7, 0, 9, 0}, {"http://h/b", 4, -5, 0, 5, 3, 100},
      {"http://g/", 5, 10, -1, 6, 0, -1},             {"http://h/a", 6, 0, 8, -1, 3, 2147483647},
  };
  // And many more: long shared starts, URLs that start others, the same
  // URL twice, ends at and around each eighth byte.
  std::vector<std::string> urls;
  // The host digit, the run of 0 to 49 'a's, the 'b' or 0xE0 byte and i % 400 repeat together only
  // after lcm(3, 50, 7, 400) = 8400 steps, so these 3000 URLs all differ from one another.
  for (int i = 0; i < 3000; ++i)
    urls.push_back("http://h" + std::to_string(i % 3) + "/" + std::string(static_cast<size_t>(i % 50), 'a') +
                   (i % 7 ? "b" : "\xE0") + std::to_string(i % 400));
  // Lengths of i % 5 give many ties, so the URL decides most neighbours; -1 appears every fourth
  // row in one column and in two rows of three in the last.
  for (int i = 0; i < 3000; ++i)
    rows.push_back({urls[static_cast<size_t>(i)], i, i % 5, i % 4 ? i % 11 : -1, 5, i % 13, i % 3 ? -1 : 7});
  RankCacheUrls(rows);
  for (int col = 0; col < kCacheColumns; ++col) {
    // The pointers are rebuilt for each column, so every sort starts from the rows' own order and
    // not from the previous column's result.
    std::vector<void*> items;
    for (CacheRow& r : rows) items.push_back(&r);
    SortCacheRows(col, items);
    for (size_t i = 1; i < items.size(); ++i) {
      const auto* a = static_cast<CacheRow*>(items[i - 1]);
      const auto* b = static_cast<CacheRow*>(items[i]);
      // Each adjacent pair comparing at or below zero means the whole sorted order agrees with
      // CompareCacheRows.
      ASSERT_LE(CompareCacheRows(col, a, b), 0) << "column " << col << ": " << a->Url << " before " << b->Url;
      if (col == 0) ASSERT_EQ(a->Url == b->Url, a->UrlRank == b->UrlRank) << a->Url << " and " << b->Url;
    }
  }
}

// A client's URL on this page as on the monitor and the tree: control bytes
// escaped, the password masked.
TEST(CacheRows, TheUrlCellShowsAClientsUrlAsTheOtherPagesDo) {
  // The literal is split after \x98 so that 'b' is not read as part of the hex escape.
  const CacheRow row{"http://u:secret@h/a\x98" "b\x1B[2J", 1, 0, -1, 0, 0, -1};
  // The password becomes ***, and the bytes 0x98 and ESC each show as an uppercase \x escape while
  // "[2J" stays as it is.
  EXPECT_EQ(CacheCellText(0, row), "http://u:***@h/a\\x98b\\x1B[2J");
}

// Find looks for the URL as the column shows it: the masked password and
// the escaped byte are found, the password itself is not.
TEST(CachePageFind, FindsTheTextTheColumnShows) {
  testing::EnsureApp();
  {
    // The cache list is shared, so every access here holds hMutexCache; the scope releases it
    // before the page reads the list.
    Guard lock(hMutexCache);
    // The list is cleared so that entries from earlier tests in the process do not add rows.
    CachList().Clear(false);
    t_cach e;
    e.FileId = 1;
    CachList().Append(e, "http://plain.lan/x", "");
    e.FileId = 2;
    CachList().Append(e, "http://user:pw@secret.lan/a\x98" "b", "");
  }
  QTabWidget window;
  // addTab gives the window ownership of the page, which is why it is not deleted here.
  auto* page = new CachePage;
  window.addTab(page, QStringLiteral("Кэш"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  TDGrid* grid = page->SGCach();
  ASSERT_EQ(grid->DataRowCount(), 2);
  const struct {
    const char* text;
    bool found;
  } cases[] = {{"user:***@", true}, {"\\x98b", true}, {"secret.lan", true}, {"pw@", false}, {"\x98", false}};
  for (const auto& c : cases) {
    // Each search starts again from row 0, so every case is independent of the one before it.
    grid->SetDataRow(0);
    const bool found = page->FindFrom(c.text, 0);
    EXPECT_EQ(found, c.found) << c.text;
    if (found) EXPECT_EQ(static_cast<const CacheRow*>(grid->Data(grid->DataRow()))->Url.find("secret"), 15u) << c.text;
  }
  window.hide();
  // The list is emptied again so that later tests start without these two rows.
  Guard lock(hMutexCache);
  CachList().Clear(false);
}

// A large office's cache, 100,000 objects after a month of traffic, on the
// page as wide as the main window's default size: both statistics lines,
// every caption, length and time whole, the time columns at 92 and 85
// pixels.
TEST(CachePageFigures, ALargeCachesFiguresAreReadWholeAtTheDefaultSize) {
  testing::EnsureApp();
  {
    Guard lock(hMutexCache);
    t_cach e;
    for (int i = 0; i < 100000; ++i) {
      e.FileId = i + 1;
      // Entry 7's 2,000,000,000 bytes gives the widest length text; the others run from 1000 up to
      // about 3.7 million bytes.
      e.BodyLength = i == 7 ? 2'000'000'000 : 1000 + i * 37;
      // Dates are spread over 30 days before kSampleTime, and each use time comes an hour after
      // its store time.
      e.Date = CachePage::kSampleTime - 86400 * (i % 30);
      e.Stored = e.Date + 60;
      e.LastUse = e.Stored + 3600;
      // Two entries in three expire a week after they are stored; the rest have -1, meaning none.
      e.Expires = i % 3 ? e.Stored + 86400 * 7 : -1;
      CachList().Append(e, "http://h" + std::to_string(i % 700) + ".example.com/p/" + std::to_string(i), "");
    }
  }
  CacheTraffic.Internet.store(164'678'912'000LL);  // 157,049 MB
  CacheTraffic.Cache.store(36'700'160LL);
  QTabWidget window;
  window.resize(760, 480);
  auto* page = new CachePage;
  window.addTab(page, QStringLiteral("Кэш"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  // Each statistics line must fit its label's content width unclipped.
  for (QLabel* line : {page->LbCachStat(), page->LbCachStatDisk()})
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width()) << line->text().toStdString();
  EXPECT_NE(page->LbCachStatDisk()->text().indexOf(QStringLiteral("100000;")), -1);
  EXPECT_NE(page->LbCachStat()->text().indexOf(QStringLiteral("(0.02%)")), -1);

  TDGrid* grid = page->SGCach();
  EXPECT_EQ(grid->columnWidth(2), 92);
  for (int c = 3; c < 6; ++c) EXPECT_EQ(grid->columnWidth(c), 85);
  const int last = kCacheColumns - 1;
  // The last column ends inside the viewport, so all columns are seen without scrolling sideways.
  EXPECT_LE(grid->columnViewportPosition(last) + grid->columnWidth(last), grid->viewport()->width());
  const QFontMetrics plain(grid->font());
  for (int c = 0; c < kCacheColumns; ++c) {
    const QFont font = c >= CachePage::kFirstTimeColumn ? page->CaptionFont(c) : grid->font();
    // Column c's caption is LoadStr(7 + c); it must fit after 3 pixels of padding and the sort
    // mark's room, using the caption font in the time columns.
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(ToQt(LoadStr(7 + c))), grid->columnWidth(c) - 3 - TDGrid::kSortMarkRoom)
        << c;
  }
  // A screen reader hears the captions and each cell's text as shown.
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(grid);
  ASSERT_NE(table, nullptr);
  std::vector<QString> heard, captions;
  for (int i = 0; i < table->childCount(); ++i)
    if (QAccessibleInterface* cell = table->child(i); cell && cell->role() == QAccessible::ColumnHeader)
      heard.push_back(cell->text(QAccessible::Name));
  for (int c = 0; c < kCacheColumns; ++c) captions.push_back(ToQt(LoadStr(7 + c)));
  EXPECT_EQ(heard, captions);
  // Row 5's accessible cell texts must equal CacheCellText for the same data row.
  for (int c = 0; c < kCacheColumns; ++c)
    EXPECT_EQ(table->tableInterface()->cellAt(5, c)->text(QAccessible::Name),
              ToQt(CacheCellText(c, *static_cast<const CacheRow*>(grid->Data(5)))));
  // Sorting by length puts the 2,000,000,000-byte entry among the visible rows that are checked
  // below.
  grid->SetSelectCol(1);  // the longest first
  for (int r = 0; r < grid->VisibleRowCount(); ++r) {
    const auto* row = static_cast<const CacheRow*>(grid->Data(r));
    ASSERT_NE(row, nullptr);
    EXPECT_LE(plain.horizontalAdvance(ToQt(CacheCellText(1, *row))), grid->columnWidth(1) - 3) << row->BodyLength;
    for (int c = CachePage::kFirstTimeColumn; c < kCacheColumns; ++c)
      EXPECT_LE(QFontMetrics(page->TimeFont(c)).horizontalAdvance(ToQt(CacheCellText(c, *row))), grid->columnWidth(c) - 3)
          << CacheCellText(c, *row);
  }
  window.hide();
  // The traffic counters and the list are global, so they are restored for the tests that follow.
  CacheTraffic.Internet.store(0);
  CacheTraffic.Cache.store(0);
  Guard lock(hMutexCache);
  CachList().Clear(false);
}

class CacheWithGatewayTest : public testing::WindowedGatewayTest {
 protected:
  std::string ExtraSystem() const override { return "EnableCach=1\r\nCachLocalHosts=1\r\nCachLengthMax=1\r\n"; }
};

TEST_F(CacheWithGatewayTest, ThreeCachedUrlsSortFindViewAndDeleteAndTheNextRequestReachesTheOrigin) {
  Running run;
  CachePage& page = *run.form.Cache();
  std::string viewed;
  // The opener is replaced so that viewing records the file's path instead of opening it.
  page.SetOpener([&](const std::string& path) { viewed = path; });
  const std::string origin = "http://127.0.0.1:" + std::to_string(run.origin.port());
  // Extensions .txt, none and .sh should give view files ending .txt, .bin and .bin.
  const char* paths[] = {"/c1.txt", "/c2", "/c3.sh"};
  auto fetchAll = [&] {
    // Fetching runs on another thread because this thread's loop has to serve the gateway.
    return std::async(std::launch::async, [&] {
      for (const char* p : paths) Fetch(port_, run.origin.port(), "user3", "pw3", p);
    });
  };
  std::future<void> fetched = fetchAll();
  std::future<std::string> again;
  auto valid = [] {
    Guard lock(hMutexCache);
    return CachList().ValidCount();
  };
  int state = 0, hits = 0, fileId = 0;
  // This is a polled state machine: each state returns early until its condition holds, then moves
  // on.
  Every20ms(run.loop, [&] {
    switch (state) {
      case 0: {
        if (fetched.wait_for(0s) != std::future_status::ready || valid() < 3) return;
        page.ShowCacheStat();
        EXPECT_NE(page.LbCachStatDisk()->text().indexOf(QString::fromUtf8("Объектов: 3;")), -1)
            << page.LbCachStatDisk()->text().toStdString();
        page.FillCacheGrid();
        TDGrid& grid = *page.SGCach();
        EXPECT_EQ(grid.DataRowCount(), 3);
        // With no column chosen the rows sort by URL, so c1.txt comes first.
        EXPECT_EQ(static_cast<const CacheRow*>(grid.Data(0))->Url, origin + "/c1.txt");  // by URL
        EXPECT_TRUE(page.FindFrom("/c3", 0));
        EXPECT_EQ(page.CurrentRow()->Url, origin + "/c3.sh");
        EXPECT_FALSE(page.FindFrom("/nothing", 0));
        EXPECT_EQ(page.CurrentRow()->Url, origin + "/c3.sh");
        page.ViewCacheObject();  // a script is viewed as data
        EXPECT_EQ(viewed.substr(viewed.size() - 9), "~view.bin");
        struct stat st {};
        EXPECT_EQ(stat(viewed.c_str(), &st), 0);
        // The view file is created readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        page.CachFindText = "c1";
        page.SbCachFindNextClick();  // after the current row: none, no wrap
        EXPECT_EQ(page.CurrentRow()->Url, origin + "/c3.sh");
        grid.SetDataRow(0);
        page.ViewCacheObject();
        std::ifstream in(viewed, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
        EXPECT_EQ(viewed.substr(viewed.size() - 9), "~view.txt");
        // All three bodies are "hello", so the lengths tie and the URL still puts c3.sh last.
        grid.SetSelectCol(1);  // same lengths: still by URL
        EXPECT_EQ(static_cast<const CacheRow*>(grid.Data(2))->Url, origin + "/c3.sh");
        page.FindFrom("/c2", 0);
        // The FileId is saved before deleting so that state 1 can wait for that file to disappear.
        fileId = page.CurrentRow()->FileId;
        page.SbCachDeleteClick();
        EXPECT_EQ(grid.DataRowCount(), 2);
        EXPECT_EQ(valid(), 2);
        state = 1;
        return;
      }
      case 1:  // the cache thread removes the file
        if (access(CachFileName(fileId).c_str(), F_OK) == 0) return;
        hits = run.origin.Hits();
        // With the object deleted, this fetch has to reach the origin, which raises its hit count
        // by one.
        again = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user3", "pw3", "/c2"); });
        state = 2;
        return;
      case 2:
        if (again.wait_for(0s) != std::future_status::ready) return;
        EXPECT_NE(again.get().find("hello"), std::string::npos);
        EXPECT_EQ(run.origin.Hits(), hits + 1);
        page.SbCashResetStatClick();
        EXPECT_EQ(CacheTraffic.Internet.load(), 0);
        state = 3;
        // RequestQuit(0) makes run.gateway.Run() return 0 once the loop stops.
        run.loop.RequestQuit(0);
        return;
    }
  });
  // Run drives the loop and the polled states, and returns only after state 2 requests quit.
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_EQ(state, 3);
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

}  // namespace
}  // namespace qv
