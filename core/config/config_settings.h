// Reading the global settings of [System] into the live snapshot.
#pragma once

#include <memory>
#include <string_view>

#include "core/config/config_values.h"
#include "core/settings.h"

namespace qv {

// Every [System] key of the settings into a new snapshot, a missing key
// giving its default; passwords come out plain. Also the lists
// "InInterface" and "LocalHosts".
SysSettings ReadSettings(std::string_view file = kIniFile);

// ReadSettings of "Quorvane.ini", installed with SetSettings; returns it.
std::shared_ptr<const SysSettings> LoadSettings();

}  // namespace qv
