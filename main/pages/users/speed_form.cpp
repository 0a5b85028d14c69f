#include "main/pages/users/speed_form.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QFontMetrics>
#include <algorithm>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/pages/users/page_controls.h"
#include "main/widgets/fitting_font.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"

namespace qv {
namespace {

// The frame of the graph: one pixel inside the bevel at (20, 20), 302 x 202.
constexpr int kBevelLeft = 20, kBevelTop = 20, kBevelWidth = 302, kBevelHeight = 202;
constexpr int L = kBevelLeft + 1, T = kBevelTop + 1, R = L + TForm4::kGraphWidth, B = T + TForm4::kGraphHeight;
// The bevel with its margin and the speed axis' labels right of it.
constexpr int kGraphBlockWidth = 376;
constexpr int kPanelLabels[3] = {850, 851, 852};

QString Speed(int32_t v) {
  return v == -1 ? QStringLiteral("-") : ToQt(FloatToStr2(v / 1024.0) + LoadStr(853));
}

// The width of the widest figure a second can give: seven digits (an i32
// of bytes is below 2^21 KB) and two decimals.
int WidestSpeed(const QFontMetrics& fm) { return fm.horizontalAdvance(WidestForm(fm, QStringLiteral("0000000.00"))); }

}  // namespace

TForm4::TForm4(QWidget* owner, const UserGridRow& row)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("Form4"));
  setAttribute(Qt::WA_DeleteOnClose);
  RowKind = row.Kind;  // 1 user, 2 group (its total row), 3 total
  RowRecord = row.Record;
  QFont f = font();
  f.setPointSize(8);
  setFont(f);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  auto* status = new QStatusBar(this);
  status->setObjectName(QStringLiteral("StatusBar1"));
  status->setSizeGripEnabled(false);
  // Each panel holds its label with the largest speed a second can have,
  // whole; the window is as wide as the three need, the graph in its middle.
  const int widths[3] = {120, 120, 50};
  for (int i = 0; i < 3; ++i) {
    Panels[i] = new QLabel(this);
    Panels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    const int text = Panels[i]->fontMetrics().horizontalAdvance(ToQt(LoadStr(kPanelLabels[i]) + ":" + LoadStr(853))) +
                     WidestSpeed(Panels[i]->fontMetrics());
    Panels[i]->setMinimumWidth(std::max(widths[i], text + 2 * Panels[i]->frameWidth() + 4));
    status->addWidget(Panels[i], i == 2 ? 1 : 0);
  }
  layout->addWidget(status);
  setFixedSize(std::max(kGraphBlockWidth, status->sizeHint().width()), 262 + status->sizeHint().height() - 19);

  std::string caption = LoadStr(850);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    if (RowKind == UserGridRow::kUser)
      caption += " " + LoadStr(854) + " \"" + static_cast<t_user*>(RowRecord)->Name + "\"";
    else if (RowKind == 2)
      caption += " " + LoadStr(855) + " \"" + static_cast<tagGroupUsers*>(RowRecord)->Name + "\"";
    else
      caption += " " + LoadStr(856);
  }
  setWindowTitle(ToQt(caption));
  Register(true);
  GraphBitmap = QImage(kGraphWidth, kGraphHeight, QImage::Format_RGB32);
  DrawSpeedGraph();
}

TForm4::~TForm4() { Register(false); }

void TForm4::Register(bool on) {
  RegisterRowWindow(RowKind, RowRecord, this, on, &t_user::SpeedForm, &tagGroupUsers::SpeedForm, TotalSpeedForm);
}

const t_speed_history& TForm4::History() const {
  if (RowKind == UserGridRow::kUser) return static_cast<t_user*>(RowRecord)->SpeedHistory;
  if (RowKind == 2) return static_cast<tagGroupUsers*>(RowRecord)->SpeedHistory;
  return Records().TotalSpeedHistory;
}

