#include "main/pages/tree/tree_page.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <algorithm>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "platform/clock.h"

namespace qv {
namespace {

constexpr int kScrollWidth = 16;
constexpr int kButtonLeft = 100;
constexpr int kButtonBelow = 50;
const QColor kConnectorColor(0, 0, 255);
const QColor kGrey(128, 128, 128);

// Icon and text x of a row: its indent.
int IconX(const TreeRow& row) {
  if (row.Level == kTreeClient) return 2;
  if (row.Level == kTreeSession || row.Userless) return 18;
  return 34;
}

}  // namespace

TreeButton::TreeButton(QWidget* parent)
    : QPushButton(parent), face_(QStringLiteral(":/artwork/Button10.png")) {
  setObjectName(QStringLiteral("Button10"));
  // 137 pixels, or wider where the longest of its captions needs it.
  int caption = 0;
  for (int text : kCaptions) caption = std::max(caption, fontMetrics().horizontalAdvance(ToQt(LoadStr(text))));
  setFixedSize(std::max(137, caption + 16), 25);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  QPainterPath round;
  round.addRoundedRect(QRectF(0, 0, width() + 1, height() + 1), 5, 5);
  setMask(QRegion(round.toFillPolygon().toPolygon()));
}

void TreeButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(rect(), face_);
  p.setPen(QColor(51, 153, 255));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

TreePage::TreePage(QWidget* parent)
    : QWidget(parent), icons_(QStringLiteral(":/artwork/ImagesConnectTab.png")) {
  setObjectName(QStringLiteral("TabTreeConnect"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  scroll_ = new QScrollBar(Qt::Vertical, this);
  scroll_->setObjectName(QStringLiteral("SBTC"));
  scroll_->setRange(0, 0);
  scroll_->setEnabled(false);
  connect(scroll_, &QScrollBar::valueChanged, this, [this] { update(); });
  button_ = new TreeButton(this);
  button_->hide();
  connect(button_, &QPushButton::clicked, this, [this] { Button10Click(); });
}

void TreePage::SetBackground(const QPixmap& picture) {
  background_ = picture;
  update();
}

void TreePage::resizeEvent(QResizeEvent* event) {
  scroll_->setGeometry(width() - kScrollWidth, 0, kScrollWidth, height());
  QWidget::resizeEvent(event);
}

bool TreePage::IsSelected(const TreeRow& row) const {
  if (row.Level != selLevel_) return false;
  switch (row.Level) {
    case kTreeClient: return row.ClientSerial == selClient_;
    case kTreeSession: return row.ClientSerial == selClient_ && row.SessionSerial == selSession_;
    case kTreeConnection: return row.ConnSerial == selConn_;
    default: return false;
  }
}

void TreePage::Select(const TreeRow& row) {
  selLevel_ = row.Level;
  selClient_ = row.ClientSerial;
  selSession_ = row.SessionSerial;
  selConn_ = row.ConnSerial;
}

bool TreePage::PaintConnectionTree(QPixmap& target, bool tryOnly) {
  const int w = std::max(width() - kScrollWidth - 1, 1), h = std::max(height(), 1);
  const int fit = std::max((h - 2) / kRowHeight, 0);
  // Copied under the lock; everything below works on the copy.
  std::optional<TreeSnapshot> snap = CopyTree(scroll_->value(), fit, PerfCounter(), tryOnly);
  if (!snap) return false;
  shown_ = std::move(*snap);

  if (clickWaiting_) selLevel_ = kTreeNone;
  target = QPixmap(w, h);
  QPainter p(&target);
  if (!background_.isNull())
    p.drawPixmap(target.rect(), background_);
  else
    p.fillRect(target.rect(), palette().base());

  const int max = std::max(shown_.Total - fit, 0);
  if (scroll_->maximum() != max) {
    const QSignalBlocker quiet(scroll_);
    scroll_->setMaximum(max);
    scroll_->setEnabled(max > 0);
  }
  if (scroll_->value() != shown_.First) {
    const QSignalBlocker quiet(scroll_);
    scroll_->setValue(shown_.First);
  }
  if (shown_.Total == 0)
    p.drawText(target.rect(), Qt::AlignCenter | Qt::TextSingleLine, ToQt(LoadStr(24)));

  QPen dotted(kConnectorColor, 1, Qt::DotLine);
  int selX = -1, selY = -1;
  for (size_t i = 0; i < shown_.Rows.size(); ++i) {
    const TreeRow& row = shown_.Rows[i];
    const int y = kRowHeight * static_cast<int>(i);
    if (clickWaiting_ && selLevel_ == kTreeNone && clickY_ < y + 18) Select(row);
    const bool selected = IsSelected(row);
    const int x = IconX(row);
    if (selected) selX = x, selY = y + 2;
    const int icon = 2 * row.Level + (selected ? 1 : 0);
    p.drawPixmap(x, y + 2, icons_, 16 * icon, 0, 16, 16);
    if (row.Level != kTreeClient) {
      p.setPen(dotted);
      p.drawLine(x - 8, y + 10, x, y + 10);
    }
    p.setPen(row.Grey ? kGrey : palette().text().color());
    p.drawText(QRect(x + 18, y + 2, w - x - 18, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               ToQt(row.Text));
  }
  p.setPen(dotted);
  for (const TreeConnector& c : shown_.Connectors)
    p.drawLine(c.X, kRowHeight * c.From + 2, c.X, kRowHeight * c.To + 10);

  if (clickWaiting_) ShowTreeButton(selY);
  if (selLevel_ != kTreeNone) {
    if (selY == -1) {
      HideTreeButton();  // the selected node is gone or scrolled away
    } else {
      // The button follows its row when the row came down to it; where the
      // page's bottom holds it above the row it stays, or every paint would
      // place it anew, paint the page again and never let it time out.
      if (button_->y() <= selY && ButtonTop(selY) != button_->y()) ShowTreeButton(selY);
      const QRect b = button_->geometry();
      const QPoint callout[] = {{b.left(), b.top() + b.height() / 2}, {selX + 16, selY + 8}, {b.left() + 10, b.top()}};
      p.setPen(QPen(QColor(153, 204, 255), 2));
      p.setBrush(Qt::white);
      p.drawPolygon(callout, 3);
    }
  }
  clickWaiting_ = false;
  return true;
}

void TreePage::paintEvent(QPaintEvent*) {
  QPixmap drawn;
  if (PaintConnectionTree(drawn, true)) picture_ = std::move(drawn);
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  p.drawPixmap(0, 0, picture_);
}

void TreePage::mousePressEvent(QMouseEvent* event) {
  clickWaiting_ = true;
  clickY_ = static_cast<int>(event->position().y());
  update();
}

void TreePage::ShowTreeButton(int y) {
  if (selLevel_ == kTreeNone || y < 0) {
    HideTreeButton();
    return;
  }
  button_->setText(ToQt(LoadStr(TreeButton::kCaptions[selLevel_])));
  button_->move(kButtonLeft, ButtonTop(y));
  if (button_->isHidden())
    button_->show();
  else
    button_->update();
  buttonAge_ = 0;
}

int TreePage::ButtonTop(int y) const {
  const int top = y + kButtonBelow;
  return top + button_->height() > height() ? height() - button_->height() : top;
}

void TreePage::HideTreeButton() {
  const bool wasShown = buttonAge_ != -1 || selLevel_ != kTreeNone;
  selLevel_ = kTreeNone;
  buttonAge_ = -1;
  button_->hide();
  if (wasShown) update();
}

void TreePage::TickTreeButton() {
  if (buttonAge_ == -1) return;
  if (++buttonAge_ > kButtonSeconds) HideTreeButton();
}

void TreePage::Button10Click() {
  switch (selLevel_) {
    case kTreeClient: CutOffClient(selClient_); break;
    case kTreeSession: EndClientSession(selClient_, selSession_); break;
    case kTreeConnection: BreakConnection(selConn_); break;
    default: break;
  }
  HideTreeButton();
}

}  // namespace qv
