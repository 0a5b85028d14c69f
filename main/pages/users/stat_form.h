// The statistics window of a users-page row (a user, a group or the total):
// the days of its period (the hours of a single day), then the hosts of a
// day, an hour or the whole period, then the URLs of one host, read from
// the logs. One window per user, per group and for the total.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"
#include "main/pages/users/users_rows.h"

class QLineEdit;
class QRadioButton;
class QTimer;
class QToolButton;

namespace qv {

class TDGrid;
class TPlsWaitForm;

class TForm3 : public QWidget {
 public:
  // `startText`/`endText`: the users page's date edits; text that is no
  // date gives the page's period (`pageStart`, `pageEnd`).
  TForm3(QWidget* owner, const UserGridRow& row, const QString& startText, const QString& endText,
         double pageStart, double pageEnd);
  ~TForm3() override;

  // Rebuilds the view of the current level. The days (or hours) are read
  // on a thread of their own and shown when it ends, the window usable
  // meanwhile; the hosts and URLs are read under the progress dialog.
  void RefreshStat();
  // Waits for a days read under way and shows it (for the pictures and
  // tests; the window never waits).
  void FinishReading();
  double& LevelDate(int which);
  void SbForvardClick();
  void SbBackClick();
  void SbRefreshClick();
  bool Ed_DTExit(bool start);
  void SbCalendClick(bool start);
  void RbTypeOutClick();
  void GridClick();
  // The current host (hosts level) or URL (URLs level) offered as a deny
  // entry of this window's user, group or everyone.
  void SbAddFltClick();
  // The text of a cell of column `col` for a row (or the total row).
  QString CellText(int col, const st& s) const;

  // One grid row: what the reader gave, and for day and hour rows their
  // own start (a day, or an hour of a day), never read back from the text.
  struct Row {
    st Stat;
    double Start = 0;
  };
  const Row* CurrentItem() const;
  std::vector<const Row*> Rows() const;

  int RowKind = 0;
  void* RowRecord = nullptr;
  bool TicketPeriod = false;
  bool CancelRead = false;
  bool Reading = false;
  int ViewLevel = 0;
  st TotalRow;
  double PeriodStart = 0, PeriodEnd = 0;
  double LevelStart = 0, LevelEnd = 0;
  int TrafficUnit = 0;
  std::string SelHost;
  bool DatesEdited = false;

  QToolButton* SbBack = nullptr;
  QToolButton* SbForvard = nullptr;
  QToolButton* SbPrint = nullptr;
  QToolButton* SbAddFlt = nullptr;
  QLineEdit* EdHostFlt = nullptr;
  QLineEdit* Ed_SDT = nullptr;
  QLineEdit* Ed_EDT = nullptr;
  QToolButton* SbSCalend = nullptr;
  QToolButton* SbECalend = nullptr;
  QToolButton* SbRefresh = nullptr;
  QRadioButton* RbTypeOut[4] = {};
  TDGrid* Grid = nullptr;
  // The progress dialog of a hosts or URLs read.
  TPlsWaitForm* Wait = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Register(bool on);
  int Compare(int col, const Row& a, const Row& b) const;
  // The header caption of a column at this level.
  QString Caption(int col) const;
  QString CellText(int col, const st& s, int unit) const;
  // The width a figures' column needs for its caption and figures in `unit`.
  int FigureColWidth(int col, int unit) const;
  // Fits the figures' columns to their captions and figures and gives the
  // names the rest of the view, never less than their least width.
  void FitColumns();
  void FitNameColumn();
  void FitWindowWidth();

  // The rows of a read, then the total row: the view shows them.
  void ShowRead(std::vector<st> list, double start, double end);
  struct DaysRead;
  void TakeDaysRead(std::shared_ptr<DaysRead> read);  // by value: it may be daysRead_ itself

  std::vector<std::unique_ptr<Row>> rows_;
  QTimer* timer1_ = nullptr;
  std::shared_ptr<DaysRead> daysRead_;  // the days read under way
  std::thread reader_;
  bool widthFitted_ = false;
};

}  // namespace qv
