/*
 * Builds the texts and styling of the users grid rows, and orders rows by a chosen column.
 * MakeUserRowTexts and MakeTotalRowTexts clear a row and refill its texts from the counters of the
 * chosen period, both going through CounterTexts for time, traffic, money and money share.
 * CompareCounters sorts by the column's counter, largest first, then by name. User rows also get
 * grey and italic flags from their ticket, limit and switched-off state.
 */
#include "main/pages/users/users_rows.h"

#include "core/accounting.h"
#include "core/config/config_values.h"
#include "core/match.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace qv {
namespace {

// Maps a grid column to the counter it sorts by. The money and share columns both use Money, and
// any other column gives 0, so those rows order by name alone.
int64_t ColumnValue(const t_counters& k, int column) {
  switch (column) {
    case 2: return k.TimeMs;
    case 3: return k.BytesOut;
    case 4: return k.BytesIn;
    case 5:
    case 6: return k.Money;
    default: return 0;
  }
}

// An unset time shows as an empty cell, not as a duration.
std::string TimeText(int64_t ms) { return ms == kCounterNotSet ? std::string() : MsToHms(ms); }

std::string MoneyText(const t_counters& k) {
  std::string s = FormatMoney(k.MoneyNat);
  // The second amount is added only when Money is set; at kCounterNotSet the cell holds MoneyNat
  // alone.
  if (k.Money != kCounterNotSet) s += " (" + FormatMoney(k.Money) + LoadStr(1155) + ")";
  return s;
}

void CounterTexts(UserGridRow& row, const t_counters& k, int period, int unit) {
  const bool correct = period != 4;  // the remaining amounts are corrected already
  row.Text[2] = TimeText(k.TimeMs);
  row.Text[3] = FormatTraffic(unit, correct, k.BytesOut);
  row.Text[4] = FormatTraffic(unit, correct, k.BytesIn);
  row.Text[5] = MoneyText(k);
  // The share of the grand money total is shown only for periods 0 to 2; later periods leave the
  // cell empty.
  row.Text[6] = period <= 2 ? ShareText(k.Money, GrandTotals.Money) : std::string();
}

std::string IpText(uint32_t ip) {
  // Bytes are read in memory order, so an address stored in network order prints its first octet
  // first.
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);  // network order
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// A limit of 0 means no limit and is never reached.
bool AtLimit(double value, double limit) { return limit != 0 && value >= limit; }

}  // namespace

int CompareCounters(const t_counters& a, std::string_view nameA, const t_counters& b, std::string_view nameB,
                    int column) {
  const int64_t va = ColumnValue(a, column), vb = ColumnValue(b, column);
  // Larger values come first; equal values fall back to name order.
  if (va != vb) return va > vb ? -1 : 1;
  return CompareNames(nameA, nameB);
}

void MakeTotalRowTexts(UserGridRow& row, const t_counters& k, int period, int unit) {
  row.Text = {};
  row.Italic = 0;
  row.Grey = false;
  row.Bold = row.Kind == UserGridRow::kGrandTotal || row.Kind == UserGridRow::kGroup;
  // A group row shows only its name; its counters are not written.
  if (row.Kind == UserGridRow::kGroup) {
    row.Text[0] = row.Group()->Name;
    return;
  }
  row.Text[0] = LoadStr(28);
  CounterTexts(row, k, period, unit);
}

void MakeUserRowTexts(UserGridRow& row, int period, int unit, bool showGroups) {
  const t_user& u = *row.User();
  row.Text = {};
  row.Italic = 0;
  row.Grey = false;
  row.Bold = false;
  row.Indent = showGroups ? 16 : 0;
  const tagGroupUsers* g = FindGroup(u.GroupId);
  if (!g) return;  // no group: the row stays empty
  row.Text[0] = DisplayName(u);
  for (uint32_t ip : u.SessionIps) row.Text[1] += IpText(ip) + "; ";
  CounterTexts(row, PeriodCounters(u, period), period, unit);

  // A ticket user without a ticket turns grey. With a ticket that does not allow use, bits 0 to 6
  // are all set, so the limit bits below add nothing.
  if (u.AddRest.Ticket) {
    if (!u.PrepaidTicket.HasTicket)
      row.Grey = true;
    else if (!TicketAllows(u))
      row.Italic = 0x7F;
  }
  const auto [dayBytes, monthBytes] = GetCountedTraffic(u);
  const double mb = static_cast<double>(Settings()->BytesPerMb());
  const double dayMb = static_cast<double>(dayBytes) / mb, monthMb = static_cast<double>(monthBytes) / mb;
  // Whole seconds are taken before dividing: 90500 ms gives 90 s, which is 1.5 minutes.
  const double dayMin = static_cast<double>(u.StatDay.TimeMs / 1000) / 60.0;
  const double monthMin = static_cast<double>(u.StatMonth.TimeMs / 1000) / 60.0;
  if (AtLimit(monthMb, u.MaxMonthMb) || AtLimit(monthMin, u.MaxMonthMin) || AtLimit(dayMb, u.MaxDayMb) ||
      AtLimit(dayMin, u.MaxDayMin))
    row.Italic |= 1;
  // Period 0 is checked against the month limits and period 1 against the day limits. Bits 3 and 4
  // also need the group to count request or answer traffic.
  if (period == 0 || period == 1) {
    const double minutes = period == 0 ? monthMin : dayMin;
    const double bytes = period == 0 ? monthMb : dayMb;
    const double maxMin = period == 0 ? u.MaxMonthMin : u.MaxDayMin;
    const double maxMb = period == 0 ? u.MaxMonthMb : u.MaxDayMb;
    if (AtLimit(minutes, maxMin)) row.Italic |= 1 << 2;
    if (AtLimit(bytes, maxMb) && g->CountReqTraffic) row.Italic |= 1 << 3;
    if (AtLimit(bytes, maxMb) && g->CountAnsTraffic) row.Italic |= 1 << 4;
  }
  // Grey is set last, so a switched-off or deleted user is grey whatever its ticket state.
  if (u.Disabled || u.Deleted) row.Grey = true;
}

}  // namespace qv
