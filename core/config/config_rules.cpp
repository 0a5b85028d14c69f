#include "core/config/config_rules.h"

#include <array>
#include <optional>

#include "core/accounting.h"
#include "core/config/config_record.h"
#include "core/timeutil.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace qv {

namespace {

constexpr std::string_view kPortMapSection = "PortMapping";
constexpr std::string_view kPostRelaySection = "PostRelays";
constexpr std::string_view kBlackListSection = "BlackList";

using F = FieldFormat;
// These records hold no password, so no constant needs reading.
constexpr uint8_t kNoPasswords = kDefaultScrambleConstant;

const FieldDef<tagPortMapCnf> kPortMapFields[] = {
    {F::Byte, [](tagPortMapCnf& r) -> FieldRef { return &r.SourceType; }},
    {F::Ip, [](tagPortMapCnf& r) -> FieldRef { return &r.SourceFrom; }},
    {F::Ip, [](tagPortMapCnf& r) -> FieldRef { return &r.SourceTo; }},
    {F::Ip, [](tagPortMapCnf& r) -> FieldRef { return &r.ListenIp; }},
    {F::Port, [](tagPortMapCnf& r) -> FieldRef { return &r.ListenPort; }},
    {F::Text, [](tagPortMapCnf& r) -> FieldRef { return &r.DestHost; }},
    {F::Port, [](tagPortMapCnf& r) -> FieldRef { return &r.DestPort; }},
    {F::Byte, [](tagPortMapCnf& r) -> FieldRef { return &r.AuthByClient; }},
    {F::Text, [](tagPortMapCnf& r) -> FieldRef { return &r.UserLogin; }},
    {F::Byte, [](tagPortMapCnf& r) -> FieldRef { return &r.Udp; }},
    {F::Flag, [](tagPortMapCnf& r) -> FieldRef { return &r.Disabled; }},
};

const FieldDef<tagPostRelayCnf> kPostRelayFields[] = {
    {F::Text, [](tagPostRelayCnf& r) -> FieldRef { return &r.SmtpHost; }},
    {F::Port, [](tagPostRelayCnf& r) -> FieldRef { return &r.SmtpPort; }},
    {F::Text, [](tagPostRelayCnf& r) -> FieldRef { return &r.PopHost; }},
    {F::Port, [](tagPostRelayCnf& r) -> FieldRef { return &r.PopPort; }},
    {F::Flag, [](tagPostRelayCnf& r) -> FieldRef { return &r.Disabled; }},
};

const FieldDef<t_ticket> kTicketFields[] = {
    {F::Int, [](t_ticket& t) -> FieldRef { return &t.TicketId; }},
    {F::Real4, [](t_ticket& t) -> FieldRef { return &t.DateOpen; }},
    {F::Real4, [](t_ticket& t) -> FieldRef { return &t.DateModified; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Set.BytesOut; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Set.BytesIn; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Set.TimeMs; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Set.Money; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Set.MoneyNat; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Cur.BytesOut; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Cur.BytesIn; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Cur.TimeMs; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Cur.Money; }},
    {F::Int64, [](t_ticket& t) -> FieldRef { return &t.Cur.MoneyNat; }},
};

// Makes the section hold exactly these entries, in their order, in one file
// replace: keys no longer wanted go; while the kept keys stand in the order
// wanted they are set in place, else they are written anew in that order.
bool ReplaceSectionEntries(std::string_view section, const std::vector<std::pair<std::string, std::string>>& entries,
                           std::string_view file) {
  ProfileBatch batch(file);
  bool ok = true;
  std::vector<std::string> keptKeys;
  for (const auto& [key, value] : GetPrivateProfileSection(section, file)) {
    bool kept = false;
    for (const auto& e : entries) kept = kept || text::SameText(e.first, key);
    if (!kept) ok = WritePrivateProfileString(section, key, std::nullopt, file) && ok;
    else keptKeys.push_back(key);
  }
  // In order when the kept keys come first, as they stand; new keys follow.
  bool inOrder = keptKeys.size() <= entries.size();
  for (size_t i = 0; inOrder && i < keptKeys.size(); ++i) inOrder = text::SameText(keptKeys[i], entries[i].first);
  if (!inOrder)
    for (const auto& key : keptKeys) ok = WritePrivateProfileString(section, key, std::nullopt, file) && ok;
  for (const auto& [key, value] : entries) ok = WritePrivateProfileString(section, key, value, file) && ok;
  return batch.Commit() && ok;
}

// A rule name or domain that cannot be a key is left out of the list.
bool Refused(std::string_view section, std::string_view name) {
  const char* why = NameRefusal(name);
  if (why) ReportSkipped(section, name, why);
  return why != nullptr;
}

// strtol at `pos` (blanks skipped); nothing, with `pos` kept, when no digit.
std::optional<int64_t> ReadNumber(std::string_view s, size_t& pos) {
  size_t i = pos;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  pos = i;
  return AtoI64(s.substr(start, i - start));
}

size_t SkipBlanks(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

size_t PastSemicolon(std::string_view s, size_t pos) {
  size_t semi = s.find(';', pos);
  return semi == std::string_view::npos ? s.size() : semi + 1;
}

}  // namespace

// ---- [PortMapping] and [PostRelays] ------------------------------------

std::vector<std::shared_ptr<tagPortMapCnf>> ReadPortMaps(std::string_view file) {
  std::vector<std::shared_ptr<tagPortMapCnf>> rules;
  for (const auto& [name, value] : GetPrivateProfileSection(kPortMapSection, file)) {
    if (Refused(kPortMapSection, name)) continue;
    auto rule = std::make_shared<tagPortMapCnf>();
    rule->Name = name;
    ParseRecord<tagPortMapCnf>(value, *rule, kPortMapFields, kNoPasswords);
    rules.push_back(std::move(rule));
  }
  return rules;
}

void LoadPortMaps(SharedRecords& r) {
  auto rules = ReadPortMaps(kIniFile);
  RecursiveGuard lock(r.hMutexUsers);
  r.PortMapList = std::move(rules);
}

std::string FormatPortMap(const tagPortMapCnf& rule) {
  return FormatRecord<tagPortMapCnf>(rule, kPortMapFields, kNoPasswords);
}

bool SavePortMaps(const std::vector<std::shared_ptr<tagPortMapCnf>>& rules, std::string_view file) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool ok = true;
  for (const auto& rule : rules) {
    if (!rule || Refused(kPortMapSection, rule ? rule->Name : "")) {
      ok = false;
      continue;
    }
    entries.emplace_back(rule->Name, FormatPortMap(*rule));
  }
  return ReplaceSectionEntries(kPortMapSection, entries, file) && ok;
}

