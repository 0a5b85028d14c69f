// The users page: every user with its traffic, time and money of a chosen
// period, optionally under its group with group totals, and the grand
// total; from a row the statistics and speed windows, a letter, ending the
// user's sessions, switching the user off, and the outside recalculation.
// A ticket user's row opens the ticket editor; the page exports to a
// workbook.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "main/pages/users/users_rows.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QRadioButton;
class QTabBar;
class QToolButton;

namespace qv {

class Gateway;
class TDGrid;
class TTicketForm;

class TUsersPage : public QWidget {
 public:
  // `gateway` gives the mailing for the letter form (none: no letters).
  explicit TUsersPage(Gateway* gateway, QWidget* parent = nullptr);
  ~TUsersPage() override;

  // The period tabs chose a period; also on the window's show and at midnight.
  void TabsUsersChange();
  void TabUserGridChange();
  void RefreshUserGrid();
  // Users or groups changed elsewhere (the configuration editor): the rows
  // are rebuilt now when the page is shown, else when it is shown next.
  void UsersChanged();
  void SortUserGrid();
  void ClearUserRows();
  // The housekeeping's second: re-sorts when counters changed and reaps a
  // finished recalculation program.
  void OnSecond();
  // After the speed histories shifted: redraws the open speed windows.
  void DrawSpeedGraphs();
  // Closes every open statistics and speed window (the main window closes).
  void CloseUserWindows();

  // Handlers of the buttons and menu items.
  void SbRefreshClick();
  void SbShowGroupsClick();
  void RgTypeOutClick();
  void N21Click();  // statistics
  void N22Click();  // speed
  void N23Click();  // e-mail
  void N24Click();  // end the user's sessions
  void N25Click();  // switch the user off or on
  void SbRecalcClick();
  void UserGridClick();
  // Reads a date edit into RangeStart (start) or RangeEnd; false when it
  // holds no date (the edit says so).
  bool Ed_DTExit(bool start);
  void SbCalendClick(bool start);
  // The ticket editor of the current user row (SbTicket, N26).
  void TicketClick();
  // The page's rows written to a workbook.
  void SbPrintClick();

  // The current row, or none.
  UserGridRow* CurrentRow() const;
  // Every row the grid shows, in order.
  std::vector<UserGridRow*> GridRows() const;

  TDGrid* UserGrid = nullptr;
  QTabBar* TabsUsers = nullptr;
  QTabBar* TabUserGrid = nullptr;
  QLineEdit* Ed_SDT = nullptr;
  QLineEdit* Ed_EDT = nullptr;
  QToolButton* SbSCalend = nullptr;
  QToolButton* SbECalend = nullptr;
  QToolButton* SbRefresh = nullptr;
  QToolButton* SbShowGroups = nullptr;
  QCheckBox* CbShowUsersTicket = nullptr;
  QToolButton* SbTicket = nullptr;
  QToolButton* SbStatistic = nullptr;
  QToolButton* SbSpeedMon = nullptr;
  QToolButton* SbMailMess = nullptr;
  QToolButton* SbCloseSession = nullptr;
  QToolButton* SbDisableUser = nullptr;
  QToolButton* SbRecalc = nullptr;
  QToolButton* SbPrint = nullptr;
  QRadioButton* RbTypeOut[4] = {};
  QLabel* Label23 = nullptr;
  QLabel* Label12 = nullptr;
  QMenu* PM2 = nullptr;
  QAction* N21 = nullptr;
  QAction* N22 = nullptr;
  QAction* N23 = nullptr;
  QAction* N24 = nullptr;
  QAction* N25 = nullptr;
  QAction* N26 = nullptr;

  bool ShowGroups = false;
  int TrafficUnit = 0;
  double RangeStart = 0, RangeEnd = 0;  // window dates, 0 = not set
  // The period the date panel shows (0 for the ticket periods).
  double ShownStart = 0, ShownEnd = 0;
  // Set while Refresh rebuilds from the logs: another refresh, date or
  // unit change waits for none and is ignored.
  bool Reading() const { return reading_; }
  // The recalculation programs started and not yet reaped.
  const std::vector<int>& RecalcChildren() const { return recalcPids_; }
  // Shown when the user's line could not be written.
  QString LastSaveError() const { return saveError_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void BuildToolPanel();
  void BuildPeriodPanel();
  void BuildGrid();
  void BuildMenu();
  void UserGridBeforeUpdate();
  // Fits every column to its header and cells, never below its least
  // width (measuring only the texts that changed); while painting, `now`
  // false leaves the change to just after the paint.
  void FitUserColumns(bool now);
  void ShowDates(double start, double end);
  void Refill();
  void GridMouseDown(Qt::MouseButton button, int x, int y);
  // Where the view is before the rows change: whether the current row is
  // in view, and the first row shown.
  struct ViewPlace {
    bool Follow = true;
    int TopRow = 1;
  };
  ViewPlace KeepView() const;
  void SetCurrentRowItem(UserGridRow* row, const ViewPlace& place);

  Gateway* gateway_;
  TTicketForm* ticketForm_ = nullptr;  // made on first use, owned as a child
  std::vector<std::unique_ptr<GroupBlock>> userRows_;
  UserGridRow grandTotalRow_;
  bool reading_ = false;
  bool rowsStale_ = false;
  bool fitQueued_ = false;
  int fitted_[kUserGridCols] = {};  // the widths the texts last asked for
  std::vector<int> recalcPids_;
  QString saveError_;
};

}  // namespace qv
