// Renders the main window and each built page offscreen into PNG files,
// over a copy of a fixture program folder (Quorvane.ini with "@PORT@" for
// the HTTP port, and its logs), with the real gateway behind the window.
//   qv_screens FIXTURE OUTDIR
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPainter>
#include <QFile>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/editor/config_page.h"
#include "main/editor/portmap_page.h"
#include "main/editor/relay_page.h"
#include "main/editor/settings_pages.h"
#include "main/gateway.h"
#include "main/window/about_page.h"
#include "main/mailing/stat_mailing.h"
#include "main/window/app.h"
#include "main/window/mainform.h"
#include "main/window/send_email_form.h"
#include "main/window/qt_loop.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/pls_wait_form.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Save(QWidget* w, const QString& path) {
  const bool ok = w->grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// The shared controls with sample data: a grid of users with its total row
// and sort column, the date picker, the progress dialog half way.
bool SaveControls(const std::filesystem::path& out) {
  struct Row {
    QString name, login, mb;
  };
  static const Row rows[] = {
      {QString::fromUtf8("Иван Петров"), "ivan", "125.4"},    {QString::fromUtf8("Мария Соколова"), "maria", "88.0"},
      {QString::fromUtf8("Бухгалтерия"), "buh", "12.9"},      {QString::fromUtf8("Принтер"), "192.168.1.50", "0.1"},
      {QString::fromUtf8("Сергей Орлов"), "sergey", "301.7"},
  };
  qv::TDGrid grid;
  grid.SetColCount(3);
  grid.SetColWidths(0, 170);
  grid.SetColWidths(1, 110);
  grid.SetColWidths(2, 80);
  grid.SetOptions(grid.Options() | qv::goTotalRow);
  grid.resize(380, 160);
  const QString heads[] = {QString::fromUtf8("Пользователь"), QString::fromUtf8("Логин"), QString::fromUtf8("МБ")};
  grid.OnDrawCell = [&](qv::TDGrid&, qv::TDGridDataCell& c, QPainter& p) {
    QString text;
    if (c.State & qv::gdFixed) {
      text = heads[c.Col];
    } else if (c.State & qv::gdTotalRow) {
      text = c.Col == 0 ? QString::fromUtf8("Всего") : c.Col == 2 ? "528.1" : "";
    } else if (c.Data) {
      const Row& r = *static_cast<const Row*>(c.Data);
      text = c.Col == 0 ? r.name : c.Col == 1 ? r.login : r.mb;
    }
    p.drawText(c.Rect.adjusted(3, 0, -3, 0), Qt::AlignVCenter | (c.Col == 2 ? Qt::AlignRight : Qt::AlignLeft), text);
  };
  grid.OnSortCompare = [](qv::TDGrid&, int col, void* a, void* b) {
    const Row& x = *static_cast<Row*>(a);
    const Row& y = *static_cast<Row*>(b);
    if (col == 2) {
      const double d = y.mb.toDouble() - x.mb.toDouble();  // the most first
      return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    return QString::localeAwareCompare(col == 1 ? x.login : x.name, col == 1 ? y.login : y.name);
  };
  grid.OnChangeSelectCol = [](qv::TDGrid& g, int) { g.SortData(); };
  for (const Row& r : rows) grid.AddData(const_cast<Row*>(&r), false);
  grid.SetSelectCol(2);  // sorted by the right-aligned column: the mark keeps clear of its caption
  grid.UpdateData();
  grid.SetDataRow(1);
  grid.show();
  bool ok = Save(&grid, QString::fromStdString((out / "grid.png").string()));
  // A header cell held down: sunken, its caption shifted, and the sort column.
  QWidget* head = grid.horizontalHeader()->viewport();
  const QPoint login(grid.horizontalHeader()->sectionViewportPosition(1) + 40, 8);
  QMouseEvent press(QEvent::MouseButtonPress, login, head->mapToGlobal(login), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(head, &press);
  ok = Save(&grid, QString::fromStdString((out / "grid-pressed.png").string())) && ok;
  QMouseEvent release(QEvent::MouseButtonRelease, login, head->mapToGlobal(login), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(head, &release);

  qv::TCalendarForm calendar;
  QLineEdit edit;
  double date = qv::WindowTimeOfDate(QDate(2026, 12, 15));
  QTimer::singleShot(300, &calendar, [&] {
    ok = Save(&calendar, QString::fromStdString((out / "date-picker.png").string())) && ok;
    calendar.reject();
  });
  calendar.ShowCalendar(&edit, &date);

  qv::TPlsWaitForm wait;
  wait.Begin(4000);
  wait.Block(1500);
  wait.File("/opt/quorvane/Logging/14-12-26-Quorvane.lgs", 1000);
  wait.Block(500);
  ok = Save(&wait, QString::fromStdString((out / "progress.png").string())) && ok;
  wait.End();
  return ok;
}

// The configuration tab at each page of its tree.
bool SaveConfigPages(qv::TMainFormQV& form, const std::filesystem::path& out) {
  static const char* const names[qv::TConfigPage::kRootPages] = {
      "groups", "interfaces", "local-servers", "clients", "url-filter", "http",    "ftp",  "mail",
      "socks5", "dns",        "port-mapping",  "cache",   "mailing",    "dial-up", "more"};
  form.PageControl()->setCurrentWidget(form.Config());
  qv::TConfigPage* conf = form.Config();
  bool ok = true;
  for (int i = 0; i < qv::TConfigPage::kRootPages; ++i) {
    conf->Tree()->setCurrentItem(conf->Root(i));
    const std::string file = "config-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-" + names[i] + ".png";
    ok = Save(&form, QString::fromStdString((out / file).string())) && ok;
  }
  // The two rule dialogs, each on the first row of its grid.
  const struct {
    int page;
    const char* panel;
    const char* file;
  } dialogs[] = {{10, "PanelPortMap", "port-mapping-dialog.png"}, {7, "PanelPostRelay", "mail-relay-dialog.png"}};
  for (const auto& d : dialogs) {
    conf->Tree()->setCurrentItem(conf->Root(d.page));
    QWidget* panel = conf->Page(d.page)->findChild<QWidget*>(QString::fromLatin1(d.panel));
    QTimer::singleShot(300, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      ok = Save(dialog, QString::fromStdString((out / d.file).string())) && ok;
      dialog->reject();
    });
    if (d.page == 10) static_cast<qv::TPortMapPanel*>(panel)->Run(1);
    else static_cast<qv::TRelayPanel*>(panel)->Run(1);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FIXTURE OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[2]);
  fs::create_directories(out);
  std::string tmpl = (fs::temp_directory_path() / "qv-screens-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  fs::copy(argv[1], home, fs::copy_options::recursive);
  fs::create_directory(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  {
    std::ifstream in(home / "Quorvane.ini", std::ios::binary);
    std::string ini((std::istreambuf_iterator<char>(in)), {});
    const size_t at = ini.find("@PORT@");
    if (at != std::string::npos) ini.replace(at, 6, std::to_string(FreePort()));
    std::ofstream(home / "Quorvane.ini", std::ios::binary | std::ios::trunc) << ini;
  }
  setenv("QUORVANE_HOME", home.c_str(), 1);
  setenv("QUORVANE_INI_DIR", home.c_str(), 1);
  setenv("QUORVANE_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qv::SetUpProcess();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  qv::PrepareApplication();

  qv::MainLoop loop;
  qv::QtLoopDriver driver(loop);
  qv::SetMainThreadExecutor(&loop);
  bool ok = true;
  {
    qv::Gateway gateway(loop);
    gateway.Start();
    qv::TMainFormQV form(gateway);
    form.show();
    // The fixture names no mail server: panel 1 says so after the first tick.
    gateway.Mailing()->QueueMail("ivanov@example.org", "");
    // After the first handled seconds: the status bar has its text.
    QTimer::singleShot(2200, [&] {
      auto* tabs = form.PageControl();
      tabs->setCurrentWidget(form.About());
      ok = Save(&form, QString::fromStdString((out / "main-window.png").string())) && ok;
      form.About()->resize(600, 420);
      ok = Save(form.About(), QString::fromStdString((out / "about.png").string())) && ok;
      ok = SaveConfigPages(form, out) && ok;
      ok = SaveControls(out) && ok;
      ok = Save(form.statusBar(), QString::fromStdString((out / "status-mailing.png").string())) && ok;
      qv::TSendEmail letter(*gateway.Mailing(), &form);
      letter.SetUserLogin("ivanov");
      letter.show();
      letter.Memo1->setPlainText(QStringLiteral(
          "Иван Иванович, добрый день!\n\nС понедельника прокси-сервер работает по новому расписанию.\n"
          "Статистику за месяц вы получите, как обычно, первого числа.\n\nАдминистратор"));
      ok = Save(&letter, QString::fromStdString((out / "send-email.png").string())) && ok;
      form.N12Click();  // the tray menu's Close asks first
      ok = Save(form.CloseQuestion(), QString::fromStdString((out / "close-question.png").string())) && ok;
      form.CloseQuestion()->close();
      loop.RequestQuit(0);
    });
    gateway.Run();
    gateway.Stop();
  }
  loop.Close();
  qv::SetMainThreadExecutor(nullptr);
  fs::remove_all(home);
  return ok ? 0 : 1;
}
