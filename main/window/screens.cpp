// Renders the main window and each built page offscreen into PNG files,
// over a copy of a fixture program folder (Quorvane.ini with "@PORT@" for
// the HTTP port, and its logs), with the real gateway behind the window.
//   qv_screens FIXTURE OUTDIR
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/gateway.h"
#include "main/window/about_page.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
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

  qv::MainLoop loop;
  qv::QtLoopDriver driver(loop);
  qv::SetMainThreadExecutor(&loop);
  bool ok = true;
  {
    qv::Gateway gateway(loop);
    gateway.Start();
    qv::TMainFormQV form(gateway);
    form.show();
    // After the first handled seconds: the status bar has its text.
    QTimer::singleShot(2200, [&] {
      auto* tabs = form.PageControl();
      tabs->setCurrentWidget(form.About());
      ok = Save(&form, QString::fromStdString((out / "main-window.png").string())) && ok;
      form.About()->resize(600, 420);
      ok = Save(form.About(), QString::fromStdString((out / "about.png").string())) && ok;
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
