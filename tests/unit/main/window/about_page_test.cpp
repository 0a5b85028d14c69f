/*
 * Checks how the about page turns string-table entries into links. An entry gives a caption, a
 * size and a target; a %s in the target becomes the program folder from QUORVANE_HOME; only the
 * caption's own area can be clicked; and link rectangles follow the page's size. SetOpener swaps
 * in a recorder, so clicks note URLs instead of opening them.
 */
#include "main/window/about_page.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QTest>
#include <vector>

#include "main/widgets/qt_text.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using testing::EnsureApp;

TEST(AboutPage, TheHelpLinkComesFromTheStringTableAndMissingOnesAreEmpty) {
  const AboutLink help = ParseAboutLink(0);
  EXPECT_EQ(help.size, 13);
  EXPECT_EQ(help.caption, QStringLiteral("Справка по Quorvane"));
  EXPECT_EQ(help.target, QStringLiteral("%s/help/quorvane.html"));
  // Entry 5 holds no link but still gets size 11.
  const AboutLink none = ParseAboutLink(5);
  EXPECT_EQ(none.size, 11);
  EXPECT_TRUE(none.caption.isEmpty());
  EXPECT_TRUE(none.target.isEmpty());

  setenv("QUORVANE_HOME", "/opt/qv", 1);
  // A target with %s becomes a local file under QUORVANE_HOME; a full URL is kept as it is.
  EXPECT_EQ(AboutLinkUrl(help.target), QUrl::fromLocalFile(QStringLiteral("/opt/qv/help/quorvane.html")));
  EXPECT_EQ(AboutLinkUrl(QStringLiteral("https://example.org/x")), QUrl(QStringLiteral("https://example.org/x")));
  unsetenv("QUORVANE_HOME");
}

TEST(AboutPage, OnlyTheCaptionIsALinkAndOnlyALeftClickOpensIt) {
  EnsureApp();
  setenv("QUORVANE_HOME", "/opt/qv", 1);
  AboutPage page;
  page.resize(600, 420);
  page.show();
  std::vector<QUrl> opened;
  page.SetOpener([&](const QUrl& url) { opened.push_back(url); });

  const QRect r = page.AboutLinkRect(0);
  QFont f = page.font();
  f.setPointSize(13);
  f.setBold(true);
  // The caption's width in bold 13 point bounds the hit area: 20 px past it, or 17 px below the
  // rectangle's top, is outside.
  const int width = QFontMetrics(f).horizontalAdvance(QStringLiteral("Справка по Quorvane"));
  const QPoint onText(r.left() + width / 2, r.top() + 8);
  const QPoint pastText(r.left() + width + 20, r.top() + 8);
  const QPoint belowBand(r.left() + width / 2, r.top() + 17);

  QTest::mouseMove(&page, pastText);
  EXPECT_EQ(page.HoverLink(), -1);
  QTest::mouseMove(&page, onText);
  EXPECT_EQ(page.HoverLink(), 0);
  EXPECT_EQ(page.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(&page, belowBand);
  EXPECT_EQ(page.HoverLink(), -1);
  EXPECT_EQ(page.cursor().shape(), Qt::ArrowCursor);

  // A right click, or a click past the caption, opens nothing.
  QTest::mouseClick(&page, Qt::RightButton, {}, onText);
  EXPECT_TRUE(opened.empty());
  QTest::mouseClick(&page, Qt::LeftButton, {}, pastText);
  EXPECT_TRUE(opened.empty());
  QTest::mouseClick(&page, Qt::LeftButton, {}, onText);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QStringLiteral("/opt/qv/help/quorvane.html")));
  unsetenv("QUORVANE_HOME");
}

TEST(AboutPage, TheLowerLinksFollowTheSizeAndTheUpperOnesKeepTheirDistanceFromTheTop) {
  EnsureApp();
  AboutPage page;
  page.resize(500, 400);
  const QRect small0 = page.AboutLinkRect(0), small5 = page.AboutLinkRect(5);
  EXPECT_EQ(small0.topLeft(), QPoint(194, 47));
  // Link 0 keeps y 47 at any height. Link 5's y is 320 - 48 + 80 at height 400 and 640 - 48 + 80
  // at height 800, and its x is 150 right of link 0's.
  EXPECT_EQ(small5.topLeft(), QPoint(194 + 150, 320 - 48 + 80));
  EXPECT_EQ(small5.bottomRight(), QPoint(499, 399));
  page.resize(1000, 800);
  EXPECT_EQ(page.AboutLinkRect(0).topLeft(), QPoint(388, 47));
  EXPECT_EQ(page.AboutLinkRect(2).topLeft(), QPoint(388, 95));
  EXPECT_EQ(page.AboutLinkRect(5).topLeft(), QPoint(388 + 150, 640 - 48 + 80));
}

}  // namespace
}  // namespace qv
