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

#include "core/settings.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "main/editor/filter_form.h"
#include "main/housekeeping.h"
#include "core/live.h"
#include "main/pages/cache/cache_page.h"
#include "main/pages/monitor/monitor_page.h"
#include "main/pages/tree/tree_page.h"
#include "main/widgets/dgrid.h"
#include "main/window/about_page.h"
#include "main/window/localize.h"
#include "main/widgets/qt_text.h"
#include "platform/paths.h"

namespace qv {

TMainFormQV::TMainFormQV(Gateway& gateway) : gateway_(gateway) {
  setObjectName(QStringLiteral("TMainFormQV"));
  setWindowTitle(ToQt(kAppTitle));
  setWindowIcon(QIcon(QStringLiteral(":/artwork/Quorvane32Ico.png")));
  resize(760, 520);

  pageControl_ = new QTabWidget(this);
  pageControl_->setObjectName(QStringLiteral("PageControl1"));
  filterForm_ = new TFormFilter(this);
  tree_ = new TreePage;
  SetPage(kTabTreeConnect, tree_, QString::fromUtf8("Соединения"));
  monitor_ = new MonitorPage(filterForm_);
  SetPage(kTabMonitor, monitor_, QString::fromUtf8("Монитор"));
  cache_ = new CachePage;
  SetPage(kTabCachGrid, cache_, QStringLiteral("#61"));
  about_ = new AboutPage;
  SetPage(kTabAbout, about_, QStringLiteral("#102"));
  setCentralWidget(pageControl_);

  // Panel 0 the status, panel 1 the statistics mailing's.
  panels_[0] = new QLabel(this);
  panels_[0]->setObjectName(QStringLiteral("StatusPanel0"));
  panels_[0]->setMinimumWidth(350);
  panels_[1] = new QLabel(this);
  panels_[1]->setObjectName(QStringLiteral("StatusPanel1"));
  panels_[1]->setFixedWidth(50);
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
  // Queued: the question's own loop must not run inside the menu's.
  connect(close, &QAction::triggered, this, [this] { N12Click(); }, Qt::QueuedConnection);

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
      AddTrayIcon();
    });
    // A hidden page ignores the request: no drawing, no lock taken.
    hk->SetTimerHook([this] {
      if (Live().TreeDirty.exchange(false)) tree_->update();
    });
  }
  pageControl_->setCurrentIndex(0);
}

TMainFormQV::~TMainFormQV() {
  if (Housekeeping* hk = gateway_.GetHousekeeping()) {
    hk->SetSecondHook({});
    hk->SetTimerHook({});
  }
  tray_->hide();
}

QMessageBox* TMainFormQV::CloseQuestion() const { return question_; }

void TMainFormQV::ShowStatusBar() {
  if (Housekeeping* hk = gateway_.GetHousekeeping()) panels_[0]->setText(ToQt(hk->StatusText()));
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
  if (question_) {  // already asked: bring it to the front
    question_->raise();
    question_->activateWindow();
    return;
  }
  QMessageBox box(QMessageBox::Question, ToQt(kAppTitle) + QStringLiteral(" "), ToQt(LoadStr(13)),
                  QMessageBox::Yes | QMessageBox::No);
  box.setObjectName(QStringLiteral("CloseQuestion"));
  question_ = &box;
  const int answer = box.exec();
  question_ = nullptr;
  if (answer == QMessageBox::Yes) gateway_.RequestTerminate();
}

void TMainFormQV::closeEvent(QCloseEvent* event) {
  // Never destroyed by closing: it goes back to the tray.
  event->ignore();
  hide();
}

void TMainFormQV::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  monitor_->MeasureLines();  // lines added while hidden were not measured
}

void TMainFormQV::hideEvent(QHideEvent* event) {
  pageControl_->setCurrentIndex(0);
  QMainWindow::hideEvent(event);
}

}  // namespace qv