void TForm4::DrawSpeedGraph() {
  // One copy of the atomics; the bars and the figures agree with it.
  std::array<int32_t, kSpeedHistoryLength> h{};
  const t_speed_history& live = History();
  for (size_t i = 0; i < h.size(); ++i) h[i] = live[i].load();

  int64_t sum = 0, count = 0;
  int32_t max = -1;
  for (size_t i = 1; i < h.size(); ++i) {
    if (h[i] == -1) continue;
    max = std::max(max, h[i]);
    sum += h[i];
    ++count;
  }
  if (count == 0) {
    MaxSpeed = AvgSpeed = -1;
    GraphScale = 1024;
  } else {
    MaxSpeed = max;
    AvgSpeed = static_cast<int32_t>(sum / count);
    if (GraphScale < MaxSpeed) {
      if (GraphScale == 1024) GraphScale = 5120;
      while (MaxSpeed > GraphScale) GraphScale += 5120;
    }
    if (GraphScale != 1024 && GraphScale - 5120 > MaxSpeed) {
      while (GraphScale != 0 && GraphScale - 5120 > MaxSpeed) GraphScale -= 5120;
      if (GraphScale == 0) GraphScale = 1024;
    }
  }

  const int W = kGraphWidth, H = kGraphHeight;
  GraphBitmap.fill(QColor(0, 0, 128));
  QPainter p(&GraphBitmap);
  p.setPen(QColor(128, 128, 128));
  GridShift = GridShift == 0 ? W / 10 : GridShift - 1;
  for (int i = 0; i < 10; ++i) p.drawLine(i * W / 10 + GridShift, 0, i * W / 10 + GridShift, H);
  for (int j = 0; j < 10; ++j) p.drawLine(0, j * H / 10, W, j * H / 10);
  p.setPen(QColor(255, 255, 0));
  for (int j = 0; j < kSpeedHistoryLength; ++j) {
    const int32_t v = h[static_cast<size_t>(j)];
    if (v == -1) continue;
    int64_t bar = static_cast<int64_t>(v) * H / GraphScale;
    if (bar == 0) bar = 1;
    bar = std::min<int64_t>(bar, H);
    // A line of length 0 would paint nothing: a one-pixel bar is a point.
    p.drawLine(W - j, H - 1, W - j, H - static_cast<int>(bar));
  }
  p.end();

  const int32_t shown[3] = {h[1], AvgSpeed, MaxSpeed};
  for (int i = 0; i < 3; ++i) Panels[i]->setText(ToQt(LoadStr(kPanelLabels[i]) + ":") + Speed(shown[i]));
  update();
}

void TForm4::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().button());
  p.translate((width() - kGraphBlockWidth) / 2, 0);
  p.setPen(palette().color(QPalette::Dark));
  p.drawRect(kBevelLeft, kBevelTop, kBevelWidth - 1, kBevelHeight - 1);
  p.setPen(palette().color(QPalette::WindowText));
  const int dx = (kBevelWidth - 2) / 5, dy = (kBevelHeight - 2) / 5;
  for (int i = 0; i <= 5; ++i) {
    const int x = L + i * dx;
    p.drawLine(x, B + 2, x, B + 8);
    p.drawText(x + 2, B + 2 + p.fontMetrics().ascent(), QString::number(5 - i));
  }
  for (int i = 0; i <= 5; ++i) {
    const int y = B - i * dy;
    p.drawLine(R + 1, y, R + 8, y);
    p.drawText(R + 2, y - 13 + p.fontMetrics().ascent(), AxisLabel(i));
  }
  p.drawImage(L, T, GraphBitmap);
}

QString TForm4::AxisLabel(int i) const {
  // The general format with the point the status bar's speeds have, in
  // every locale, and no digit groups.
  return QString::number(static_cast<double>(GraphScale) * i / 5120.0, 'g', 15);
}

void TForm4::closeEvent(QCloseEvent* e) {
  Register(false);
  e->accept();
}

}  // namespace qv
