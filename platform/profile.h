// Profile (INI) files: "Quorvane.ini" and the files the settings are
// exported to and reloaded from. Section and key names and values are
// Windows-1251 texts; the rules of a file's lines are in profile_image.h.
//
// `file`: a bare name (no "/") lives in qv::paths::ProfileDir(); a name with
// "/" is used as given. File names are handed to the system unchanged.
//
// Every call may come from any thread. The parsed form of the program's own
// file (kMainProfile) is kept for the run and read again when the file's
// device, inode, size or modification time changes, so an outside edit is
// seen at the next call; any other file is parsed only for the call or batch
// that uses it. A missing or unreadable file reads as empty. Values are read
// whole, however long.
//
// Every write replaces the whole file at once (a temporary file in the same
// folder, fsync, rename): a crash leaves the old file or the new one, never a
// mix. The file holds passwords, so what is written is mode 0600, also where
// the old file was open to others; an existing file keeps its owner.
//
// A write never replaces a file that someone else may be filling: it is put
// off (fails, said once on standard error; the caller tries again later)
//  - while another program holds the file open for writing (a read lease is
//    refused), or when the file changed between the reading the write stands
//    on and the rename;
//  - while the reading it stands on lacks a section that the last trusted
//    reading had (the file shrank to nothing, or was cut short), until that
//    reading has stayed unchanged, with no writer, for a settling time (30 s;
//    2 s once ProfileWritesAtStop was called). A reading that keeps every
//    section is trusted at once.
// Once settled, a reading that lost sections is taken as a deliberate edit
// and written on, except in the program's own file when it lost [System],
// [Groups] or [Users]: a running program never has a deliberately empty
// configuration, so such a file gets back the whole form of the last reading
// or write that had every section, with the changes made since (one line
// on standard error says so).
#pragma once

#include <cstddef>
#include <initializer_list>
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

// The program's own configuration file, by its bare name.
inline constexpr std::string_view kMainProfile = "Quorvane.ini";

// The path a profile file name stands for.
std::string ProfilePath(std::string_view file);

// The value of the key, or `def` when the file, section or key is missing.
// An empty value gives "". The result is cut to `limit` bytes.
std::string GetPrivateProfileString(std::string_view section, std::string_view key, std::string_view def,
                                    std::string_view file, size_t limit = std::string::npos);

// A key's value from a reading of the file that a write could stand on:
// the file as read is still the one on disk, no other program holds it open
// for writing, the reading keeps every section a write would want (see
// above), and the key is not on an unended last line (a file cut short).
// `whole` false: another program may be filling the file, or stopped in the
// value, and nothing was taken from it. `value` is empty when the key is
// missing.
struct WholeFileValue {
  bool whole = false;
  std::optional<std::string> value;
};
WholeFileValue GetWholeProfileString(std::string_view section, std::string_view key, std::string_view file);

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
// GetPrivateProfileSection of several sections from one reading of the file.
std::vector<std::vector<std::pair<std::string, std::string>>> GetPrivateProfileSections(
    std::initializer_list<std::string_view> sections, std::string_view file);

// The same, held compactly: keys and values are views into text held here,
// and a key is found case-blind without an index of copies. A file other
// than the program's own is read for these sections alone and kept as its
// bytes (an import, a reload of a large file).
class ProfileSections {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& operator[](size_t i) const { return entries_[i]; }
  const std::vector<Entry>& at(size_t i) const { return entries_.at(i); }
  // The entry of the key in the i-th section (case-blind), or nullptr.
  const Entry* Find(size_t i, std::string_view key) const;

 private:
  friend ProfileSections ReadProfileSections(std::initializer_list<std::string_view> sections,
                                             std::string_view file);
  // Keeps the first entry of each key and orders them by key.
  void Settle();
  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();  // moves keep the views
  std::vector<std::vector<Entry>> entries_;  // per section: every key once, in file order
  std::vector<std::vector<uint32_t>> byKey_;  // per section: the entries ordered by folded key
};
ProfileSections ReadProfileSections(std::initializer_list<std::string_view> sections, std::string_view file);

// Sets the key to the value; a new file, section or key is created. A null
// key (std::nullopt) deletes the whole section, every copy of it; a null
// value deletes the key. The value is written as given (a reader trims it).
// Returns false, with one line on standard error, when the write is refused
// (see profile::RefusalReason), when the file exists but cannot be read,
// when it cannot be replaced, or when the write is put off (see above).
bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file);

// While a batch lives, writes to its file (from any thread) change the kept
// form only, and reads see them; the file is replaced once, by Commit() or
// the destructor, when the last open batch of the file ends. Outside edits
// made meanwhile are not read; they put the batch's write off.
//
// A batch made with `keepWhenPutOff` keeps its changes when its write is put
// off: reads see them, they are made again on every new reading of the file,
// and the next write of the file that succeeds (any write, or
// WriteOwedProfile) takes them to it.
class ProfileBatch {
 public:
  explicit ProfileBatch(std::string_view file, bool keepWhenPutOff = false);
  ~ProfileBatch();
  ProfileBatch(const ProfileBatch&) = delete;
  ProfileBatch& operator=(const ProfileBatch&) = delete;
  // Ends the batch; false (with one line on standard error) when the file
  // could not be replaced or the write was put off: then the kept form is
  // dropped and the file is read again as it is on disk. Later calls return
  // true.
  bool Commit();
  // Commit() returned false because the write was put off, and the changes
  // are kept for a later write.
  bool Kept() const { return kept_; }

 private:
  std::shared_ptr<profile::FileState> state_;
  std::string path_;
  bool open_ = true;
  bool kept_ = false;
};

// Writes what the file owes: changes kept from writes put off, and the whole
// form over a reading that lost [System], [Groups] or [Users] once that
// reading has settled. True when nothing is owed any more; false (said once
// on standard error) while it is put off or the write fails. Cheap when
// nothing is owed and the file is unchanged: for a timer.
bool WriteOwedProfile(std::string_view file);
// Whether the last try to write the file was put off (rather than failed or
// done): another try may succeed once the other program is done.
bool ProfileWritePutOff(std::string_view file);
// "[Section] key" (or "[Section]" for a whole section) of each change kept
// and not yet written, once each.
std::vector<std::string> KeptProfileChanges(std::string_view file);
// The program stops: from now on a reading that lost sections settles in
// 2 s, so the last writes need not be put off past the stop.
void ProfileWritesAtStop();

// Removes what an interrupted write of the file left beside it: regular
// files of ours named exactly as its temporary files are (".NAME.XXXXXX").
// Returns how many were removed. For the start of the program, when no write
// of ours is under way.
size_t RemoveProfileLeftovers(std::string_view file);

namespace profile_testing {
// Called with the temporary file's path after it is written and synced,
// before it is renamed over the file. Null for none.
using BeforeRenameHook = void (*)(const std::string& temp_path);
void SetBeforeRenameHook(BeforeRenameHook hook);
// How long a reading that lost sections must stay unchanged before a write
// may stand on it (30 s unless set).
void SetSettleSeconds(int seconds);
// The paths whose parsed form is held at this moment.
std::vector<std::string> ParsedFiles();
}  // namespace profile_testing

}  // namespace qv
