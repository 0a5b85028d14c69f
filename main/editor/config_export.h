// Export of every user's and group's settings into an INI file the
// administrator chooses, and import of such a file into the running gateway
// (the live records only: "Quorvane.ini" is not written).
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "core/records.h"

class QWidget;

namespace qv {

class SettingsPage;

// [Users]/[Groups] and the side keys ([Filters], [FiltersW], [EMails],
// [UsersAddr]) of every user not deleted and every group, written into the
// file in one replace; its other lines stay as they are. False when the
// file could not be written (then it is as it was).
bool ExportUsersConfig(const std::string& file, SharedRecords& r = Records());

// The two buttons on the last page: the file dialogs, then the export or
// the import; `refill` refills the tree and the page shown after an import.
void BuildExportButtons(SettingsPage* page, std::function<void()> refill);

// What the buttons run once a file was chosen; each tells the
// administrator how it went.
void ExportConfigTo(QWidget* parent, const QString& file);
void ImportConfigFrom(QWidget* parent, const QString& file, const std::function<void()>& refill);

}  // namespace qv