std::vector<tagPostRelayCnf> ReadPostRelays(std::string_view file) {
  std::vector<tagPostRelayCnf> rules;
  for (const auto& [domain, value] : GetPrivateProfileSection(kPostRelaySection, file)) {
    if (Refused(kPostRelaySection, domain)) continue;
    tagPostRelayCnf rule;
    rule.Domain = text::LowerCase(domain);
    ParseRecord<tagPostRelayCnf>(value, rule, kPostRelayFields, kNoPasswords);
    rules.push_back(std::move(rule));
  }
  return rules;
}

void LoadPostRelays(SharedRecords& r) {
  auto rules = ReadPostRelays(kIniFile);
  RecursiveGuard lock(r.hMutexUsers);
  r.PostRelayList = std::move(rules);
}

std::string FormatPostRelay(const tagPostRelayCnf& rule) {
  return FormatRecord<tagPostRelayCnf>(rule, kPostRelayFields, kNoPasswords);
}

bool SavePostRelays(const std::vector<tagPostRelayCnf>& rules, std::string_view file) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool ok = true;
  for (const auto& rule : rules) {
    if (Refused(kPostRelaySection, rule.Domain)) {
      ok = false;
      continue;
    }
    entries.emplace_back(text::LowerCase(rule.Domain), FormatPostRelay(rule));
  }
  return ReplaceSectionEntries(kPostRelaySection, entries, file) && ok;
}

// ---- URL filter strings ----------------------------------------------------

