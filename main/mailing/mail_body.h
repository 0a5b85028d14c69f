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
};
// The caller holds hMutexUsers.
MailUser CopyMailUser(const t_user& user);

// The period a letter covers, as local day numbers (days since 1970):
// END is today, or yesterday for a letter made at 00:00; START is the
// accounting day of END's month, or of the month before when that day is
// still ahead.
struct MailPeriod {
  int64_t Start = 0;
  int64_t End = 0;
};
MailPeriod LetterPeriod(int64_t local, int accountingDay);

// The template text expanded for the user at local time `local`. The text
// ends at its first NUL byte.
std::string ExpandMailTemplate(std::string_view text, const MailUser& user, int64_t local);

// ExeDir()/Forms/<login>.fem, else Forms/default.fem, expanded; empty when
// neither can be read.
std::string BuildMailBody(const MailUser& user, int64_t local);

}  // namespace qv
