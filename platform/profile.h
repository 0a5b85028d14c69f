// Profile (INI) files: "Quorvane.ini" and the files the settings are
// exported to and reloaded from. Section and key names and values are
// Windows-1251 texts; the rules of a file's lines are in profile_image.h.
//
// `file`: a bare name (no "/") lives in qv::paths::ProfileDir(); a name with
// "/" is used as given. File names are handed to the system unchanged.
//
// Every call may come from any thread. Each file's parsed form is kept and
// read again when the file's device, inode, size or modification time
// changes, so an outside edit is seen at the next call. A missing or
// unreadable file reads as empty. Every write replaces the whole file at
// once (a temporary file in the same folder, fsync, rename): a crash leaves
// the old file or the new one, never a mix. The file holds passwords, so
// what is written is mode 0600, also where the old file was open to others;
// an existing file keeps its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace profile {
struct FileState;  // a file's kept form and lock
}

// The path a profile file name stands for.
std::string ProfilePath(std::string_view file);

// The value of the key, or `def` when the file, section or key is missing.
// An empty value gives "". The result is cut to `limit` bytes.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view def,
                                    std::string_view file, size_t limit = std::string::npos);

// An optional sign and the decimal digits that follow it (0 when there are
// none; "12ab" gives 12), kept within the range of int. `def` when the key
// is missing or its value empty.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int def, std::string_view file);

// Every key of the section once, in file order, each with the value that
// GetPrivateProfileString gives for it. Empty when the section is missing.
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(std::string_view section,
                                                                          std::string_view file);
// The keys alone.
std::vector<std::string> GetPrivateProfileKeys(std::string_view section, std::string_view file);

// Sets the key to the value; a new file, section or key is created. A null
// key (std::nullopt) deletes the whole section, every copy of it; a null
// value deletes the key. The value is written as given (a reader trims it).
// Returns false, with one line on standard error, when the write is refused
// (see profile::RefusalReason), when the file exists but cannot be read, or
// when it cannot be replaced.
bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file);

// While a batch lives, writes to its file (from any thread) change the kept
// form only, and reads see them; the file is replaced once, by Commit() or
// the destructor, when the last open batch of the file ends. Outside edits
// made meanwhile are not read and are overwritten.
class ProfileBatch {
 public:
  explicit ProfileBatch(std::string_view file);
  ~ProfileBatch();
  ProfileBatch(const ProfileBatch&) = delete;
  ProfileBatch& operator=(const ProfileBatch&) = delete;
  // Ends the batch; false (with one line on standard error) when the file
  // could not be replaced: then the kept form is dropped and the file is
  // read again as it is on disk. Later calls return true.
  bool Commit();

 private:
  std::shared_ptr<profile::FileState> state_;
  std::string path_;
  bool open_ = true;
};

namespace profile_testing {
// Called with the temporary file's path after it is written and synced,
// before it is renamed over the file. Null for none.
using BeforeRenameHook = void (*)(const std::string& temp_path);
void SetBeforeRenameHook(BeforeRenameHook hook);
}  // namespace profile_testing

}  // namespace qv
