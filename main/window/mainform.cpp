#include "main/window/mainform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <algorithm>

#include "core/settings.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "core/live.h"
#include "main/editor/config_page.h"
#include "main/editor/filter_editor.h"
#include "main/editor/in_password.h"
#include "main/housekeeping.h"
#include "main/mailing/stat_mailing.h"
#include "main/pages/cache/cache_page.h"
#include "main/pages/monitor/monitor_page.h"
#include "main/pages/tree/tree_page.h"
#include "main/pages/users/users_page.h"
#include "main/widgets/dgrid.h"
#include "main/window/about_page.h"
#include "main/window/localize.h"
#include "main/widgets/qt_text.h"
#include "platform/paths.h"

namespace qv {
namespace {

// The mailing's panel asks for the width of its whole text (a recipient's
// address included), taken from the room panel 0 does not need. Only a
// window too narrow for both cuts the text, in its middle, so the step and
// the end of the address stay; the whole text is the tooltip.
class SmtpStatusPanel : public QLabel {
 public:
  using QLabel::QLabel;
  void SetWholeText(const QString& text) {
    whole_ = text;
    setToolTip(text);
    updateGeometry();
    Fit();
  }
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    const int w = fontMetrics().horizontalAdvance(whole_) + Padding() + 2 * frameWidth() + m.left() + m.right();
    return {std::max(w, minimumWidth()), QLabel::sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Fit();
  }

 private:
  // The label's indent beside a frame, and a little to spare.
  int Padding() const { return fontMetrics().horizontalAdvance(QLatin1Char('x')) + 2 * margin(); }
  void Fit() {
    const int room = contentsRect().width() - Padding();
    const QFontMetrics fm = fontMetrics();
    setText(fm.horizontalAdvance(whole_) <= room ? whole_ : fm.elidedText(whole_, Qt::ElideMiddle, room));
  }