FilterList ParseFilterList(std::string_view s) {
  FilterList list;
  size_t pos = 0;
  std::optional<int64_t> e = ReadNumber(s, pos);
  if (!e) return list;
  list.HasNumber = true;
  list.Enabled = *e != 0;
  // The header: "E; reserved; ".
  pos = SkipBlanks(s, pos);
  if (pos < s.size() && s[pos] == ';') ++pos;
  ReadNumber(s, pos);
  pos = SkipBlanks(s, pos);
  if (pos < s.size() && s[pos] == ';') ++pos;

  while (pos < s.size()) {
    std::optional<int64_t> type = ReadNumber(s, pos);
    if (!type) {
      pos = PastSemicolon(s, pos);
      continue;
    }
    pos = SkipBlanks(s, pos);
    if (pos < s.size() && s[pos] == ',') ++pos;
    pos = SkipBlanks(s, pos);
    size_t end = s.find_first_of(",;", pos);
    if (end == std::string_view::npos) end = s.size();
    tagFilterCnf entry;
    entry.Text = std::string(s.substr(pos, end - pos));
    pos = end;
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      std::optional<int64_t> off = ReadNumber(s, pos);
      entry.Off = off && *off != 0;
    }
    pos = PastSemicolon(s, pos);
    if (*type < 0 || *type > 3) continue;  // no such kind of entry
    entry.Type = static_cast<uint8_t>(*type);
    list.Entries.push_back(std::move(entry));
  }
  return list;
}

std::string FilterListHeader(bool enabled) { return enabled ? "1; 0; " : "0; 0; "; }

void AppendFilterEntry(std::string& out, const tagFilterCnf& entry) {
  out += std::to_string(entry.Type);
  out += ", ";
  out += entry.Text;
  out += entry.Off ? ", 1; " : ", 0; ";
}

std::string FormatFilterList(bool enabled, const std::vector<tagFilterCnf>& entries) {
  std::string out = FilterListHeader(enabled);
  for (const auto& e : entries) AppendFilterEntry(out, e);
  return out;
}

void MoveOldFilters(std::string_view key) {
  std::vector<std::string> items;
  int type;
  if (key == kGlobalFiltersKey) {
    items = ReadSysList("Filter", kIniFile);
    type = 0;
  } else {
    std::string old = GetPrivateProfileString(kBlackListSection, key, "", kIniFile);
    for (int n = 0;; ++n) {
      std::string field = GetListField(old, n);
      if (field.empty()) break;
      items.push_back(std::move(field));
    }
    type = 1;
  }
  if (items.empty()) return;
  std::string list = "1; 0; ";
  for (const auto& item : items) list += std::to_string(type) + ", " + item + "; ";
  while (!list.empty() && list.back() == ' ') list.pop_back();
  // The old key goes only once its lists are safely in [Filters].
  ProfileBatch batch(kIniFile);
  if (!WritePrivateProfileString(kFiltersSection, key, list, kIniFile)) return;
  if (key == kGlobalFiltersKey)
    WritePrivateProfileString(kSystemSection, "Filter", std::nullopt, kIniFile);
  else
    WritePrivateProfileString(kBlackListSection, key, std::nullopt, kIniFile);
  batch.Commit();
}

void LoadFilters(std::string_view key, std::string& deny, std::string& allow, std::string_view file) {
  deny = GetPrivateProfileString(kFiltersSection, key, "", file);
  allow = GetPrivateProfileString(kFiltersWSection, key, "", file);
}

bool SaveFilters(std::string_view key, std::string_view deny, std::string_view allow, std::string_view file) {
  ProfileBatch batch(file);
  auto value = [](std::string_view s) { return s.empty() ? std::nullopt : std::optional<std::string_view>(s); };
  bool ok = WritePrivateProfileString(kFiltersSection, key, value(deny), file);
  ok = WritePrivateProfileString(kFiltersWSection, key, value(allow), file) && ok;
  return batch.Commit() && ok;
}

void LoadGlobalFilters(SharedRecords& r) {
  MoveOldFilters(kGlobalFiltersKey);
  std::string deny, allow;
  LoadFilters(kGlobalFiltersKey, deny, allow, kIniFile);
  RecursiveGuard lock(r.hMutexUsers);
  r.GlobalFilters = std::move(deny);
  r.GlobalFiltersW = std::move(allow);
}

