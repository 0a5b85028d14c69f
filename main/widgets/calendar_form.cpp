#include "main/widgets/calendar_form.h"

#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>

#include <cmath>

#include "core/strings.h"
#include "main/widgets/centre.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"

namespace qv {
namespace {

const QDate kEpoch(1899, 12, 30);
constexpr int kClientWidth = 273, kClientHeight = 264;
constexpr int kDayCols = 7, kDayRows = 6, kColWidth = 30;
constexpr int kHeadHeight = 20, kBodyHeight = 26;

}  // namespace

QDate DateOfWindowTime(double t) { return kEpoch.addDays(static_cast<qint64>(std::floor(t))); }
double WindowTimeOfDate(const QDate& d) { return static_cast<double>(kEpoch.daysTo(d)); }

TCalendarForm::TCalendarForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CalendarForm"));
  setWindowTitle(ToQt(LoadStr(54)));
  setFixedSize(kClientWidth, kClientHeight);

  cbMonth_ = new QComboBox(this);
  cbMonth_->setObjectName(QStringLiteral("CbMonth"));
  cbMonth_->addItems(ToQt(LoadStr(995)).split(QStringLiteral("\r\n")));
  cbMonth_->setGeometry(8, 8, 150, 24);
  cseYear_ = new QSpinBox(this);
  cseYear_->setObjectName(QStringLiteral("CSEYear"));
  // The dates the window can hold; another year cannot be typed in.
  cseYear_->setRange(1, 9999);
  cseYear_->setGeometry(166, 8, 99, 24);

  dgCalendar_ = new TDGrid(this);
  dgCalendar_->setObjectName(QStringLiteral("DGCalendar"));
  dgCalendar_->SetColCount(kDayCols);
  dgCalendar_->SetDefaultColWidth(kColWidth);
  dgCalendar_->SetHeadRowHeight(kHeadHeight);
  dgCalendar_->SetBodyRowHeight(kBodyHeight);
  // Grid lines and column sizing; the day, not the row, is highlighted.
  dgCalendar_->SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goColSizing);
  // Nothing sorts here: a header press marks no column.
  for (int c = 0; c < kDayCols; ++c) dgCalendar_->SetColSortable(c, false);
  for (int r = 0; r < kDayRows; ++r) dgCalendar_->AddData(nullptr, false);
  dgCalendar_->UpdateData();
  const int frame = dgCalendar_->frameWidth();
  const int gridW = kDayCols * kColWidth + 2 * frame, gridH = kHeadHeight + kDayRows * kBodyHeight + 2 * frame;
  dgCalendar_->setGeometry((kClientWidth - gridW) / 2, 40, gridW, gridH);
  const auto text = [this](const TDGridDataCell& cell) {
    if (cell.State & gdFixed) return ToQt(LoadStr(455 + cell.Col));
    const int day = DayOfCell(cell.Col, cell.Row);
    return day ? QString::number(day) : QString();
  };
  dgCalendar_->OnDrawCell = [this, text](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    const int day = (cell.State & gdFixed) ? 0 : DayOfCell(cell.Col, cell.Row);
    if (day != 0 && day == calDay_) {
      p.fillRect(cell.Rect, palette().highlight());
      p.setPen(palette().highlightedText().color());
    }
    p.drawText(cell.Rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text(cell));
  };
  dgCalendar_->OnCellText = [text](TDGrid&, const TDGridDataCell& cell) { return text(cell); };
  dgCalendar_->viewport()->installEventFilter(this);

  btOk_ = new QPushButton(ToQt(LoadStr(202)), this);
  btOk_->setObjectName(QStringLiteral("BtOk"));
  btOk_->setDefault(true);
  btOk_->setGeometry(52, 230, 80, 26);
  bitBtn1_ = new QPushButton(ToQt(LoadStr(203)), this);
  bitBtn1_->setObjectName(QStringLiteral("BitBtn1"));
  bitBtn1_->setGeometry(141, 230, 80, 26);

  connect(cbMonth_, &QComboBox::currentIndexChanged, this, &TCalendarForm::CbMonthChange);
  connect(cseYear_, &QSpinBox::valueChanged, this, &TCalendarForm::CSEYearChange);
  connect(btOk_, &QPushButton::clicked, this, &TCalendarForm::BtOkClick);
  connect(bitBtn1_, &QPushButton::clicked, this, &QDialog::reject);
}

int TCalendarForm::DayOfCell(int col, int dataRow) const {
  if (col < 0 || col >= kDayCols || dataRow < 0 || dataRow >= kDayRows) return 0;
  const int n = dataRow * kDayCols + col;
  if (n < firstColumn_ || n - firstColumn_ >= monthDays_) return 0;
  return n - firstColumn_ + 1;
}

void TCalendarForm::UpdateCalendarGrid() {
  const QDate first(calYear_, calMonth_, 1);
  firstColumn_ = first.dayOfWeek() - 1;  // Qt counts Monday 1 … Sunday 7
  monthDays_ = first.daysInMonth();
  dgCalendar_->viewport()->update();
}

void TCalendarForm::CbMonthChange(int index) {
  if (index < 0) return;
  calDay_ = 1;
  calMonth_ = index + 1;
  UpdateCalendarGrid();
}

void TCalendarForm::CSEYearChange(int year) {
  calDay_ = 1;
  calYear_ = year;
  UpdateCalendarGrid();
}

void TCalendarForm::DGCalendarMouseDown(int x, int y) {
  int col = -1, row = -1;
  dgCalendar_->MouseToCell(x, y, col, row);
  if (row < 1) return;  // the header or outside the cells
  const int day = DayOfCell(col, row - 1);
  if (day == 0) return;
  calDay_ = day;
  dgCalendar_->viewport()->update();
}

bool TCalendarForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == dgCalendar_->viewport() &&
      (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick)) {
    const QPoint at = dgCalendar_->viewport()->mapTo(dgCalendar_, static_cast<QMouseEvent*>(e)->position().toPoint());
    DGCalendarMouseDown(at.x(), at.y());
  }
  return QDialog::eventFilter(watched, e);
}

void TCalendarForm::showEvent(QShowEvent* e) {
  CentreOnScreen(*this);
  QDialog::showEvent(e);
}

int TCalendarForm::ShowCalendar(QLineEdit* edit, double* date) {
  targetEdit_ = edit;
  targetDate_ = date;
  QDate d = DateOfWindowTime(date ? *date : 0);
  if (!d.isValid() || d.year() < 1 || d.year() > 9999) d = kEpoch;
  calYear_ = d.year();
  calMonth_ = d.month();
  // Their change handlers set the day to 1; the day comes after them.
  cseYear_->setValue(calYear_);
  cbMonth_->setCurrentIndex(calMonth_ - 1);
  calDay_ = d.day();
  UpdateCalendarGrid();
  return exec();
}

void TCalendarForm::BtOkClick() {
  const QDate chosen(calYear_, calMonth_, calDay_);
  if (targetDate_) *targetDate_ = WindowTimeOfDate(chosen);
  if (targetEdit_) {
    targetEdit_->setText(QLocale().toString(chosen, QLocale::ShortFormat));
    targetEdit_->setFocus();
  }
  accept();
}

}  // namespace qv
