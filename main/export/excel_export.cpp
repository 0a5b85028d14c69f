#include "main/export/excel_export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/accounting.h"
#include "core/config/config_values.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr int kTotalText = 28, kMoneyUnitText = 1155;
constexpr int kUsersSheetText = 1700, kRangeText = 1701, kRangeToText = 1702, kStatisticsSheetText = 1704;
constexpr int kTicketUsedText = 1705, kTicketLeftText = 1706;

using excel::Range;

// What every export shares: the sheet's name, its columns, the title row,
// the bold merged caption of row 3 and the headings of row 5.
excel::Sheet StartSheet(int nameText, const std::vector<double>& widths, const std::string& caption,
                        const std::vector<std::string>& headings, int64_t localNow) {
  excel::Sheet sheet;
  const int last = static_cast<int>(widths.size());
  sheet.SetName(text::Cp1251ToUtf8(LoadStr(nameText)));
  for (int col = 1; col <= last; ++col) sheet.SetColumn(col, widths[col - 1], excel::kAlignLeft);
  sheet.SetCell(1, 1, std::string(kAppTitle) + "     " + FormatLocalDate(localNow) + " " + FormatLocalTime(localNow));
  sheet.Merge({1, 1, last, 1});
  sheet.SetCell(1, 3, text::Cp1251ToUtf8(caption), true);
  sheet.Merge({1, 3, last, 3});
  sheet.SetHorizontalAlignment({1, 3, last, 3}, excel::kAlignCenter);
  for (int col = 1; col <= last; ++col) sheet.SetCell(col, 5, text::Cp1251ToUtf8(headings[col - 1]));
  const Range head{1, 5, last, 5};
  sheet.SetVerticalAlignment(head, excel::kVAlignCenter);
  sheet.SetHorizontalAlignment(head, excel::kAlignCenter);
  sheet.SetWrapText(head, true);
  for (int b : {excel::kBorderTop, excel::kBorderBottom, excel::kBorderRight})
    sheet.SetBorder(head, b, excel::kLineContinuous);
  return sheet;
}

// A data row: text format over the row, then its cells; borders left,
// bottom and right.
void PutRow(excel::Sheet& sheet, int row, const std::vector<std::string>& cells, bool writeEmpty) {
  const int last = static_cast<int>(cells.size());
  sheet.SetNumberFormat({1, row, last, row}, "@");
  for (int col = 1; col <= last; ++col)
    if (writeEmpty || !cells[col - 1].empty()) sheet.SetCell(col, row, text::Cp1251ToUtf8(cells[col - 1]));
}

void RowBorders(excel::Sheet& sheet, const Range& r) {
  for (int b : {excel::kBorderLeft, excel::kBorderBottom, excel::kBorderRight})
    sheet.SetBorder(r, b, excel::kLineContinuous);
}

std::string MoneyText(const t_counters& k) {
  std::string s = FormatMoney(k.MoneyNat);
  if (k.Money != kCounterNotSet) s += " (" + FormatMoney(k.Money) + LoadStr(kMoneyUnitText) + ")";
  return s;
}


}  // namespace

UsersExport CopyUsersExport(const std::vector<UserRowRef>& rows, int statPeriod, int trafficUnit,
                            std::string rangeStart, std::string rangeEnd) {
  UsersExport e;
  e.StatPeriod = statPeriod;
  e.TrafficUnit = trafficUnit;
  e.RangeStart = std::move(rangeStart);
  e.RangeEnd = std::move(rangeEnd);
  e.Rows.reserve(rows.size());
  RecursiveGuard lock(Records().hMutexUsers);
  for (const UserRowRef& r : rows) {
    UsersExportRow out;
    out.Kind = r.Kind;
    if (r.Kind == kRowUser && r.User) {
      out.Name = DisplayName(*r.User);
      out.Counters = PeriodCounters(*r.User, statPeriod);
    } else if (r.Kind == kRowGroup && r.Group) {
      out.Name = r.Group->Name;
    } else if (r.Kind == kRowGroupTotal && r.Group) {
      out.Name = LoadStr(kTotalText);
      out.Counters = r.Group->Totals;
    } else if (r.Kind == kRowGrandTotal && r.Totals) {
      out.Name = LoadStr(kTotalText);
      out.Counters = *r.Totals;
      e.GrandMoney = r.Totals->Money;
    } else {
      continue;
    }
    e.Rows.push_back(std::move(out));
  }
  return e;
}

std::string StatSpeedText(const st& row) {
  if (row.TimeMs == 0) return "-";
  return FloatToStr2(static_cast<double>(row.BytesIn) * 0.9765625 / static_cast<double>(row.TimeMs));
}

std::string StatShareText(const st& row) { return FloatToStr2(row.Share) + "%"; }

