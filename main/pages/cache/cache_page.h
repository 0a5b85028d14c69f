// The cache page: the objects of the HTTP cache from a snapshot taken when
// the page is shown or refreshed, sorted by any column, searched by URL,
// viewed with the desktop's viewer and deleted; below the tool bar two
// statistics lines refreshed every second.
#pragma once

#include <QFont>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "main/pages/cache/cache_rows.h"

class QLabel;
class QMenu;
class QToolButton;

namespace qv {

class TDGrid;

class CachePage : public QWidget {
 public:
  static constexpr int kFirstTimeColumn = 2;
  // A moment whose text has the form of every time the page shows.
  static constexpr int32_t kSampleTime = 1797336000;
  explicit CachePage(QWidget* parent = nullptr);
  ~CachePage() override;

  // A new snapshot; the row of `url` current when it is still there, else
  // row 0.
  void FillCacheGrid(const std::string& url = {});
  void ViewCacheObject();
  // Every second (the housekeeping), whatever page is shown.
  void ShowCacheStat();

  void SbCachFindClick();  // asks for the text
  // The first row from `from` on whose URL holds `text` becomes current;
  // false when none does (nothing changes).
  bool FindFrom(const std::string& text, int from);
  void SbCachFindNextClick();
  void SbCachDeleteClick();
  void SbCachRefreshClick();
  void SbCashResetStatClick();

  TDGrid* SGCach() const { return grid_; }
  QLabel* LbCachStat() const { return stat_; }
  QLabel* LbCachStatDisk() const { return statDisk_; }
  QMenu* PM5() const { return menu_; }
  const CacheRow* CurrentRow() const;
  // What the time cells and their captions are drawn in: the grid's font,
  // narrowed where a time or caption needs more than its column's width.
  QFont TimeFont(int col) const;
  QFont CaptionFont(int col) const;
  // What opens a view file (the desktop's viewer unless a test replaces it).
  void SetOpener(std::function<void(const std::string& path)> opener) { opener_ = std::move(opener); }
  std::string CachFindText;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void ClearRows(bool update);
  QFont Fitted(int col, bool header) const;

  struct FittedFont {
    int Room = -1;
    QFont Base;
    QFont Font;
  };
  mutable FittedFont fitted_[2][kCacheColumns];  // cells, captions

  TDGrid* grid_;
  QLabel* stat_;
  QLabel* statDisk_;
  QMenu* menu_;
  CacheSnapshot snapshot_;  // the grid's rows point into it
  std::function<void(const std::string&)> opener_;
};

}  // namespace qv
