// The text of a statistics letter: a template of the Forms folder with its
// placeholders replaced by one user's figures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"

namespace qv {

// What a letter needs of a user, copied under hMutexUsers so the template
// is read and expanded without it.
struct MailUser {
  std::string Login;
  std::string Name;
  std::string PostEmail;
  uint8_t PostDaily = 0;
  uint8_t PostMonthly = 0;
  bool Deleted = false;
  t_counters StatDay;
  t_counters StatMonth;
  int64_t FiguresAt = 0;  // local time the counters are of: the letter's stamp
};
// The figures of a letter made for local time `local`, as its period ends:
// the live counters read now, or, when the day roll-over has already
// closed the period's last day, the counters it cleared. The caller holds
// hMutexUsers.
MailUser CopyMailUser(const t_user& user, int64_t local);

// The period a letter covers, as local day numbers (days since 1970):
// END is today, or yesterday for a letter made at 00:00; START is the
// accounting day of END's month, or of the month before when that day is
// still ahead.
struct MailPeriod {
  int64_t Start = 0;
  int64_t End = 0;
};
MailPeriod LetterPeriod(int64_t local, int accountingDay);

// The template text expanded for the user, with the period of a letter made
// at local time `local` and the stamp of the user's figures ("%CUR_DATE",
// "%CUR_TIME"; `local` when it has none). The text ends at its first NUL.
std::string ExpandMailTemplate(std::string_view text, const MailUser& user, int64_t local);

// ExeDir()/Forms/<login>.fem, else Forms/default.fem, expanded; empty when
// neither can be read.
std::string BuildMailBody(const MailUser& user, int64_t local);

}  // namespace qv
