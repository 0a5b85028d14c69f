// The rows of the users page and what each row shows: the counters of the
// chosen period, the order of the rows, the cell texts and the marks of a
// user at a limit. Nothing here draws; the page paints the texts made here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounting.h"
#include "core/records.h"

namespace qv {

// The period the page shows: 0 the accounting month, 1 today, 2 the date
// range, 3 ticket used, 4 ticket remaining. New statistics windows take it.
inline int32_t StatPeriod = 0;
// The column chosen in the page's header.
inline int32_t SortColumn = 0;
// The sums of the listed users' counters of StatPeriod.
inline t_counters GrandTotals;
// The statistics and speed windows of the grand total row.
inline TForm3* TotalStatForm = nullptr;
inline TForm4* TotalSpeedForm = nullptr;

inline constexpr int kUserGridCols = 7;

// A row of the users page, handed to the statistics and speed windows.
struct UserGridRow {
  enum : uint8_t { kGroup = 0, kUser = 1, kGroupTotal = 2, kGrandTotal = 3 };
  uint8_t Kind = kGroup;
  void* Record = nullptr;  // tagGroupUsers (kinds 0, 2), t_user (1), GrandTotals (3)

  t_user* User() const { return Kind == kUser ? static_cast<t_user*>(Record) : nullptr; }
  tagGroupUsers* Group() const {
    return Kind == kGroup || Kind == kGroupTotal ? static_cast<tagGroupUsers*>(Record) : nullptr;
  }

  // What the row shows, made under the users lock before each paint.
  std::array<std::string, kUserGridCols> Text;
  uint8_t Italic = 0;  // bit per column
  bool Grey = false;
  bool Bold = false;
  int Indent = 0;

  // The pixels each cell's text needs, as last measured, and what was
  // measured: the page widens its columns to the widest.
  std::array<std::string, kUserGridCols> MeasuredText;
  std::array<int, kUserGridCols> MeasuredWidth{};
  int MeasuredStyle = -1;
};

struct GroupBlock {
  UserGridRow GroupRow;
  std::vector<std::unique_ptr<UserGridRow>> Users;
  UserGridRow TotalRow;
};

// The order of two rows by SortColumn: the larger value first, equal values
// and the name columns by name (case-blind, then case-sensitive). Negative
// puts a first.
int CompareCounters(const t_counters& a, std::string_view nameA, const t_counters& b, std::string_view nameB,
                    int column);

// Fills the texts and marks of body rows from the live records; the caller
// holds hMutexUsers. `showGroups` indents; `unit` is the traffic unit.
void MakeUserRowTexts(UserGridRow& row, int period, int unit, bool showGroups);
void MakeTotalRowTexts(UserGridRow& row, const t_counters& k, int period, int unit);

}  // namespace qv
