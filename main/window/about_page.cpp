#include "main/window/about_page.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "platform/paths.h"

namespace qv {
namespace {

constexpr int kIndent = 16;  // pixels per leading blank
constexpr int kBand = 16;    // height of a link's hover band

// The caption without its leading blanks, and their indent.
QString StripIndent(const QString& caption, int* indent) {
  int n = 0;
  while (n < caption.size() && caption[n] == u' ') ++n;
  *indent = n * kIndent;
  return caption.mid(n);
}

}  // namespace

AboutLink ParseAboutLink(int i) {
  AboutLink link;
  const std::string s = LoadStr(1000 + i);
  if (s.empty()) return link;
  size_t pos = 0;
  int size = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && size < 1000) size = size * 10 + (s[pos++] - '0');
  link.size = size;
  if (pos < s.size() && s[pos] == ';') ++pos;
  const size_t hash = s.find('#', pos);
  link.caption = ToQt(s.substr(pos, hash == std::string::npos ? std::string::npos : hash - pos));
  if (hash != std::string::npos) link.target = ToQt(s.substr(hash + 1));
  return link;
}

QUrl AboutLinkUrl(const QString& target) {
  QString t = target;
  t.replace(QStringLiteral("%s"), QString::fromStdString(paths::ExeDir()));
  if (t.contains(QStringLiteral("://")) || t.startsWith(QStringLiteral("mailto:"))) return QUrl(t);
  return QUrl::fromLocalFile(t);
}

AboutPage::AboutPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TabAbout"));
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  background_.load(QStringLiteral(":/artwork/AboutBackGrng.png"));
  makerLogo_.load(QStringLiteral(":/artwork/LogoBrelinBlue.png"));
  logo_.load(QStringLiteral(":/artwork/AboutQVLogo.png"));
  for (int i = 0; i < kLinks; ++i) links_[i] = ParseAboutLink(i);
  opener_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };  // a failure is not reported
}

QRect AboutPage::AboutLinkRect(int i) const {
  const int w = width(), h = height();
  QPoint topLeft = i <= 2 ? QPoint(w * 194 / 500, 47 + 24 * i) : QPoint(w * 194 / 500 + 150, h * 320 / 400 - 48 + 16 * i);
  return QRect(topLeft, QPoint(w - 1, h - 1));
}

QFont AboutPage::LinkFont(int i, const AboutLink& link) const {
  QFont f = font();
  f.setPointSize(link.size > 0 ? link.size : 1);
  f.setBold(i <= 2);
  f.setUnderline(i == hover_);
  return f;
}

void AboutPage::DrawAboutLinks(QPainter& p) const {
  p.setPen(Qt::white);
  for (int i = 0; i < kLinks; ++i) {
    const AboutLink& link = links_[i];
    if (link.caption.isEmpty()) continue;
    int indent = 0;
    const QString text = StripIndent(link.caption, &indent);
    QRect r = AboutLinkRect(i);
    r.setLeft(r.left() + indent);
    p.setFont(LinkFont(i, link));
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  }
}

void AboutPage::paintEvent(QPaintEvent*) {
  const int w = width(), h = height();
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (background_.isNull())
    p.fillRect(rect(), QColor(0x14, 0x2a, 0x4c));
  else
    p.drawPixmap(rect(), background_);
  p.drawPixmap(16, h * 320 / 400, makerLogo_);
  p.drawPixmap(w * 307 / 500, h * 250 / 400 - logo_.height() - 4, logo_);
  QFont f = font();
  f.setPointSize(9);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(QPoint(w * 307 / 500 + 80, h * 250 / 400 - 16), QPoint(w - 1, h - 1)),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             QStringLiteral("Version: ") + QString::fromStdString(GetFileVersion()));
  DrawAboutLinks(p);
}

void AboutPage::MouseMove(const QPoint& pos) {
  int hovered = -1;
  for (int i = 0; i < kLinks; ++i) {
    const QRect r = AboutLinkRect(i);
    if (!(pos.y() > r.top() && pos.y() < r.top() + kBand && pos.x() > r.left())) continue;
    const AboutLink& link = links_[i];
    if (!link.target.isEmpty()) {
      int indent = 0;
      const QString text = StripIndent(link.caption, &indent);
      const int left = r.left() + indent;
      const int width = QFontMetrics(LinkFont(i, link)).horizontalAdvance(text);
      if (pos.x() > left && pos.x() < left + width) hovered = i;
    }
    break;  // the first band holding y decides
  }
  if (hovered == hover_) return;
  hover_ = hovered;
  setCursor(hover_ >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void AboutPage::mouseMoveEvent(QMouseEvent* event) { MouseMove(event->position().toPoint()); }

void AboutPage::mousePressEvent(QMouseEvent* event) {
  MouseMove(event->position().toPoint());
  if (event->button() == Qt::LeftButton && hover_ >= 0 && opener_) opener_(AboutLinkUrl(links_[hover_].target));
}

void AboutPage::resizeEvent(QResizeEvent*) { update(); }

void AboutPage::leaveEvent(QEvent*) { MouseMove(QPoint(-1, -1)); }

}  // namespace qv