// ---- [Tickets] ---------------------------------------------------------------

void ParseTicket(std::string_view value, t_ticket& ticket) {
  ticket = t_ticket{};
  if (value.empty()) return;
  ticket.HasTicket = 1;
  ParseRecord<t_ticket>(value, ticket, kTicketFields, kNoPasswords);
}

std::string FormatTicket(const t_ticket& ticket) { return FormatRecord<t_ticket>(ticket, kTicketFields, kNoPasswords); }

void LoadTicket(t_user& user, std::string_view file) {
  ParseTicket(GetPrivateProfileString(kTicketsSection, user.Login, "", file), user.PrepaidTicket);
}

bool SaveTicket(const t_user& user, std::string_view file) { return SaveTicket(user.Login, user.PrepaidTicket, file); }

bool SaveTicket(std::string_view login, const t_ticket& ticket, std::string_view file) {
  // The value carries no "has a ticket" field: any value reads back as an
  // open ticket, so a user without one has no key.
  if (!ticket.HasTicket) return WritePrivateProfileString(kTicketsSection, login, std::nullopt, file);
  return WritePrivateProfileString(kTicketsSection, login, FormatTicket(ticket), file);
}

bool SaveAllTickets(SharedRecords& r, std::string_view file) {
  std::vector<std::pair<std::string, std::optional<std::string>>> values;  // nullopt: the key goes
  {
    RecursiveGuard lock(r.hMutexUsers);
    for (const auto& u : r.UsersList) {
      const bool open = u->PrepaidTicket.HasTicket != 0;
      if (!u->Deleted && u->AddRest.Ticket && open) values.emplace_back(u->Login, FormatTicket(u->PrepaidTicket));
      else if (!open && u->TicketKeyOwed) values.emplace_back(u->Login, std::nullopt);
    }
  }
  if (values.empty()) return true;
  bool ok = true;
  {
    ProfileBatch batch(file);
    for (const auto& [login, value] : values) ok = WritePrivateProfileString(kTicketsSection, login, value, file) && ok;
    ok = batch.Commit() && ok;
  }
  if (!ok) return false;
  RecursiveGuard lock(r.hMutexUsers);
  for (const auto& u : r.UsersList)
    if (u->TicketKeyOwed && !u->PrepaidTicket.HasTicket)
      for (const auto& [login, value] : values)
        if (!value && login == u->Login) u->TicketKeyOwed = 0;
  return true;
}

void SayUnsavedTickets(SharedRecords& r, std::string_view file) {
  const std::string where = text::ForTerminal(text::FromSystem(ProfilePath(file)));
  std::vector<std::string> lines;
  {
    RecursiveGuard lock(r.hMutexUsers);
    for (const auto& u : r.UsersList) {
      const std::string login = text::ForTerminal(u->Login);
      if (!u->Deleted && u->AddRest.Ticket && u->PrepaidTicket.HasTicket) {
        const t_counters left = TicketRemains(*u);
        std::string balance;
        const auto item = [&](const char* name, int64_t v, const std::string& shown) {
          if (v != kCounterNotSet) balance += (balance.empty() ? " " : ", ") + std::string(name) + " " + shown;
        };
        item("out", left.BytesOut, std::to_string(left.BytesOut) + " bytes");
        item("in", left.BytesIn, std::to_string(left.BytesIn) + " bytes");
        item("time", left.TimeMs, MsToHms(left.TimeMs));
        item("money", left.Money, FormatMoney(left.Money));
        item("national money", left.MoneyNat, FormatMoney(left.MoneyNat));
        lines.push_back("Quorvane: the ticket of " + login + " is not written to " + where + "; left:" +
                        (balance.empty() ? " no limit" : balance) + "; its line: [" + std::string(kTicketsSection) +
                        "] " + login + "=" + FormatTicket(u->PrepaidTicket));
      } else if (u->TicketKeyOwed && !u->PrepaidTicket.HasTicket) {
        lines.push_back("Quorvane: the ticket of " + login + " was closed, but its line stays in " + where + " [" +
                        std::string(kTicketsSection) + "]");
      }
    }
  }
  for (const auto& line : lines) WriteErrorLine(line);
}

}  // namespace qv
