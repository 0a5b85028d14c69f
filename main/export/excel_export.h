// Export to a spreadsheet: the users page for its period and a statistics
// window's view, each written as a one-sheet .xlsx workbook. No Qt here:
// the pages hand over plain rows (copied under the users lock where they
// come from live counters), and the window side (main/window/export_box.h)
// opens the file or reports the failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "platform/excel.h"

namespace qv {

// ---- the users page ----------------------------------------------------

// The kinds of the users page's rows.
enum UserRowKind : uint8_t { kRowGroup = 0, kRowUser = 1, kRowGroupTotal = 2, kRowGrandTotal = 3 };

// A row of the users page as the page holds it: the record it shows.
struct UserRowRef {
  uint8_t Kind = kRowUser;
  const t_user* User = nullptr;          // kRowUser
  const tagGroupUsers* Group = nullptr;  // kRowGroup, kRowGroupTotal (its Totals)
  const t_counters* Totals = nullptr;    // kRowGrandTotal: the page's GrandTotals
};

// One exported row: the name as the page shows it and the row's counters of
// the period (none for a group heading). Texts are Windows-1251.
struct UsersExportRow {
  uint8_t Kind = kRowUser;
  std::string Name;
  t_counters Counters;
};

struct UsersExport {
  int StatPeriod = 0;  // 0 month, 1 day, 2 date range, 3 ticket used, 4 ticket remaining
  std::string RangeStart, RangeEnd;  // the texts of the page's two date edits
  int TrafficUnit = 0;               // 0 KB (MB), 1 bytes, 2 KB, 3 MB
  int64_t GrandMoney = 0;            // GrandTotals.Money, the base of the shares
  std::vector<UsersExportRow> Rows;
};

// The rows' names and counters of the period, copied under hMutexUsers: a
// user's StatMonth, StatDay, StatRange, its ticket's Cur or TicketRemains;
// a group total its group's Totals; the grand total *Totals. A user without
// a name goes under its login.
UsersExport CopyUsersExport(const std::vector<UserRowRef>& rows, int statPeriod, int trafficUnit,
                            std::string rangeStart, std::string rangeEnd);

// ---- a statistics window ------------------------------------------------

struct StatisticsExport {
  std::string Caption;  // the window's caption, Windows-1251
  int Level = 0;        // 0 days or hours, 1 hosts, 2 URLs
  int TrafficUnit = 0;
  std::vector<st> Rows;  // in grid order
  st TotalRow;
};

// The statistics window's speed and share texts: KB/s of BytesIn over
// TimeMs with 2 decimals ("-" without time), and the share with "%".
std::string StatSpeedText(const st& row);
std::string StatShareText(const st& row);

// ---- the workbooks ------------------------------------------------------

// The sheets as the export lays them out; `localNow` stamps the title row.
excel::Sheet BuildUsersSheet(const UsersExport& e, int64_t localNow);
excel::Sheet BuildStatisticsSheet(const StatisticsExport& e, int64_t localNow);

// ExeDir()/Export, where the workbooks are written.
std::string ExportDir();
// Writes the sheet into `dir` (made when missing) as "<base>-YYYY-MM-DD-
// HHMMSS.xlsx" (with "-2", "-3" ... when that name is taken): built under a
// temporary name, mode 0600, then renamed, so no half file is ever seen.
// The path written, or "" with `error` set.
std::string WriteWorkbook(const excel::Sheet& sheet, const std::string& dir, const std::string& base,
                          int64_t localNow, std::string* error);

// Both steps into ExportDir(), stamped now.
std::string WriteUsersWorkbook(const UsersExport& e, std::string* error);
std::string WriteStatisticsWorkbook(const StatisticsExport& e, std::string* error);

}  // namespace qv
