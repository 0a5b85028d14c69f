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
struct SettingsPageContext;

// [Users]/[Groups] and the side keys ([Filters], [FiltersW], [EMails],
// [UsersAddr]) of every user not deleted and every group, written into the
// file in one replace; its other lines stay as they are. False when the
// file could not be written (then it is as it was).
bool ExportUsersConfig(const std::string& file, SharedRecords& r = Records());

// The two buttons on the last page: the file dialogs, then the export or
// the import (which asks about the page's pending changes first and
// refills the tree and the page shown after it).
void BuildExportButtons(SettingsPage* page, const SettingsPageContext& context);

// Whether the file is the running "Quorvane.ini" (by any path to it).
bool IsRunningConfigFile(const QString& file);

// What the buttons run once a file was chosen; each tells the
// administrator how it went. The export into the running file asks first
// (default No). The import refuses, changing nothing, a file
// that holds no user or group of the gateway; otherwise `leave` is asked
// about the pending changes (false: nothing is imported), the file is read
// into the live records and `refill` runs. True when imported.
void ExportConfigTo(QWidget* parent, const QString& file);
bool ImportConfigFrom(QWidget* parent, const QString& file, const std::function<bool()>& leave,
                      const std::function<void()>& refill);

}  // namespace qv
