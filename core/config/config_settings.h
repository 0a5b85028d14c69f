// Reading the global settings of [System] into the live snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_values.h"
#include "core/settings.h"

namespace qv {

// Every [System] key of the settings into a new snapshot, a missing key
// giving its default; passwords come out plain. Also the lists
// "InInterface" and "LocalHosts".
SysSettings ReadSettings(std::string_view file = kIniFile);

// ReadSettings of "Quorvane.ini", installed with SetSettings; returns it.
std::shared_ptr<const SysSettings> LoadSettings();

// One value of a key as an Apply of the configuration page writes it.
struct ProfileWrite {
  std::string section;
  std::string key;
  std::string value;  // written as given
  bool erase = false;  // the key is deleted instead
};

// Writes every value into the file with one replace of the file. Every
// value is checked first: when one would break the file nothing is written.
// False (with one line on standard error) when a value was refused or the
// file could not be replaced; the file then stays as it was. No values: no
// write at all, so the file stays byte for byte. With `kept`, a write put
// off (another program is changing the file) keeps the values for a later
// write of the file (see ProfileBatch) and sets *kept; false is returned
// all the same.
bool WriteProfileBatch(const std::vector<ProfileWrite>& writes, std::string_view file = kIniFile,
                       bool* kept = nullptr);

}  // namespace qv