  QString whole_;
};

}  // namespace

TMainFormQV::TMainFormQV(Gateway& gateway) : gateway_(gateway) {
  setObjectName(QStringLiteral("TMainFormQV"));
  setWindowTitle(ToQt(kAppTitle));
  setWindowIcon(QIcon(QStringLiteral(":/artwork/Quorvane32Ico.png")));
  resize(760, 520);
  // The status panels and the About page's version keep their room.
  setMinimumSize(kMinWidth, kMinHeight);

  pageControl_ = new QTabWidget(this);
  pageControl_->setObjectName(QStringLiteral("PageControl1"));
  usersPage_ = new TUsersPage(&gateway_, pageControl_);
  SetPage(kTabUsersGrid, usersPage_, ToQt(LoadStr(1700)));
  filterForm_ = &FormFilter(this);  // the one dialog of the run
  tree_ = new TreePage;
  SetPage(kTabTreeConnect, tree_, QString::fromUtf8("Соединения"));
  monitor_ = new MonitorPage(filterForm_);
  SetPage(kTabMonitor, monitor_, QString::fromUtf8("Монитор"));
  cache_ = new CachePage;
  SetPage(kTabCachGrid, cache_, QStringLiteral("#61"));
  config_ = new TConfigPage(gateway_, pageControl_);
  config_->OnApplyBackground = [this] { ApplyBackground(); };
  config_->OnRefreshUsers = [this] { usersPage_->UsersChanged(); };
  SetPage(kTabConf, config_, QString::fromUtf8("Конфигурация"));
  about_ = new AboutPage;
  SetPage(kTabAbout, about_, QStringLiteral("#102"));
  connect(pageControl_, &QTabWidget::currentChanged, this, [this](int index) { PageControl1Change(index); });
  setCentralWidget(pageControl_);

  // Panel 0 the status, panel 1 the statistics mailing's.
  panels_[0] = new QLabel(this);
  panels_[0]->setObjectName(QStringLiteral("StatusPanel0"));
  panels_[0]->setMinimumWidth(kStatusPanel0Width);
  panels_[1] = new SmtpStatusPanel(this);
  panels_[1]->setObjectName(QStringLiteral("StatusPanel1"));
  panels_[1]->setMinimumWidth(kStatusPanel1Width);
  for (QLabel* panel : panels_) panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->addWidget(panels_[0], 1);
  statusBar()->addWidget(panels_[1]);

  trayMenu_ = new QMenu(this);
  trayMenu_->setObjectName(QStringLiteral("PM1"));
  QAction* open = trayMenu_->addAction(QStringLiteral("#103"));
  open->setObjectName(QStringLiteral("N11"));
  trayMenu_->addSeparator();
  QAction* close = trayMenu_->addAction(QStringLiteral("#104"));
  close->setObjectName(QStringLiteral("N12"));
  trayMenu_->addSeparator();
  QAction* cancel = trayMenu_->addAction(QStringLiteral("#105"));  // only closes the menu
  cancel->setObjectName(QStringLiteral("N13"));
  connect(open, &QAction::triggered, this, [this] { N11Click(); });
  connect(close, &QAction::triggered, this, [this] { N12Click(); });

  tray_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/artwork/Quorvane16Ico.png")), this);
  tray_->setToolTip(ToQt(kAppTitle));
  tray_->setContextMenu(trayMenu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) N11Click();
  });

  LocalizeForm(this);
  ApplyBackground();
  if (Housekeeping* hk = gateway_.GetHousekeeping()) {
    hk->SetSecondHook([this] {
      tree_->TickTreeButton();
      ShowStatusBar();
      cache_->ShowCacheStat();
      usersPage_->OnSecond();  // re-sort when counters changed
      AddTrayIcon();
    });
    // A hidden page ignores the request: no drawing, no lock taken. A busy
    // gateway changes the tree all the time, and its whole repaint costs the
    // main thread far more than a connection: it is repainted ten times a
    // second at most.
    // While connections change it comes back every tenth of a second; an
    // idle tree waits for the next whole second, so the program sleeps.
    hk->SetTimerHook([this] {
      using std::chrono::milliseconds;
      if (treePainted_.isValid() && treePainted_.elapsed() < kTreeRepaintMs)
        return milliseconds(kTreeRepaintMs - treePainted_.elapsed());
      if (!Live().TreeDirty.exchange(false)) return milliseconds(1000);
      tree_->update();
      treePainted_.start();
      return milliseconds(kTreeRepaintMs);
    });
    // The speed windows after the shift, the users page's period after midnight.
    hk->SetShiftHook([this](bool newDay) {
      usersPage_->DrawSpeedGraphs();
      if (newDay) usersPage_->TabsUsersChange();
    });
  }
  if (StatMailing* m = gateway_.Mailing()) m->SetStatusHook([this] { ShowSmtpStatus(); });
  pageControl_->setCurrentWidget(FirstPage());
  shownPage_ = pageControl_->currentWidget();
}

QWidget* TMainFormQV::FirstPage() const {
  // The guarded tab is never the one a hidden window comes back to.
  QWidget* first = pageControl_->widget(0);
  return first == config_ && pageControl_->count() > 1 ? pageControl_->widget(1) : first;
}

TMainFormQV::~TMainFormQV() {
  if (Housekeeping* hk = gateway_.GetHousekeeping()) {
    hk->SetSecondHook({});
    hk->SetTimerHook({});
    hk->SetShiftHook({});
  }
  if (StatMailing* m = gateway_.Mailing()) m->SetStatusHook({});
  tray_->hide();
  delete question_;  // a question still open has no window to answer for
}

QMessageBox* TMainFormQV::CloseQuestion() const { return question_; }

void TMainFormQV::ShowStatusBar() {
  Housekeeping* hk = gateway_.GetHousekeeping();
  if (!hk) return;
  QLabel* panel = panels_[0];
  panel->setText(ToQt(hk->StatusText()));
  // The mailing's panel widens into the room this text leaves, never over it.
  panel->setMinimumWidth(std::max(kStatusPanel0Width, panel->sizeHint().width()));
}

void TMainFormQV::ShowSmtpStatus() {
  const StatMailing* m = gateway_.Mailing();
  if (!m) return;
  static_cast<SmtpStatusPanel*>(panels_[1])->SetWholeText(ToQt(m->Status()));
}

