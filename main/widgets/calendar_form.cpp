#include "main/widgets/calendar_form.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

#include "core/strings.h"
#include "main/widgets/qt_text.h"

namespace qv {
namespace {

const QDate kEpoch(1899, 12, 30);

}  // namespace

QDate DateOfWindowTime(double t) { return kEpoch.addDays(static_cast<qint64>(std::floor(t))); }
double WindowTimeOfDate(const QDate& d) { return static_cast<double>(kEpoch.daysTo(d)); }

TCalendarForm::TCalendarForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(ToQt(LoadStr(54)));
  month_box_ = new QComboBox(this);
  month_box_->addItems(ToQt(LoadStr(995)).split("\r\n"));
  year_box_ = new QSpinBox(this);
  // The calendar's own range; no year outside it can be shown.
  year_box_->setRange(1, 9999);
  calendar_ = new QCalendarWidget(this);
  calendar_->setFirstDayOfWeek(Qt::Monday);
  calendar_->setNavigationBarVisible(false);
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar_->setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
  calendar_->setLocale(QLocale(QLocale::Russian));
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(ToQt(LoadStr(202)), QDialogButtonBox::AcceptRole);
  buttons->addButton(ToQt(LoadStr(203)), QDialogButtonBox::RejectRole);

  auto* top = new QHBoxLayout;
  top->addWidget(month_box_, 1);
  top->addWidget(year_box_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(calendar_);
  layout->addWidget(buttons);

  connect(month_box_, &QComboBox::currentIndexChanged, this, &TCalendarForm::MonthChanged);
  connect(year_box_, &QSpinBox::valueChanged, this, &TCalendarForm::YearChanged);
  connect(calendar_, &QCalendarWidget::clicked, this, [this](QDate d) {
    if (d.year() == year_ && d.month() == month_) day_ = d.day();
    calendar_->setSelectedDate(QDate(year_, month_, day_));
  });
  connect(calendar_, &QCalendarWidget::activated, this, [this](QDate) { Accept(); });
  connect(buttons, &QDialogButtonBox::accepted, this, &TCalendarForm::Accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TCalendarForm::Show(int year, int month) {
  year_ = year;
  month_ = month;
  const int days = QDate(year_, month_, 1).daysInMonth();
  if (day_ > days) day_ = days;
  calendar_->setCurrentPage(year_, month_);
  calendar_->setSelectedDate(QDate(year_, month_, day_));
}

void TCalendarForm::MonthChanged(int index) {
  if (presetting_ || index < 0) return;
  day_ = 1;
  Show(year_, index + 1);
}

void TCalendarForm::YearChanged(int year) {
  if (presetting_) return;
  day_ = 1;
  Show(year, month_);
}

int TCalendarForm::ShowCalendar(QLineEdit* edit, double* date) {
  target_edit_ = edit;
  target_date_ = date;
  QDate d = DateOfWindowTime(date ? *date : 0);
  if (!d.isValid() || d.year() < 1 || d.year() > 9999) d = kEpoch;
  presetting_ = true;
  year_box_->setValue(d.year());
  month_box_->setCurrentIndex(d.month() - 1);
  presetting_ = false;
  day_ = d.day();
  Show(d.year(), d.month());
  return exec();
}

void TCalendarForm::Accept() {
  const QDate chosen(year_, month_, day_);
  if (target_date_) *target_date_ = WindowTimeOfDate(chosen);
  if (target_edit_) {
    target_edit_->setText(QLocale().toString(chosen, QLocale::ShortFormat));
    target_edit_->setFocus();
  }
  accept();
}

}  // namespace qv
