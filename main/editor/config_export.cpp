#include "main/editor/config_export.h"

#include <QBoxLayout>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/config/config_rules.h"
#include "core/config/config_settings.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/editor/settings_pages.h"
#include "main/widgets/qt_text.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/sync.h"

namespace qv {

namespace {

constexpr int kExportPutOffText = 2163;

std::string Trimmed(std::string_view s) { return std::string(TrimBlanks(s)); }

QString IniFilter() { return QStringLiteral("INI files (*.ini)"); }

QString StartPath() { return ToQt(paths::ExeDir()) + QStringLiteral("/") + ToQt(std::string(kIniFile)); }

// The export's proposal: "Quorvane.ini" in the program's folder, unless
// that is the running file (as it is where no other folder was set for it).
QString ExportStartPath() {
  const QString proposal = StartPath();
  if (!IsRunningConfigFile(proposal)) return proposal;
  return ToQt(paths::ExeDir()) + QStringLiteral("/Quorvane-users.ini");
}

// "[Users], [EMails]"
QString SectionList(const std::vector<std::string_view>& sections) {
  QStringList names;
  for (std::string_view s : sections) names << QStringLiteral("[") + ToQt(std::string(s)) + QStringLiteral("]");
  return names.join(QStringLiteral(", "));
}

}  // namespace

bool IsRunningConfigFile(const QString& file) {
  namespace fs = std::filesystem;
  const fs::path chosen(QFile::encodeName(file).toStdString()), running(ProfilePath(kMainProfile));
  std::error_code ec;
  const bool same = fs::equivalent(chosen, running, ec);  // also through links
  if (!ec) return same;
  return fs::absolute(chosen, ec).lexically_normal() == fs::absolute(running, ec).lexically_normal();
}

bool ExportUsersConfig(const std::string& file, SharedRecords& r) {
  std::vector<ProfileWrite> writes;
  {
    // The values are formatted under the lock and written after it.
    RecursiveGuard lock(r.hMutexUsers);
    for (const auto& u : r.UsersList) {
      if (u->Deleted || NameRefusal(u->Login)) continue;
      writes.push_back({"Users", u->Login, FormatUser(*u)});
      writes.push_back({std::string(kFiltersSection), u->Login, Trimmed(u->Filters)});
      writes.push_back({std::string(kFiltersWSection), u->Login, Trimmed(u->FiltersW)});
      writes.push_back({"EMails", u->Login, Trimmed(u->EMails)});
      writes.push_back({"UsersAddr", u->Login, Trimmed(u->UsersAddr)});
    }
    for (const auto& g : r.GroupsList) {
      const std::string side = GroupSideKey(g->Id);
      writes.push_back({"Groups", GroupKey(g->Id), FormatGroup(*g)});
      writes.push_back({std::string(kFiltersSection), side, Trimmed(g->Filters)});
      writes.push_back({std::string(kFiltersWSection), side, Trimmed(g->FiltersW)});
      writes.push_back({"UsersAddr", side, Trimmed(g->UsersAddr)});
    }
  }
  return WriteProfileBatch(writes, file);
}

void ExportConfigTo(QWidget* parent, const QString& file) {
  // The running file's records would all be rewritten, imported values not
  // applied yet included: only when the administrator says so.
  const bool running = IsRunningConfigFile(file);
  if (running && QMessageBox::question(parent, ToQt(LoadStr(18)), ToQt(LoadStr(2121)).arg(file),
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // Into the running file (by its own name, whatever path chose it) the
  // export is kept while another program writes it, as an Apply is; another
  // file is left to the administrator to retry.
  const std::string path = running ? std::string(kIniFile) : FromQt(file);
  bool written = false, kept = false, putOff = false;
  {
    ProfileBatch batch(path, running);
    const bool stored = ExportUsersConfig(path);
    written = batch.Commit() && stored;
    kept = stored && batch.Kept();
    putOff = !written && ProfileWritePutOff(path);  // asked while the batch holds the file's state
  }
  if (written || kept) {
    AcceptIniWrite(parent, written, kept);
    return;
  }
  if (putOff)
    QMessageBox::warning(parent, ToQt(LoadStr(18)), ToQt(LoadStr(kExportPutOffText)).arg(file));
  else
    QMessageBox::warning(parent, ToQt(LoadStr(18)), ToQt(LoadStr(1118)) + file + QStringLiteral("'"));
}

bool ImportConfigFrom(QWidget* parent, const QString& file, const std::function<bool()>& leave,
                      const std::function<void()>& refill) {
  const QString caption = ToQt(LoadStr(18));
  const std::string path = FromQt(file);
  // A file that would change nothing is refused before anything is asked.
  const ConfigFileImport found = InspectConfigFile(path);
  if (found.users == 0 && found.groups == 0) {
    QMessageBox::warning(parent, caption, ToQt(LoadStr(found.unknown ? 2081 : 2080)).arg(file));
    return false;
  }
  if (leave && !leave()) return false;
  const ConfigFileImport took = ApplyConfigFile(path);
  // The page shown is filled again, or its next Apply would store the old values.
  if (refill) refill();
  // One pass: a "%2" in the file's name stays as it is.
  QString text = ToQt(LoadStr(2082)).arg(file, QString::number(took.users), QString::number(took.groups));
  text += QStringLiteral("\n") + ToQt(LoadStr(2083)).arg(SectionList(took.sections));
  if (!took.absent.empty()) text += QStringLiteral("\n") + ToQt(LoadStr(2084)).arg(SectionList(took.absent));
  if (took.unknown) text += QStringLiteral("\n") + ToQt(LoadStr(2085)).arg(took.unknown);
  if (!took.skipped.empty()) {
    QStringList counts;
    for (const auto& [section, n] : took.skipped)
      counts << QStringLiteral("[") + ToQt(std::string(section)) + QStringLiteral("]: ") + QString::number(n);
    text += QStringLiteral("\n") + ToQt(LoadStr(2087)).arg(counts.join(QStringLiteral(", ")));
  }
  text += QStringLiteral("\n\n") + ToQt(LoadStr(2086));
  QMessageBox::information(parent, caption, text);
  return true;
}

void BuildExportButtons(SettingsPage* page, const SettingsPageContext& context) {
  auto* box = new QGroupBox(ToQt(LoadStr(932)), page);
  box->setObjectName(QStringLiteral("GbUsersConf"));
  auto* row = new QHBoxLayout(box);
  auto* save = new QPushButton(ToQt(LoadStr(933)), box);
  save->setObjectName(QStringLiteral("BtSaveConf"));
  auto* load = new QPushButton(ToQt(LoadStr(934)), box);
  load->setObjectName(QStringLiteral("BtHotswap"));
  row->addWidget(save);
  row->addWidget(load);
  row->addStretch(1);
  static_cast<QBoxLayout*>(page->layout())->insertWidget(1, box);
  QObject::connect(save, &QPushButton::clicked, page, [page] {
    // The export adds its keys to a file that exists: nothing is replaced, so
    // the dialog asks nothing (the running file is asked about apart).
    const QString file = QFileDialog::getSaveFileName(page->window(), QString(), ExportStartPath(), IniFilter(),
                                                      nullptr, QFileDialog::DontConfirmOverwrite);
    if (!file.isEmpty()) ExportConfigTo(page->window(), file);
  });
  QObject::connect(load, &QPushButton::clicked, page, [page, leave = context.leave, refill = context.refill] {
    const QString file = QFileDialog::getOpenFileName(page->window(), QString(), StartPath(), IniFilter());
    if (!file.isEmpty()) ImportConfigFrom(page->window(), file, leave, refill);
  });
}

}  // namespace qv
