// The date picker: a modal month calendar that writes the chosen date into
// the caller's date variable and the caller's edit box. Dates are the
// window's date-times: days since 30 December 1899.
#pragma once

#include <QDate>
#include <QDialog>

class QCalendarWidget;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace qv {

// Window date-time <-> calendar date; 0 is 30 December 1899.
QDate DateOfWindowTime(double t);
double WindowTimeOfDate(const QDate& d);

class TCalendarForm : public QDialog {
  Q_OBJECT
 public:
  explicit TCalendarForm(QWidget* parent = nullptr);

  // Presets the calendar from *date, shows it modally and, on OK, writes the
  // chosen date into *date and its short text into edit (whose own change
  // handlers then run). Returns QDialog::Accepted or Rejected.
  int ShowCalendar(QLineEdit* edit, double* date);

  int CalYear() const { return year_; }
  int CalMonth() const { return month_; }
  int CalDay() const { return day_; }
  QCalendarWidget* Calendar() const { return calendar_; }

 private:
  void MonthChanged(int index);
  void YearChanged(int year);
  void Show(int year, int month);
  void Accept();

  QComboBox* month_box_;
  QSpinBox* year_box_;
  QCalendarWidget* calendar_;
  QLineEdit* target_edit_ = nullptr;
  double* target_date_ = nullptr;
  int year_ = 1899, month_ = 12, day_ = 30;
  bool presetting_ = false;
};

}  // namespace qv
