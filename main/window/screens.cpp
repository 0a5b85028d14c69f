// Renders the main window and each built page offscreen into PNG files,
// over a copy of a fixture program folder (Quorvane.ini with "@PORT@" for
// the HTTP port, and its logs), with the real gateway behind the window.
//   qv_screens FIXTURE OUTDIR
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QFile>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/editor/config_page.h"
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/cache_traffic.h"
#include "core/live.h"
#include "core/monitor.h"
#include "core/records.h"
#include "main/editor/filter_editor.h"
#include "main/editor/group_user_pages.h"
#include "main/editor/in_password.h"
#include "main/editor/restrictions_dialog.h"
#include "main/editor/portmap_page.h"
#include "main/editor/relay_page.h"
#include "main/editor/settings_pages.h"
#include "main/gateway.h"
#include "main/pages/cache/cache_page.h"
#include "main/pages/monitor/monitor_page.h"
#include "main/pages/tree/tree_page.h"
#include "platform/text.h"
#include "proxy/cache/cach_list.h"
#include "core/statlog.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/stat_form.h"
#include "main/pages/users/users_page.h"
#include "main/window/about_page.h"
#include "main/mailing/stat_mailing.h"
#include "main/window/app.h"
#include "main/window/mainform.h"
#include "main/window/send_email_form.h"
#include "main/window/ticket_form.h"
#include "main/tickets/ticket_ops.h"
#include "core/records.h"
#include "platform/clock.h"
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