void TMainFormQV::AddTrayIcon() {
  // Shown once a tray exists, and again when a new one appears.
  if (!tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

bool TMainFormQV::ShowWhereNoTray(bool display) {
  if (!display || QSystemTrayIcon::isSystemTrayAvailable()) return false;
  showMinimized();
  return true;
}

void TMainFormQV::ApplyBackground() {
  background_ = QPixmap();
  const std::string name = Settings()->Background;
  if (!name.empty()) {
    std::string path = text::Cp1251ToUtf8(name);
    if (path.front() != '/') path = paths::ExeDir() + "/" + path;
    background_.load(QString::fromStdString(path));  // a failed load leaves none, silently
  }
  if (monitor_) {
    monitor_->DGMonitor()->SetBackGround(background_);
    monitor_->DGMonitor()->viewport()->update();
  }
  if (tree_) tree_->SetBackground(background_);
  if (usersPage_) usersPage_->UserGrid->SetBackGround(background_);  // stretched under its rows
  if (cache_) {
    cache_->SGCach()->SetBackGround(background_);
    cache_->SGCach()->viewport()->update();
  }
}

void TMainFormQV::SetPage(Page slot, QWidget* page, const QString& caption) {
  if (pages_[slot]) {
    pageControl_->removeTab(pageControl_->indexOf(pages_[slot]));
    delete pages_[slot];
  }
  int at = 0;
  for (int i = 0; i < slot; ++i)
    if (pages_[i]) ++at;
  pages_[slot] = page;
  pageControl_->insertTab(at, page, LocalizeQText(caption));
}

void TMainFormQV::N11Click() {
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->raise();
    modal->activateWindow();
    return;
  }
  showNormal();
  raise();
  activateWindow();
}

void TMainFormQV::N12Click() {
  if (!question_) {
    auto* box = new QMessageBox(QMessageBox::Question, ToQt(kAppTitle) + QStringLiteral(" "), ToQt(LoadStr(13)),
                                QMessageBox::Yes | QMessageBox::No);
    box->setObjectName(QStringLiteral("CloseQuestion"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: while it waits, the tray icon's double click and menu
    // still work, and a second Close brings it back from under other windows.
    box->setWindowModality(Qt::NonModal);
    connect(box, &QMessageBox::finished, this, [this, box] {
      if (box->standardButton(box->clickedButton()) == QMessageBox::Yes) gateway_.RequestTerminate();
    });
    question_ = box;
  }
  question_->setWindowState(question_->windowState() & ~Qt::WindowMinimized);
  question_->show();
  question_->raise();
  question_->activateWindow();
}

void TMainFormQV::closeEvent(QCloseEvent* event) {
  // Never destroyed by closing: it goes back to the tray, once the
  // configuration page's changes have been dealt with.
  event->ignore();
  if (pageControl_->currentWidget() == config_ && !config_->LeaveAllowed()) return;
  usersPage_->CloseUserWindows();  // its statistics and speed windows
  hide();
}

void TMainFormQV::PageControl1Change(int index) {
  QWidget* page = pageControl_->widget(index);
  QWidget* before = shownPage_;
  shownPage_ = page;
  // Turns made here, and those of a hidden window, ask nothing.
  if (turning_ || !isVisible()) return;
  auto turnTo = [this](QWidget* w) {
    turning_ = true;
    pageControl_->setCurrentWidget(w);
    shownPage_ = w;
    turning_ = false;
  };
  if (before == config_ && page != config_ && !config_->LeaveAllowed()) {
    turnTo(config_);
    return;
  }
  if (page != config_) return;
  // Hidden while the password is asked.
  config_->setVisible(false);
  const bool allowed = AskAdminPassword(this);
  config_->setVisible(true);
  if (!allowed) {
    turnTo(FirstPage());
    return;
  }
  config_->TabConfShow();
}

void TMainFormQV::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  monitor_->MeasureLines();  // lines added while hidden were not measured
}

void TMainFormQV::hideEvent(QHideEvent* event) {
  pageControl_->setCurrentWidget(FirstPage());
  QMainWindow::hideEvent(event);
}

}  // namespace qv