excel::Sheet BuildUsersSheet(const UsersExport& e, int64_t localNow) {
  std::string caption;
  if (e.StatPeriod == 3) caption = LoadStr(kTicketUsedText);
  else if (e.StatPeriod == 4) caption = LoadStr(kTicketLeftText);
  else caption = LoadStr(kRangeText) + " " + e.RangeStart + " " + LoadStr(kRangeToText) + " " + e.RangeEnd;
  excel::Sheet sheet = StartSheet(kUsersSheetText, {23.43, 10.57, 13.29, 13.29, 13.29, 9.29}, caption,
                                  {LoadStr(0), LoadStr(2), LoadStr(3), LoadStr(4), LoadStr(5), LoadStr(6)}, localNow);
  // The remaining amounts already carry the traffic correction.
  const bool correct = e.StatPeriod != 4;
  int r = 6;
  for (const UsersExportRow& row : e.Rows) {
    std::vector<std::string> cells(6);
    cells[0] = row.Name;
    if (row.Kind != kRowGroup) {
      const t_counters& k = row.Counters;
      cells[1] = MsToHms(k.TimeMs);
      cells[2] = FormatTraffic(e.TrafficUnit, correct, k.BytesOut);
      cells[3] = FormatTraffic(e.TrafficUnit, correct, k.BytesIn);
      cells[4] = MoneyText(k);
      // Whole percent; the product is taken in 128 bits so no share wraps.
      if (e.StatPeriod <= 2) cells[5] = ShareText(k.Money, e.GrandMoney);
    }
    PutRow(sheet, r, cells, false);
    const Range range{1, r, 6, r};
    if (row.Kind == kRowGroup) sheet.Merge(range);
    if (row.Kind == kRowGroup || row.Kind == kRowGrandTotal)
      sheet.SetBorder(range, excel::kBorderTop, excel::kLineContinuous);
    RowBorders(sheet, range);
    r += row.Kind == kRowGroupTotal ? 2 : 1;
  }
  return sheet;
}

excel::Sheet BuildStatisticsSheet(const StatisticsExport& e, int64_t localNow) {
  const int first = e.Level == 0 ? 815 : e.Level == 1 ? 817 : 825;
  excel::Sheet sheet =
      StartSheet(kStatisticsSheetText, {35.14, 10.57, 13.29, 13.29, 9.29}, e.Caption,
                 {LoadStr(first), LoadStr(e.Level == 0 ? 816 : 818), LoadStr(810), LoadStr(811), LoadStr(812)},
                 localNow);
  int r = 6;
  const auto put = [&](const st& row) {
    PutRow(sheet, r,
           {row.Name, e.Level == 0 ? MsToHms(row.TimeMs) : StatSpeedText(row),
            FormatTraffic(e.TrafficUnit, true, row.BytesOut), FormatTraffic(e.TrafficUnit, true, row.BytesIn),
            StatShareText(row)},
           true);
    RowBorders(sheet, {1, r, 5, r});
    ++r;
  };
  for (const st& row : e.Rows) put(row);
  put(e.TotalRow);
  return sheet;
}

std::string ExportDir() { return paths::ExeDir() + "/Export"; }

std::string WriteWorkbook(const excel::Sheet& sheet, const std::string& dir, const std::string& base,
                          int64_t localNow, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    if (error) *error = "cannot write in " + dir + ": " + std::strerror(errno);
    return "";
  }
  close(fd);
  if (!sheet.Save(tmp, error)) {
    unlink(tmp.c_str());
    return "";
  }
  const std::string day = FormatLocalDate(localNow);  // dd.mm.yyyy
  const std::string time = FormatLocalTime(localNow);  // hh:mm:ss
  const std::string stamp = day.substr(6, 4) + "-" + day.substr(3, 2) + "-" + day.substr(0, 2) + "-" +
                            time.substr(0, 2) + time.substr(3, 2) + time.substr(6, 2);
  for (int n = 1; n < 100; ++n) {
    const std::string path = dir + "/" + base + "-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".xlsx";
    // Never over an existing file: the administrator may have it open.
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return path;
    if (errno != EEXIST) break;
  }
  if (error) *error = "cannot name the workbook in " + dir;
  unlink(tmp.c_str());
  return "";
}

std::string WriteUsersWorkbook(const UsersExport& e, std::string* error) {
  const int64_t now = LocalNow();
  return WriteWorkbook(BuildUsersSheet(e, now), ExportDir(), "users", now, error);
}

std::string WriteStatisticsWorkbook(const StatisticsExport& e, std::string* error) {
  const int64_t now = LocalNow();
  return WriteWorkbook(BuildStatisticsSheet(e, now), ExportDir(), "statistics", now, error);
}

}  // namespace qv
