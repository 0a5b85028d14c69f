// The date picker: a modal month calendar that writes the chosen date into
// the caller's date variable and the caller's edit box. Dates are the
// window's date-times: days since 30 December 1899. The days are a grid of
// 7 columns by 6 rows (Monday first); what is highlighted is CalDay, and
// CalDay is what OK writes: the grid's own keys never change the day.
#pragma once

#include <QDate>
#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qv {

class TDGrid;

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
  // Lays the grid out for CalYear/CalMonth and repaints it.
  void UpdateCalendarGrid();

  int CalYear() const { return calYear_; }
  int CalMonth() const { return calMonth_; }
  int CalDay() const { return calDay_; }
  int FirstColumn() const { return firstColumn_; }  // Monday 0 … Sunday 6
  int MonthDays() const { return monthDays_; }
  // The day shown in a data cell, 0 for an empty cell.
  int DayOfCell(int col, int dataRow) const;

  QComboBox* CbMonth() const { return cbMonth_; }
  QSpinBox* CSEYear() const { return cseYear_; }
  TDGrid* DGCalendar() const { return dgCalendar_; }
  QPushButton* BtOk() const { return btOk_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void CbMonthChange(int index);
  void CSEYearChange(int year);
  // Any mouse button on a cell holding a day chooses it; x, y in the grid.
  void DGCalendarMouseDown(int x, int y);
  void BtOkClick();

  QComboBox* cbMonth_;
  QSpinBox* cseYear_;
  TDGrid* dgCalendar_;
  QPushButton* btOk_;
  QPushButton* bitBtn1_;
  QLineEdit* targetEdit_ = nullptr;
  double* targetDate_ = nullptr;
  int calYear_ = 1899, calMonth_ = 12, calDay_ = 30;
  int firstColumn_ = 0, monthDays_ = 31;
};

}  // namespace qv
