// The main window: it lives in the tray, hidden at start. Its page control
// holds the pages in their fixed order as each exists (Users, Connections,
// Monitor, Cache, Configuration, About); below them the status bar. Closing
// it only hides it; the tray menu opens it or ends the program.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>

class QLabel;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTabWidget;

namespace qv {

class AboutPage;
class Gateway;
class TConfigPage;
class CachePage;
class MonitorPage;
class TreePage;
class TFormFilter;
class TUsersPage;

class TMainFormQV : public QMainWindow {
 public:
  // Status bar panels, and the least size that shows them and the About
  // page's version whole.
  // Panel 1 is at least wide enough for the mailing's longest step text and
  // grows to show a recipient's address whole.
  static constexpr int kStatusPanel0Width = 350, kStatusPanel1Width = 230;
  static constexpr int kMinWidth = 700, kMinHeight = 420;
  // The connections tree follows its changes at most this often.
  static constexpr int kTreeRepaintMs = 100;

  // The pages' places, in their order.
  enum Page { kTabUsersGrid, kTabTreeConnect, kTabMonitor, kTabCachGrid, kTabConf, kTabAbout, kPageCount };

  // `gateway` has started; the window shows its housekeeping's status and
  // ends the program through its loop.
  explicit TMainFormQV(Gateway& gateway);
  ~TMainFormQV() override;

  // The per-second drawing (the housekeeping calls it).
  void ShowStatusBar();
  // Panel 1: the statistics mailing's last step.
  void ShowSmtpStatus();
  void AddTrayIcon();
  // At start, on a desktop without a tray: the window goes to the taskbar
  // minimised, so it can still be opened. True when it did.
  bool ShowWhereNoTray(bool display);
  // Reloads the background picture of the grids from the setting and hands
  // it to the pages.
  void ApplyBackground();

  // Puts `page` at its fixed place among the pages that exist; the window
  // owns it from then on.
  void SetPage(Page slot, QWidget* page, const QString& caption);
  QWidget* PageWidget(Page slot) const { return pages_[slot]; }

  // Tray menu items.
  void N11Click();  // Open
  void N12Click();  // Close: asks (without blocking the tray), and on Yes ends the program in order

  QTabWidget* PageControl() const { return pageControl_; }
  AboutPage* About() const { return about_; }
  TConfigPage* Config() const { return config_; }
  MonitorPage* Monitor() const { return monitor_; }
  TreePage* Tree() const { return tree_; }
  CachePage* Cache() const { return cache_; }
  // The one filter dialog of the program (the quick add of the monitor).
  TFormFilter* FilterForm() const { return filterForm_; }
  TUsersPage* UsersPage() const { return usersPage_; }
  QLabel* StatusPanel(int i) const { return panels_[i]; }
  QSystemTrayIcon* Tray() const { return tray_; }
  QMenu* TrayMenu() const { return trayMenu_; }
  QMessageBox* CloseQuestion() const;
  const QPixmap& BackgroundBitmap() const { return background_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The administrator chose a page: leaving the configuration tab asks
  // about its changes; entering it asks for the administrator password.
  void PageControl1Change(int index);
  // Page 0, or the one after it while the configuration tab is first.
  QWidget* FirstPage() const;

  Gateway& gateway_;
  QTabWidget* pageControl_ = nullptr;
  QWidget* pages_[kPageCount] = {};
  AboutPage* about_ = nullptr;
  TConfigPage* config_ = nullptr;
  QWidget* shownPage_ = nullptr;  // the page before the last change
  QElapsedTimer treePainted_;     // invalid until the tree's first repaint
  bool turning_ = false;
  MonitorPage* monitor_ = nullptr;
  TreePage* tree_ = nullptr;
  CachePage* cache_ = nullptr;
  TFormFilter* filterForm_ = nullptr;
  TUsersPage* usersPage_ = nullptr;
  QLabel* panels_[2] = {};
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QPointer<QMessageBox> question_;
  QPixmap background_;
};

}  // namespace qv
