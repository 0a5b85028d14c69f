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
#include "main/housekeeping.h"
#include "main/mailing/stat_mailing.h"
#include "main/pages/users/users_page.h"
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
  // The status panels and the About page's version keep their room.
  setMinimumSize(kMinWidth, kMinHeight);

  pageControl_ = new QTabWidget(this);
  pageControl_->setObjectName(QStringLiteral("PageControl1"));
  // Users page (kTabUsersGrid).
  usersPage_ = new TUsersPage(&gateway_, pageControl_);
  pageControl_->insertTab(kTabUsersGrid, usersPage_, ToQt(LoadStr(1700)));
  about_ = new AboutPage(pageControl_);
  pageControl_->addTab(about_, QStringLiteral("#102"));
  setCentralWidget(pageControl_);

  // Panel 0 the status, panel 1 the statistics mailing's.
  panels_[0] = new QLabel(this);
  panels_[0]->setObjectName(QStringLiteral("StatusPanel0"));
  panels_[0]->setMinimumWidth(kStatusPanel0Width);
  panels_[1] = new QLabel(this);
  panels_[1]->setObjectName(QStringLiteral("StatusPanel1"));
  panels_[1]->setFixedWidth(kStatusPanel1Width);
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
      ShowStatusBar();
      usersPage_->OnSecond();  // users page: re-sort when counters changed
      AddTrayIcon();
    });
    // Users page: the speed windows after the shift, the period after midnight.
    hk->SetShiftHook([this](bool newDay) {
      usersPage_->DrawSpeedGraphs();
      if (newDay) usersPage_->TabsUsersChange();
    });
  }
  if (StatMailing* m = gateway_.Mailing()) m->SetStatusHook([this] { ShowSmtpStatus(); });
  pageControl_->setCurrentIndex(0);
}

TMainFormQV::~TMainFormQV() {
  if (Housekeeping* hk = gateway_.GetHousekeeping()) {
    hk->SetSecondHook({});
    hk->SetShiftHook({});
  }
  if (StatMailing* m = gateway_.Mailing()) m->SetStatusHook({});
  tray_->hide();
  delete question_;  // a question still open has no window to answer for
}

QMessageBox* TMainFormQV::CloseQuestion() const { return question_; }

void TMainFormQV::ShowStatusBar() {
  if (Housekeeping* hk = gateway_.GetHousekeeping()) panels_[0]->setText(ToQt(hk->StatusText()));
}

void TMainFormQV::ShowSmtpStatus() {
  const StatMailing* m = gateway_.Mailing();
  if (!m) return;
  const QString text = ToQt(m->Status());
  QLabel* panel = panels_[1];
  const int room = panel->width() - 2 * panel->margin() - 4;
  panel->setText(panel->fontMetrics().elidedText(text, Qt::ElideRight, room));
  panel->setToolTip(text);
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
  usersPage_->UserGrid->SetBackGround(background_);  // users page: stretched under its rows
  const std::string name = Settings()->Background;
  if (name.empty()) return;
  std::string path = text::Cp1251ToUtf8(name);
  if (path.front() != '/') path = paths::ExeDir() + "/" + path;
  background_.load(QString::fromStdString(path));  // a failed load leaves none, silently
  usersPage_->UserGrid->SetBackGround(background_);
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
  // Never destroyed by closing: it goes back to the tray.
  usersPage_->CloseUserWindows();  // users page: its statistics and speed windows
  event->ignore();
  hide();
}

void TMainFormQV::hideEvent(QHideEvent* event) {
  pageControl_->setCurrentIndex(0);
  QMainWindow::hideEvent(event);
}

}  // namespace qv
