#include "main/editor/config_export.h"

#include <QBoxLayout>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "core/config/config_rules.h"
#include "core/config/config_settings.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/editor/settings_pages.h"
#include "main/widgets/qt_text.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace qv {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimBlanks(s)); }

QString IniFilter() { return QStringLiteral("INI files (*.ini)"); }

QString StartPath() { return ToQt(paths::ExeDir()) + QStringLiteral("/") + ToQt(std::string(kIniFile)); }

}  // namespace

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
  if (ExportUsersConfig(FromQt(file))) return;
  QMessageBox::warning(parent, ToQt(LoadStr(18)), ToQt(LoadStr(1118)) + file + QStringLiteral("'"));
}

void ImportConfigFrom(QWidget* parent, const QString& file, const std::function<void()>& refill) {
  ApplyConfigFile(FromQt(file));
  // The page shown is filled again, or its next Apply would store the old values.
  if (refill) refill();
  QMessageBox::information(parent, ToQt(LoadStr(18)),
                           QStringLiteral("Настройки пользователей и групп загружены из файла и уже действуют, "
                                          "но в Quorvane.ini не сохранены: они сохранятся, когда их применят "
                                          "на страницах групп и пользователей."));
}

void BuildExportButtons(SettingsPage* page, std::function<void()> refill) {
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
    // The export adds its keys to a file that exists: nothing is replaced, so nothing is asked.
    const QString file = QFileDialog::getSaveFileName(page->window(), QString(), StartPath(), IniFilter(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (!file.isEmpty()) ExportConfigTo(page->window(), file);
  });
  QObject::connect(load, &QPushButton::clicked, page, [page, refill] {
    const QString file = QFileDialog::getOpenFileName(page->window(), QString(), StartPath(), IniFilter());
    if (!file.isEmpty()) ImportConfigFrom(page->window(), file, refill);
  });
}

}  // namespace qv
