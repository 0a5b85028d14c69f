// The live monitor page: the last lines of the gateway's events (requests,
// sessions, the listener, DNS, tickets), newest last. It listens to
// AddMonitorLine beside standard output; pausing it drops lines here only.
// A request line's URL can be turned into a deny filter entry of its user.
#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "core/monitor.h"
#include "core/records.h"

class QCheckBox;
class QPainter;
class QLineEdit;
class QMenu;
class QToolButton;

namespace qv {

class TDGrid;
class TFormFilter;

// Field 2 of a request line (the login), blanks trimmed; "" when none.
std::string MonitorLineLogin(std::string_view line);
// The URL of a request line: everything after its tenth comma (a URL may
// hold commas), leading blanks skipped; "" when the line has fewer.
std::string MonitorLineUrl(std::string_view line);
// The URL filter entry that refuses a URL as a request line shows it.
// Filters match a URL without its credentials and its query, case-blind,
// where "*" and "?" are wildcards, and a list cannot hold "," or ";": the
// credentials and the query are left out (the entry refuses the URL with
// any credentials or none), and a character that cannot stand for itself
// ("*", ",", ";") and a byte shown escaped ("\xNN") become "?" (exactly one
// character). A URL longer than kMaxMonitorPattern characters is refused by
// its start.
inline constexpr size_t kMaxMonitorPattern = 1024;
std::string MonitorFilterPattern(std::string_view shown);

// The advance of each of the 256 Windows-1251 characters in `font`.
std::vector<qreal> CharAdvances(const QFont& font);
// Draws a line in its cell as the monitor does (2 pixels in, vertically
// centred, on one line), laying out only the characters that reach into
// `shown`, the part of the cell in view: a line of thousands of characters
// costs what its visible part costs. `advance` is CharAdvances of the
// painter's font.
void DrawShownText(QPainter& p, const QRect& cell, const QRect& shown, std::string_view text,
                   const std::vector<qreal>& advance);

class MonitorPage : public QWidget {
 public:
  static constexpr int kTrimAbove = 110;  // more lines than this are trimmed
  static constexpr int kTrimTo = 100;     // to this many
  static constexpr int kFlushMs = 40;     // a line after a quiet spell shows this soon
  static constexpr int kBusyFlushMs = 250;  // under a stream of lines, batches this far apart

  // `filterForm` is the program's filter dialog (the quick add).
  MonitorPage(TFormFilter* filterForm, QWidget* parent = nullptr);
  ~MonitorPage() override;

  void AddMonitorLine(const std::string& text);
  // Shows the lines added since the last batch (the batch timer's work).
  void FlushLines();
  // The main window was shown: every line measured again.
  void MeasureLines();

  void DGMonitorClick();
  void SbMonitorStopClick();
  void SbMonitorClearClick();
  void SbMonitorAddFltClick();
  void DGMonitorMouseDown(Qt::MouseButton button, int x, int y);
  void CbMonitorClick(int index);

  TDGrid* DGMonitor() const { return grid_; }
  QLineEdit* EdMonitorUrl() const { return url_; }
  QToolButton* SbMonitorStop() const { return stop_; }
  QToolButton* SbMonitorClear() const { return clear_; }
  QToolButton* SbMonitorAddFlt() const { return addFilter_; }
  QCheckBox* CbMonitor(int i) const { return boxes_[i]; }
  QMenu* PM4() const { return menu_; }
  bool MonitorPaused() const { return paused_; }
  const tagMonitorS* Line(int i) const;
  int LineCount() const { return static_cast<int>(lines_.size()); }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AddHidden(std::unique_ptr<tagMonitorS> line);
  void SyncGrid();  // the grid takes the lines kept while it was hidden
  void FitColumn();
  int TextWidth(const std::string& text);
  // CharAdvances of the grid's font, made again when the font changes.
  const std::vector<qreal>& Advances();

  TFormFilter* filterForm_;
  TDGrid* grid_;
  QLineEdit* url_;
  QToolButton* stop_;
  QToolButton* clear_;
  QToolButton* addFilter_;
  QCheckBox* boxes_[kMonitorFlagCount] = {};
  QMenu* menu_;
  QAction* n42_ = nullptr;
  QAction* n43_ = nullptr;
  bool paused_ = false;
  // While the grid is hidden a line costs no grid work: the lines are kept
  // here and the grid takes them when shown.
  bool stale_ = false;
  bool followOnShow_ = true;
  const tagMonitorS* keptCurrent_ = nullptr;
  const tagMonitorS* keptTop_ = nullptr;  // the first line in view
  QTimer flush_;
  QElapsedTimer lastFlush_;  // invalid until the first batch
  bool followPending_ = true;
  // The grid's rows point into these, in the same order.
  std::deque<std::unique_ptr<tagMonitorS>> lines_;
  // Advances of the 256 characters in the grid's font, so a plain line is
  // measured by a sum instead of a text layout (a busy gateway sends
  // hundreds of lines a second), and a long one is cut to what shows before
  // it is laid out; empty until first needed.
  std::vector<qreal> advance_;
  QFont advanceFont_;
};

}  // namespace qv