// A fixed mix of two numbers: the office's work is the same on every run.
uint32_t Mix(uint32_t a, uint32_t b) {
  uint32_t x = a * 2654435761u ^ (b + 0x9E3779B9u + (a << 6) + (a >> 2));
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return x;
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

// The ticket editor on a ticket partly used, adding to it.
bool SaveTicketForm(QWidget& owner, const std::filesystem::path& out) {
  qv::t_user* user = qv::FindOrAddUser("petrova");
  const int64_t mb = 1024 * 1024;
  {
    qv::RecursiveGuard lock(qv::Records().hMutexUsers);
    user->AddRest.Ticket = 1;
  }
  qv::ApplyTicket(*user, {0, 500 * mb, 20 * 3'600'000LL, 0, 300 * mb * 1000}, true, qv::LocalNow());
  {
    qv::RecursiveGuard lock(qv::Records().hMutexUsers);
    user->PrepaidTicket.Cur = {4 * 3'600'000LL + 1'234'000, 12 * mb, 187 * mb + 400 * 1024, 0, 117 * mb * 1000};
  }
  qv::TTicketForm ticket(&owner);
  ticket.SetUser(user);
  ticket.show();
  ticket.EdAdd[qv::kItemBytesIn]->setText(QStringLiteral("250"));
  return Save(&ticket, QString::fromStdString((out / "ticket.png").string()));
}

// The configuration tab at each page of its tree.
bool SaveConfigPages(qv::TMainFormQV& form, const std::filesystem::path& out) {
  static const char* const names[qv::TConfigPage::kRootPages] = {
      "groups", "interfaces", "local-servers", "clients", "url-filter", "http",    "ftp",  "mail",
      "socks5", "dns",        "port-mapping",  "cache",   "mailing",    "dial-up", "more"};
  form.PageControl()->setCurrentWidget(form.Config());
  QApplication::processEvents();  // the tab laid out as it is first shown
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

// An outside server that answers with a long body and then holds every
// connection open: downloads under way for the connections tree.
class HoldingOrigin {
 public:
  HoldingOrigin() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        (void)!recv(c, buf, sizeof buf, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 90000000\r\n\r\n" + std::string(40000, 'x');
        (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
        held_.push_back(c);
      }
    });
  }
  ~HoldingOrigin() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

// A download through the proxy that reads what comes and stays open.
int StartDownload(int proxyPort, int originPort, const std::string& login, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(proxyPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
  const std::string req = "GET http://127.0.0.1:" + std::to_string(originPort) + path +
                          " HTTP/1.0\r\nProxy-Authorization: Basic " + qv::Base64Encode(login + ":secret") + "\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Clients elsewhere on the network, with sessions but no connections now.
void AddQuietClients() {
  qv::RecursiveGuard lock(qv::Records().hMutexUsers);
  auto add = [](uint32_t ip, int32_t idle, const char* login, bool closing) {
    auto c = std::make_unique<qv::t_client>();
    c->Ip = htonl(ip);
    c->IdleSeconds = idle;
    for (const auto& u : qv::Records().UsersList)
      if (u->Login == login) {
        auto s = std::make_unique<qv::t_session>();
        s->User = u.get();
        s->Counters.BytesOut = 48213;
        s->Counters.BytesIn = 5120334;
        s->Counters.TimeMs = 754000;
        s->CloseRequest = closing;
        c->Sessions.push_back(std::move(s));
      }
    qv::Live().ClientsList.push_back(std::move(c));
  };
  add(0xC0A80115, 12, "sidorov", false);
  add(0xC0A80120, -1, "kuznetsova", true);  // cut off
}

// The cache of a large office for the cache page: a few named objects
// among 100,000, a month's traffic through it.
void AddCacheObjects() {
  static const struct {
    const char* url;
    int32_t length;
  } objects[] = {{"http://www.example.com/", 18230},           {"http://www.example.com/style/site.css", 4210},
                 {"http://cdn.example.net/lib/app.js", 96411},  {"http://images.example.org/photos/lake.jpg", 251993},
                 {"http://www.example.com/docs/manual.pdf", 1830221}, {"http://news.example.ru/index.html", 60233},
                 {"http://updates.example.net/distrib/office-2026.iso", 1503238553},
                 {"http://video.example.com/lectures/lecture-03.mp4", 734003200}};
  static const char* const hosts[] = {"www.example.com", "cdn.example.net", "images.example.org", "news.example.ru",
                                      "docs.example.net", "maps.example.org", "static.example.com"};
  static const char* const kinds[] = {".html", ".css", ".js", ".png", ".jpg", ".gif", ".pdf", ".zip"};
  qv::Guard lock(qv::hMutexCache);
  int32_t id = 1000;
  const int32_t t = 1797336000;  // 15 December 2026
  const auto add = [&](const std::string& url, int32_t length, uint32_t r) {
    qv::t_cach e;
    e.FileId = ++id;
    e.BodyLength = length;
    e.Date = t - 3600 - static_cast<int32_t>(r % (30 * 86400));
    e.Stored = e.Date + 600;
    e.LastUse = t - static_cast<int32_t>((r >> 7) % 86400);
    e.Expires = r % 3 ? t + 86400 * static_cast<int32_t>(1 + r % 30) : -1;
    qv::CachList().Append(e, url, "");
  };
  for (const auto& o : objects) add(o.url, o.length, Mix(static_cast<uint32_t>(id), 1));
  for (uint32_t i = 0; i < 100000 - std::size(objects); ++i) {
    const uint32_t r = Mix(i, 2);
    add("http://" + std::string(hosts[r % std::size(hosts)]) + "/p" + std::to_string(i / 40) + "/o" + std::to_string(i) +
            kinds[(r >> 5) % std::size(kinds)],
        static_cast<int32_t>(200 + (r >> 9) % 2'500'000), r);
  }
  qv::CacheTraffic.Internet.store(164'678'912'000LL);  // about 157,000 MB in the month
  qv::CacheTraffic.Cache.store(36'700'160LL);
}

// A window with its caption drawn above it (a grab has no title bar).
bool SaveWithTitle(QWidget* w, const QString& path) {
  const QPixmap body = w->grab();
  QPixmap all(body.width(), body.height() + 22);
  all.fill(QColor(0, 0, 128));
  QPainter p(&all);
  p.setPen(Qt::white);
  QFont f = w->font();
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(6, 0, all.width() - 12, 22), Qt::AlignVCenter | Qt::TextSingleLine, w->windowTitle());
  p.drawPixmap(0, 22, body);
  p.end();
  const bool ok = all.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// The large office the pictures show, made here rather than kept as files:
// ten more departments and 495 more people beside the fixture's five, all
// of them at work every day of the accounting month so far.
constexpr int kOfficePeople = 495;
constexpr int kFirstDepartment = 2;
const char* const kDepartments[] = {"Секретариат",   "Склад",        "Логистика",    "Маркетинг",
                                    "Юридический отдел", "ИТ-отдел", "Производство", "Снабжение",
                                    "Отдел кадров",  "Сервисный центр"};
const char* const kFixtureLogins[] = {"ivanov", "petrova", "sidorov", "kuznetsova", "smirnov"};

std::string OfficeLogin(int i) {
  char login[16];
  std::snprintf(login, sizeof login, "emp%03d", i + 1);
  return login;
}

std::string OfficeName(int i) {
  static const char* const surnames[] = {"Андреев", "Белов",   "Васильев", "Григорьев", "Дмитриев",
                                         "Егоров",  "Жуков",   "Зайцев",   "Ильин",     "Козлов",
                                         "Лебедев", "Морозов", "Никитин",  "Орлов",     "Павлов",
                                         "Романов", "Соловьёв", "Тихонов", "Фёдоров",   "Яковлев"};
  static const char* const names[] = {"Алексей", "Борис",  "Виктор", "Глеб",   "Денис",   "Евгений", "Игорь",
                                      "Кирилл",  "Леонид", "Максим", "Никита", "Олег",    "Павел",   "Роман",
                                      "Сергей",  "Тимур",  "Фёдор",  "Юрий",   "Ярослав", "Антон",   "Вадим",
                                      "Григорий", "Дмитрий", "Иван", "Лев"};
  return std::string(surnames[i % 20]) + " " + names[(i / 20) % 25];
}

// Fields of a [Groups] or [Users] record, the rest empty.
std::string IniRecord(std::map<int, std::string> fields) {
  std::string s;
  for (int i = 0; i < 38; ++i) s += (fields.count(i) ? fields[i] : "") + "; ";
  return s;
}

// The accounting day that makes the month shown 20 to 31 days long,
// whatever day the pictures are drawn on.
int AccountingDay() {
  const int today = qv::statlog::DateOf(qv::statlog::Today()).Day;
  return today <= 19 ? today + 1 : 1;
}

// The departments, the people and the accounting day written into the
// copied fixture's Quorvane.ini (Windows-1251, CR LF).
void AddLargeOffice(std::string& ini) {
  const std::string week = "1-24/1-24/1-24/1-24/1-24/1-24/1-24";
  std::string groups, users;
  for (int d = 0; d < 10; ++d) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", kFirstDepartment + d);
    groups += std::string(key) + "=" +
              IniRecord({{0, qv::text::Utf8ToCp1251(kDepartments[d])}, {9, week}, {12, "0.08"}, {13, "0.03"},
                         {14, "0.5"}, {15, "28.5"}, {16, "60"}, {17, "1"}, {18, "1"}}) +
              "\r\n";
  }
  for (int i = 0; i < kOfficePeople; ++i)
    users += OfficeLogin(i) + "=" +
             IniRecord({{0, qv::text::Utf8ToCp1251(OfficeName(i))}, {1, "secret"}, {10, week},
                        {13, std::to_string(kFirstDepartment + i % 10)}, {29, "1"}, {30, "1"}}) +
             "\r\n";
  ini.insert(ini.find("\r\n[Filters]"), users);
  ini.insert(ini.find("\r\n[Users]"), groups);
  ini.insert(ini.find("\r\n\r\n[Groups]"), "\r\nDayOfMontCalc=" + std::to_string(AccountingDay()) + ";");
}

// The month so far of all 500 people: one to three sessions a day each,
// with their time, traffic and money at the office's tariff, and the
// requests of each session to a few hosts; written before the gateway starts.
void WriteSampleLogs() {
  namespace sl = qv::statlog;
  static const char* const hosts[] = {"mail.example.org",  "news.example.com", "docs.example.net", "files.example.org",
                                      "crm.office.lan",    "maps.example.org", "video.example.com", "bank.example.ru",
                                      "updates.example.net", "shop.example.com", "wiki.example.org", "cloud.example.net"};
  std::vector<std::string> logins(std::begin(kFixtureLogins), std::end(kFixtureLogins));
  for (int i = 0; i < kOfficePeople; ++i) logins.push_back(OfficeLogin(i));
  constexpr double kUnit = 1000.0 * 1024 * 1024;  // money is kept in these steps
  const int64_t today = sl::Today();
  const sl::Date now = sl::DateOf(today);
  const int b = AccountingDay();
  const int64_t first = b == 1 ? sl::DayOf({now.Year, now.Month, 1})
                               : sl::DayOf({now.Month == 1 ? now.Year - 1 : now.Year, now.Month == 1 ? 12 : now.Month - 1, b});
  for (int64_t day = first; day <= today; ++day) {
    const sl::Date d = sl::DateOf(day);
    char date[16];
    std::snprintf(date, sizeof date, "%02d.%02d.%02d", d.Day, d.Month, d.Year % 100);
    std::ofstream ses(sl::SessionLogPath(day), std::ios::binary);
    std::ofstream req(sl::RequestLogPath(day), std::ios::binary);
    for (size_t u = 0; u < logins.size(); ++u) {
      const auto who = static_cast<uint32_t>(u);
      const int sessions = 1 + static_cast<int>(Mix(who, static_cast<uint32_t>(day)) % 3);
      for (int k = 0; k < sessions; ++k) {
        const uint32_t r = Mix(who * 7 + static_cast<uint32_t>(k), static_cast<uint32_t>(day));
        const int64_t ms = (40 + r % 80) * 60'000LL;
        const int64_t in = (2 + (r >> 8) % 58) * 1'048'576LL + (r >> 3) % 1'000'000, out = in / 12;
        const double units = static_cast<double>(in) / 1048576 * 0.08 + static_cast<double>(out) / 1048576 * 0.03 +
                             static_cast<double>(ms) / 3'600'000 * 0.5;
        const auto money = static_cast<int64_t>(units * kUnit);
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", 8 + k * 3 + static_cast<int>(r % 3),
                      static_cast<int>((r >> 4) % 60), static_cast<int>((r >> 10) % 60));
        const std::string ip = "192.168." + std::to_string(10 + u / 250) + "." + std::to_string(1 + u % 250);
        ses << "Name, " << logins[u] << ", " << ip << ", " << date << ", " << time << ", " << ms << ", " << in
            << ", " << out << ", " << money << ", " << static_cast<int64_t>(static_cast<double>(money) * 28.5) << "\r\n";
        for (int q = 0; q < 3; ++q) {
          const char* host = hosts[(r >> (q * 4)) % std::size(hosts)];
          req << "HTTP, Name, " << logins[u] << ", " << ip << ", " << date << ", " << time << ", " << host << ", "
              << ms / (q + 4) << ", " << in / (q + 2) << ", " << out / (q + 2) << ", http://" << host << "/page"
              << (r >> 20) % 40 + q << ".html\r\n";
        }
      }
    }
  }
}

// The users page with groups and marks, a statistics window at each level
// and a speed window.
bool SaveUsersPage(qv::TMainFormQV& form, const std::filesystem::path& out) {
  auto* page = form.UsersPage();
  form.PageControl()->setCurrentWidget(page);
  {
    qv::RecursiveGuard lock(qv::Records().hMutexUsers);
    for (const auto& u : qv::Records().UsersList) {
      if (u->Login == "smirnov") u->MaxMonthMb = 10;  // at its limit: italic
      if (u->Login == "kuznetsova") u->Disabled = 1;  // grey
    }
  }
  page->SbRefreshClick();  // the month from the logs
  if (!page->ShowGroups) page->SbShowGroupsClick();
  page->UserGrid->SetDataRow(1);
  page->UserGrid->SetTopRow(1);  // from the first heading
  bool ok = Save(&form, QString::fromStdString((out / "users-page.png").string()));
  // The end of the list, scrolled to its last column: the last
  // department's total and the grand total with their money and shares.
  page->UserGrid->setFocus();
  QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
  QApplication::sendEvent(page->UserGrid, &end);
  page->UserGrid->horizontalScrollBar()->setValue(page->UserGrid->horizontalScrollBar()->maximum());
  QApplication::processEvents();
  ok = Save(&form, QString::fromStdString((out / "users-page-totals.png").string())) && ok;

  // The whole office's month, a day of it and a host of that day.
  qv::UserGridRow* row = page->CurrentRow();
  auto* stat = new qv::TForm3(&form, *row, page->Ed_SDT->text(), page->Ed_EDT->text(), page->ShownStart,
                              page->ShownEnd);
  stat->show();
  stat->FinishReading();
  QApplication::processEvents();
  ok = SaveWithTitle(stat, QString::fromStdString((out / "statistics-days.png").string())) && ok;
  stat->SbForvardClick();
  QApplication::processEvents();
  ok = SaveWithTitle(stat, QString::fromStdString((out / "statistics-hosts.png").string())) && ok;
  stat->SbForvardClick();
  QApplication::processEvents();
  ok = SaveWithTitle(stat, QString::fromStdString((out / "statistics-urls.png").string())) && ok;
  stat->close();

  // The office's speed: about 1.5 MB a second with peaks of 3.
  qv::t_speed_history& history = qv::Records().TotalSpeedHistory;
  for (size_t i = 1; i < history.size(); ++i) {
    const int wave = static_cast<int>((i * 37) % 100);
    history[i].store(i < 240 ? 1'200'000 + wave * 6'000 + (i % 17 == 0 ? 1'700'000 : 0) : -1);
  }
  auto* speed = new qv::TForm4(&form, *row);
  speed->show();
  ok = SaveWithTitle(speed, QString::fromStdString((out / "speed.png").string())) && ok;
  speed->close();
  return ok;
}

// A node of the configuration tree under the groups root, by its text.
QTreeWidgetItem* FindNode(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == text) return parent->child(i);
    if (QTreeWidgetItem* below = FindNode(parent->child(i), text)) return below;
  }
  return nullptr;
}

// The group and user pages (a user whose limits are not its group's is
// tinted), a schedule with hours the group forbids, and the dialogs.
bool SaveEditorPages(qv::TMainFormQV& form, const std::filesystem::path& out) {
  qv::TConfigPage* conf = form.Config();
  auto file = [&](const char* name) { return QString::fromStdString((out / name).string()); };
  bool ok = true;
  QTreeWidgetItem* groups = conf->Root(0);
  conf->Tree()->expandAll();
  if (QTreeWidgetItem* g = groups->childCount() > 0 ? groups->child(0) : nullptr) {
    conf->Tree()->setCurrentItem(g);
    conf->GroupPage()->Pages()->setCurrentIndex(0);
    ok = Save(&form, file("config-group.png")) && ok;
    conf->GroupPage()->Pages()->setCurrentIndex(4);
    ok = Save(&form, file("config-group-prices.png")) && ok;
    conf->GroupPage()->Pages()->setCurrentIndex(0);
  }
  if (QTreeWidgetItem* u = FindNode(groups, QStringLiteral("Мария Петрова"))) {
    conf->Tree()->setCurrentItem(u);
    conf->UserPage()->Pages()->setCurrentIndex(0);
    ok = Save(&form, file("config-user.png")) && ok;
    conf->UserPage()->Pages()->setCurrentIndex(4);
    ok = Save(&form, file("config-user-limits.png")) && ok;
    conf->UserPage()->Pages()->setCurrentIndex(0);
    // At the window's least size.
    const QSize size = form.size();
    form.resize(form.minimumSize());
    QApplication::processEvents();
    ok = Save(&form, file("config-user-least-size.png")) && ok;
    form.resize(size);
    QApplication::processEvents();
    qv::t_add_rest rest = conf->UserPage()->EditUser.AddRest, group{};
    rest.DisableProto[qv::kProtoSmtp] = 1;
    rest.MaxDoc = 20;
    qv::TAddRestF dialog(&form);
    QTimer::singleShot(300, &dialog, [&] {
      ok = Save(&dialog, file("restrictions.png")) && ok;
      dialog.reject();
    });
    dialog.Execute(1, rest, &group);
  }
  if (QTreeWidgetItem* u = FindNode(groups, QStringLiteral("Пётр Сидоров"))) {
    conf->Tree()->setCurrentItem(u);
    conf->UserPage()->Pages()->setCurrentIndex(1);
    ok = Save(&form, file("config-user-schedule.png")) && ok;
    conf->UserPage()->Pages()->setCurrentIndex(3);
    qv::TFormFilter& filter = qv::FormFilter(&form);
    QTimer::singleShot(300, &filter, [&] {
      ok = Save(&filter, file("filter-dialog.png")) && ok;
      filter.reject();
    });
    filter.AddFromMonitor("http://ads.example.com/banner.gif", 0, {1, "sidorov", 0});
    conf->UserPage()->Pages()->setCurrentIndex(0);
  }
  conf->Tree()->setCurrentItem(conf->Root(0));
  qv::TInPassword prompt(&form);
  QTimer::singleShot(300, &prompt, [&] {
    ok = SaveWithTitle(&prompt, file("password.png")) && ok;
    prompt.reject();
  });
  prompt.Execute();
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
    AddLargeOffice(ini);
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

  WriteSampleLogs();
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
    HoldingOrigin origin;
    const int proxyPort = [&] {
      std::ifstream in(home / "Quorvane.ini", std::ios::binary);
      std::string ini((std::istreambuf_iterator<char>(in)), {});
      return std::atoi(ini.c_str() + ini.find("HttpPort=") + 9);
    }();
    std::vector<int> downloads;
    downloads.push_back(StartDownload(proxyPort, origin.port(), "ivanov", "/files/distrib.iso"));
    downloads.push_back(StartDownload(proxyPort, origin.port(), "ivanov", "/video/lecture-03.mp4"));
    downloads.push_back(StartDownload(proxyPort, origin.port(), "petrova", "/reports/2026-q4.xlsx"));
    const char* lines[] = {
        "Открытие сокета 'HTTP', порт=8080; - Ok",
        "HTTP, Иван Иванов, ivanov, 127.0.0.1, 15.12.26, 09:58:01, www.example.com, 412, 18230, 611, http://www.example.com/",
        "HTTP, Иван Иванов, ivanov, 127.0.0.1, 15.12.26, 09:58:02, www.example.com, 95, 4210, 540, http://www.example.com/style/site.css",
        "HTTP, Мария Петрова, petrova, 127.0.0.1, 15.12.26, 09:58:40, maps.example.org, 733, 88120, 1204, http://maps.example.org/tiles/5,17,10.png",
        "DNS, 127.0.0.1, www.example.com, 93.184.216.34",
        "CLOSE_SESSION, Пётр Сидоров, sidorov, 192.168.1.21, 15.12.26, 09:41:12, 1844, 312, 2411043, 0, 0",
        "HTTP, Мария Петрова, petrova, 127.0.0.1, 15.12.26, 09:59:03, news.example.ru, 210, 60233, 702, http://news.example.ru/index.html",
    };
    for (const char* l : lines) qv::AddMonitorLine(qv::text::Utf8ToCp1251(l));
    auto page = [&](QWidget* w, const char* name) {
      form.PageControl()->setCurrentWidget(w);
      QApplication::processEvents();
      return Save(&form, QString::fromStdString((out / name).string()));
    };
    // After the first handled seconds: the status bar has its text.
    QTimer::singleShot(2200, [&] {
      auto* tabs = form.PageControl();
      ok = page(form.Monitor(), "monitor.png") && ok;
      AddQuietClients();  // added now: the housekeeping ends idle sessions
      ok = page(form.Tree(), "connections.png") && ok;
      tabs->setCurrentWidget(form.Tree());
      // A connection chosen: its button, with the longest caption, and callout.
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(60, 32 + 8), QPointF(60, 32 + 8), Qt::LeftButton,
                        Qt::LeftButton, {});
      QApplication::sendEvent(form.Tree(), &press);
      QApplication::processEvents();
      ok = Save(&form, QString::fromStdString((out / "connections-button.png").string())) && ok;
      // The cache thread drops records without files at its next pass, each
      // second: the large cache is added, shown and drawn at once.
      tabs->setCurrentWidget(form.Cache());
      QApplication::processEvents();
      form.Cache()->SGCach()->SetSelectCol(1);  // the largest objects first
      AddCacheObjects();
      form.Cache()->FillCacheGrid();
      form.Cache()->ShowCacheStat();  // the second's refresh, drawn with the list
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      ok = Save(&form, QString::fromStdString((out / "cache.png").string())) && ok;
      tabs->setCurrentWidget(form.About());
      ok = Save(&form, QString::fromStdString((out / "main-window.png").string())) && ok;
      form.About()->resize(600, 420);
      ok = Save(form.About(), QString::fromStdString((out / "about.png").string())) && ok;
      ok = SaveConfigPages(form, out) && ok;
      ok = SaveEditorPages(form, out) && ok;
      ok = SaveControls(out) && ok;
      ok = SaveUsersPage(form, out) && ok;
      ok = Save(form.statusBar(), QString::fromStdString((out / "status-mailing.png").string())) && ok;
      qv::TSendEmail letter(*gateway.Mailing(), &form);
      letter.SetUserLogin("ivanov");
      letter.show();
      letter.Memo1->setPlainText(QStringLiteral(
          "Иван Иванович, добрый день!\n\nС понедельника прокси-сервер работает по новому расписанию.\n"
          "Статистику за месяц вы получите, как обычно, первого числа.\n\nАдминистратор"));
      ok = Save(&letter, QString::fromStdString((out / "send-email.png").string())) && ok;
      ok = SaveTicketForm(form, out) && ok;
      form.TrayMenu()->popup(QPoint(0, 0));
      QApplication::processEvents();
      ok = Save(form.TrayMenu(), QString::fromStdString((out / "tray-menu.png").string())) && ok;
      form.TrayMenu()->hide();
      form.N12Click();  // the tray menu's Close asks first
      ok = Save(form.CloseQuestion(), QString::fromStdString((out / "close-question.png").string())) && ok;
      form.CloseQuestion()->close();
      for (int fd : downloads) close(fd);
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
