#include "main/window/app.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QIcon>
#include <QLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QTabWidget>
#include <QMessageBox>
#include <QScreen>
#include <QTranslator>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/fatal.h"
#include "core/monitor.h"
#include "core/strings.h"
#include "main/entry.h"
#include "main/gateway.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "main/widgets/fitting_font.h"
#include "main/widgets/qt_text.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace qv {
namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool HasDisplay() {
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

// Qt's own warnings take the way of every other line of standard error:
// queued, never waited for. A fatal one is Qt's last word: Qt ends the
// program when this returns.
void QtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string line = qFormatLogMessage(type, context, message).toStdString();
  if (type == QtFatalMsg) {
    console::WriteLast(console::Stream::kErr, line + "\n", std::chrono::milliseconds(1500));
  } else {
    WriteErrorLine(line);
  }
}

// Every message box as wide as its whole caption: Qt sizes a box by its
// text, and a title bar cuts a longer caption. Its button row is given the
// width before the box sizes itself on showing.
class MessageBoxCaptions : public QObject {
 public:
  explicit MessageBoxCaptions(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("MessageBoxCaptions"));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* box = qobject_cast<QMessageBox*>(watched);
    auto* buttons = box ? box->findChild<QDialogButtonBox*>() : nullptr;
    if (!buttons || !box->layout()) return false;
    int want = WholeCaptionWidth(box->font(), box->windowTitle());
    if (const QScreen* screen = box->screen()) want = std::min(want, screen->availableGeometry().width() - 40);
    const QMargins margins = box->layout()->contentsMargins();
    buttons->setMinimumWidth(want - margins.left() - margins.right());
    return false;
  }
};

void ShowError(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Critical, ToQt(caption), ToQt(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace

bool PrepareApplication() {
  QIcon icon;
  icon.addFile(QStringLiteral(":/artwork/Quorvane16Ico.png"), QSize(16, 16));
  icon.addFile(QStringLiteral(":/artwork/Quorvane32Ico.png"), QSize(32, 32));
  QApplication::setWindowIcon(icon);
  if (!qApp->findChild<QObject*>(QStringLiteral("MessageBoxCaptions"), Qt::FindDirectChildrenOnly))
    qApp->installEventFilter(new MessageBoxCaptions(qApp));
  if (qApp->findChild<QTranslator*>(QStringLiteral("QtRussian"))) return true;
  auto* russian = new QTranslator(qApp);
  russian->setObjectName(QStringLiteral("QtRussian"));
  if (!russian->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete russian;
    WriteErrorLine("Quorvane: Qt's Russian texts (qtbase_ru.qm of qt6-translations-l10n) are missing; "
                   "message boxes show English buttons");
    return false;
  }
  QCoreApplication::installTranslator(russian);
  return true;
}

void InstallFatalBox(std::function<void(const std::string&, const std::string&)> show) {
  if (!show) {
    SetFatalBoxHook({});
    return;
  }
  SetFatalBoxHook([show](const std::string& caption, const std::string& text) {
    RunOnMainThread([&] { show(caption, text); });
  });
}

bool ChooseQtPlatform() {
  if (EnvSet("QT_QPA_PLATFORM")) return false;
  if (EnvSet("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
  else if (EnvSet("DISPLAY"))
    setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
  }
  return false;
}

int RunWindowed(int argc, char** argv) {
  SetUpProcess();  // before Qt starts threads: they inherit the blocked signals
  StartConsoleQueues();
  qInstallMessageHandler(QtMessage);
  ChooseQtPlatform();
  // Qt wants a private runtime folder and complains on standard error
  // without one (a service or a bare shell has none): ours serves.
  if (!EnvSet("XDG_RUNTIME_DIR")) {
    try {
      // Pinned first, so the lock and the control socket stay where the
      // tools look for them.
      const std::string dir = paths::RuntimeDir();
      setenv("QUORVANE_RUNTIME_DIR", dir.c_str(), 0);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    } catch (const std::exception&) {
      // The instance lock reports the folder's fault a moment later.
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvane"));
  PrepareApplication();
  // The window hides instead of closing; only the tray menu ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  const bool display = HasDisplay();
  if (!display) {
    WriteOutputLine("Quorvane: no display; the window runs on Qt's " +
                    QGuiApplication::platformName().toStdString() + " platform");
  }

  MainLoop loop;
  QtLoopDriver driver(loop);
  std::unique_ptr<TMainFormQV> form;
  EntryHooks hooks;
  if (display) {
    hooks.refused = [](const std::string& text) { ShowError(std::string(kAppTitle), text); };
    InstallFatalBox(ShowError);
  }
  hooks.started = [&](Gateway& gateway) {
    form = std::make_unique<TMainFormQV>(gateway);
    form->ShowWhereNoTray(display);
    // QUORVANE_SHOW_PAGE=N opens the window on its page N at start (the
    // benchmarks measure what a shown page costs the gateway).
    if (const char* page = std::getenv("QUORVANE_SHOW_PAGE")) {
      form->show();
      form->PageControl()->setCurrentIndex(std::atoi(page));
    }
  };
  hooks.stopped = [&] { form.reset(); };
  const int code = RunProgram(loop, hooks);
  InstallFatalBox({});
  return code;
}

}  // namespace qv
