/*
 * Checks the parser and formatter for the "active; number; type, text, off;" filter lists. It also
 * checks how the rule sections of the configuration file are read and written: port mappings, post
 * relays and prepaid tickets. The tests run inside ConfigDirTest's private folder. They write the
 * ini file directly, call the readers and savers, and compare the file's bytes and inode. An
 * unchanged inode shows the file was not replaced.
 */
#include "core/config/config_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/profile.h"
#include "unit/core/config/config_support.h"

namespace qv {
namespace {

// A comparable copy of one parsed filter entry, so a whole list can be checked with a single
// EXPECT_EQ.
struct Entry {
  int type;
  std::string text;
  int off;
  bool operator==(const Entry&) const = default;
};
// Copies Type, Text and Off from each entry, in order, into the comparable form.
std::vector<Entry> EntriesOf(const FilterList& list) {
  std::vector<Entry> out;
  for (const auto& e : list.Entries) out.push_back({e.Type, e.Text, e.Off});
  return out;
}

TEST(ConfigFilters, ReadingFilterStrings) {
  struct Case {
    const char* text;
    bool hasNumber;
    bool active;
    std::vector<Entry> entries;
  } cases[] = {
      {"1; 0; 0, *.mp3, 0; 1, adserver, 1; ", true, true, {{0, "*.mp3", 0}, {1, "adserver", 1}}},
      {"0; 0; 0, *.mp3, 0; ", true, false, {{0, "*.mp3", 0}}},
      {"1; 0; ", true, true, {}},
      {"", false, false, {}},
      {"x; 0; 0, a, 0;", false, false, {}},
      {"1; 0; 2, index.html; ", true, true, {{2, "index.html", 0}}},
      {"  1 ;0;3,exe", true, true, {{3, "exe", 0}}},
      // Blanks inside and at the end of a pattern stay.
      {"1; 0; 0, my  file , 1;", true, true, {{0, "my  file ", 1}}},
      // Unreadable entries are lost, the others kept.
      {"1; 0; junk; 1, a.com, 0; ; 9, b, 0; -1, c, 0; 2, d, 7;", true, true, {{1, "a.com", 0}, {2, "d", 1}}},
      {"1; 0; 0, , 0;", true, true, {{0, "", 0}}},
      {"1;", true, true, {}},
      {"7", true, true, {}},
  };
  // From these cases: surrounding blanks of the number fields are trimmed, while blanks inside or
  // after a pattern stay. An entry without its third field gets Off 0, and any non-zero Off such
  // as 7 becomes 1. Unreadable entries are dropped, including "junk", an empty entry, and types 9
  // and −1. A leading non-number leaves HasNumber false and discards the rest. A lone "7" counts
  // as active.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FilterList list = ParseFilterList(c.text);
    EXPECT_EQ(list.HasNumber, c.hasNumber);
    EXPECT_EQ(list.Active(), c.active);
    EXPECT_EQ(EntriesOf(list), c.entries);
  }
}

TEST(ConfigFilters, FormatThenParseGivesTheEntriesBack) {
  std::vector<tagFilterCnf> entries = {{"*.mp3", 0, 0}, {"ad server", 1, 1}, {"index.html", 2, 0}, {"exe", 3, 1}};
  // Each entry is written as "type, text, off; " and the list begins with the active flag and a 0.
  // A blank inside "ad server" needs no quoting.
  std::string s = FormatFilterList(true, entries);
  EXPECT_EQ(s, "1; 0; 0, *.mp3, 0; 1, ad server, 1; 2, index.html, 0; 3, exe, 1; ");
  FilterList list = ParseFilterList(s);
  EXPECT_TRUE(list.Active());
  ASSERT_EQ(list.Entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(list.Entries[i].Text, entries[i].Text);
    EXPECT_EQ(list.Entries[i].Type, entries[i].Type);
    EXPECT_EQ(list.Entries[i].Off, entries[i].Off);
  }
  // An inactive empty list still writes both leading numbers.
  EXPECT_EQ(FormatFilterList(false, {}), "0; 0; ");
  // A list written inactive parses back inactive, even with entries present.
  EXPECT_FALSE(ParseFilterList(FormatFilterList(false, entries)).Active());
}

class ConfigRules : public qv::testing::ConfigDirTest {};

TEST_F(ConfigRules, OldListsMoveIntoFiltersOnce) {
  // The file holds the old layout: a [System] Filter line, [BlackList] keys, and a group that
  // already has a [Filters] entry.
  PutIni(Crlf({"[System]", "Filter=*.exe; *.com;", "HttpPort=8080", "[BlackList]", "john=adserver; ",
               "g00000002=ads.*; track; ", "[Filters]", "g00000002=1; 0; 0, old, 0;"}));
  SharedRecords r;
  LoadGlobalFilters(r);
  // Each old [System] item becomes a type 0 entry without an Off field. There is no allow list, so
  // GlobalFiltersW stays empty.
  EXPECT_EQ(r.GlobalFilters, "1; 0; 0, *.exe; 0, *.com;");
  EXPECT_EQ(r.GlobalFiltersW, "");
  // A login with nothing in [BlackList] has nothing to move and does not change the file.
  MoveOldFilters("john");
  MoveOldFilters("g00000002");
  MoveOldFilters("nobody");
  const std::string moved = Crlf({"[System]", "HttpPort=8080", "[BlackList]", "[Filters]",
                                  "g00000002=1; 0; 1, ads.*; 1, track;", "Global=1; 0; 0, *.exe; 0, *.com;",
                                  "john=1; 0; 1, adserver;"});
  // After the move, the old Filter line and the [BlackList] keys are gone, and the old entries are
  // now type 1. The group's earlier [Filters] value is replaced, not merged. Global and john are
  // added at the end of [Filters] in the order they were moved.
  EXPECT_EQ(Ini(), moved);
  // A second start finds nothing to move and writes nothing.
  ino_t inode = Inode();
  // With nothing left to move, a second load writes nothing, so the inode stays the same.
  LoadGlobalFilters(r);
  MoveOldFilters("john");
  EXPECT_EQ(Inode(), inode);
  EXPECT_EQ(Ini(), moved);
  std::string deny, allow;
  // Logins are matched without regard to case: "JOHN" finds the "john" key.
  LoadFilters("JOHN", deny, allow);
  EXPECT_EQ(deny, "1; 0; 1, adserver;");
  EXPECT_TRUE(ParseFilterList(deny).Active());
}

TEST_F(ConfigRules, PortMappingsAndRelays) {
  // The [PortMapping] lines cover an empty value, a line without '=', a full rule with a
  // Windows-1251 login, damaged numbers, and a name with a comma. [PostRelays] contains a
  // mixed-case domain and bad ports. Reading has to stop at the [Next] section.
  PutIni(Crlf({"[PortMapping]", "Empty=", "Mail=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 2525; 10.0.0.2; 25; 0; ; 0; 0;",
               "this line has no equals sign",
               "Dns=2; 10.0.0.1; 10.0.0.50; 192.168.1.1; 53; ns.example; 53; 1; \xC8\xE2\xE0\xED; 1; 1;",
               "Bad=1; x; ; ; http; h; 99999; 0; ; 0; 0;", "a,b=0; ; ; ; 1; h; 1; 0; ; 0; 0;", "[PostRelays]",
               "Mail.Example=smtp.example; 25; pop.example; 110; 0;", "other.org=smtp.other; x; ; -1; 1;",
               "[Next]", "k=v"}));
  auto maps = ReadPortMaps();
  ASSERT_EQ(maps.size(), 4u);  // "a,b" is no usable rule name
  EXPECT_EQ(maps[0]->Name, "Empty");
  EXPECT_EQ(maps[0]->ListenPort, 0);
  EXPECT_EQ(maps[0]->DestHost, "");
  const tagPortMapCnf& mail = *maps[1];
  EXPECT_EQ(mail.Name, "Mail");
  EXPECT_EQ(mail.SourceType, 0);
  EXPECT_EQ(mail.ListenIp, 0u);
  EXPECT_EQ(mail.ListenPort, 2525);
  EXPECT_EQ(mail.DestHost, "10.0.0.2");
  EXPECT_EQ(mail.DestPort, 25);
  EXPECT_EQ(mail.AuthByClient, 0);
  EXPECT_EQ(mail.UserLogin, "");
  EXPECT_EQ(mail.Udp, 0);
  EXPECT_EQ(mail.Disabled, 0);
  // A freshly read rule has no listening socket yet; −1 stands for none.
  EXPECT_EQ(mail.ListenSocket.load(), -1);
  EXPECT_EQ(FormatPortMap(mail), "0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 2525; 10.0.0.2; 25; 0; ; 0; 0;");
  const tagPortMapCnf& dns = *maps[2];
  EXPECT_EQ(dns.SourceType, 2);
  // IPs are kept in the same form net::InetAddr gives, so they compare equal to it.
  EXPECT_EQ(dns.SourceFrom, net::InetAddr("10.0.0.1"));
  EXPECT_EQ(dns.SourceTo, net::InetAddr("10.0.0.50"));
  EXPECT_EQ(dns.ListenIp, net::InetAddr("192.168.1.1"));
  EXPECT_EQ(dns.UserLogin, "\xC8\xE2\xE0\xED");
  EXPECT_EQ(dns.AuthByClient, 1);
  EXPECT_EQ(dns.Udp, 1);
  EXPECT_EQ(dns.Disabled, 1);
  const tagPortMapCnf& bad = *maps[3];
  // An address that cannot be read becomes kInvalidIp, not 0.0.0.0.
  EXPECT_EQ(bad.SourceFrom, kInvalidIp);
  EXPECT_EQ(bad.ListenPort, 0);  // "http"
  EXPECT_EQ(bad.DestPort, 0);    // 99999 is no port

  auto relays = ReadPostRelays();
  ASSERT_EQ(relays.size(), 2u);
  // The domain key is stored in lower case, whatever case the file uses.
  EXPECT_EQ(relays[0].Domain, "mail.example");
  EXPECT_EQ(relays[0].SmtpHost, "smtp.example");
  EXPECT_EQ(relays[0].SmtpPort, 25);
  EXPECT_EQ(relays[0].PopHost, "pop.example");
  EXPECT_EQ(relays[0].PopPort, 110);
  EXPECT_EQ(relays[0].Disabled, 0);
  // A port of "x" or −1 reads as 0, just as 99999 does for port mappings.
  EXPECT_EQ(relays[1].SmtpPort, 0);
  EXPECT_EQ(relays[1].PopPort, 0);
  EXPECT_EQ(relays[1].Disabled, 1);
  EXPECT_EQ(FormatPostRelay(relays[0]), "smtp.example; 25; pop.example; 110; 0;");

  SharedRecords r;
  // The Load functions fill the shared record lists with the same rules the Read functions return.
  LoadPortMaps(r);
  LoadPostRelays(r);
  EXPECT_EQ(r.PortMapList.size(), 4u);
  EXPECT_EQ(r.PostRelayList.size(), 2u);
}

TEST_F(ConfigRules, SavingRulesKeepsUntouchedKeysInPlace) {
  const std::string before = Crlf({"[PortMapping]", "A=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 1; a; 1; 0; ; 0; 0;",
                                   "B=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 2; b; 2; 0; ; 0; 0;", "[Other]", "x=1"});
  PutIni(before);
  auto maps = ReadPortMaps();
  ino_t inode = Inode();
  // Saving the same rules back changes no value, so the file is left alone.
  ASSERT_TRUE(SavePortMaps(maps));
  EXPECT_EQ(Inode(), inode);  // nothing changed, nothing written
  maps.erase(maps.begin());
  maps[0]->DestPort = 22;
  auto added = std::make_shared<tagPortMapCnf>();
  added->Name = "C";
  added->ListenPort = 3;
  maps.push_back(added);
  // The first rule is removed and the second changed in place. The new rule C is added at the end
  // of its section, before [Other]. An unset destination host and port are written as empty and 0.
  ASSERT_TRUE(SavePortMaps(maps));
  EXPECT_EQ(Ini(), Crlf({"[PortMapping]", "B=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 2; b; 22; 0; ; 0; 0;",
                         "C=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 3; ; 0; 0; ; 0; 0;", "[Other]", "x=1"}));

  tagPostRelayCnf relay;
  relay.Domain = "a/b";
  // A domain containing '/' is refused. The save writes nothing, so reading afterwards finds no
  // relays.
  EXPECT_FALSE(SavePostRelays({relay}));
  EXPECT_TRUE(ReadPostRelays().empty());
}

TEST_F(ConfigRules, TicketValues) {
  // Field order in the file: id; date opened; date modified; five Set values; five Cur values.
  // Within each group of five, the order is BytesOut, BytesIn, TimeMs, Money, MoneyNat.
  PutIni(Crlf({"[Tickets]", "ann=7; 38000.5; 38001.25; 100; 200; 300; 400; 500; 1; 2; 3; 4; 5;",
               "big=1; 0; 0; 9223372036854775807; -9223372036854775808; 0; 0; 0; 0; 0; 0; 0; 0;", "empty="}));
  t_user ann;
  ann.Login = "ANN";
  ann.PrepaidTicket.Cur.Money = 99;
  // The key lookup ignores case, so "ANN" reads the "ann" line. Cur is replaced by what the file
  // holds, so the Money of 99 set beforehand is overwritten.
  LoadTicket(ann);
  const t_ticket& t = ann.PrepaidTicket;
  EXPECT_EQ(t.HasTicket, 1);
  EXPECT_EQ(t.TicketId, 7);
  EXPECT_EQ(t.DateOpen, 38000.5);
  EXPECT_EQ(t.DateModified, 38001.25);
  // The struct order is TimeMs, BytesOut, BytesIn, Money, MoneyNat. So the file's 100, 200, 300
  // land as BytesOut, BytesIn and TimeMs.
  EXPECT_EQ(t.Set, (t_counters{300, 100, 200, 400, 500}));
  EXPECT_EQ(t.Cur, (t_counters{3, 1, 2, 4, 5}));
  EXPECT_EQ(FormatTicket(t), "7; 38000.5; 38001.25; 100; 200; 300; 400; 500; 1; 2; 3; 4; 5;");

  t_user big;
  big.Login = "big";
  LoadTicket(big);
  // The full int64 range is read without clamping and written back unchanged.
  EXPECT_EQ(big.PrepaidTicket.Set.BytesOut, INT64_MAX);
  EXPECT_EQ(big.PrepaidTicket.Set.BytesIn, INT64_MIN);
  EXPECT_EQ(FormatTicket(big.PrepaidTicket),
            "1; 0; 0; 9223372036854775807; -9223372036854775808; 0; 0; 0; 0; 0; 0; 0; 0;");

  for (const char* login : {"empty", "nobody"}) {
    t_user u;
    u.Login = login;
    u.PrepaidTicket.HasTicket = 1;
    u.PrepaidTicket.Set.TimeMs = 5;
    // An empty value and a missing key both clear the ticket. An open ticket left in memory does
    // not survive the load.
    LoadTicket(u);
    EXPECT_EQ(u.PrepaidTicket.HasTicket, 0);
    EXPECT_EQ(u.PrepaidTicket.Set, t_counters{});
    EXPECT_EQ(u.PrepaidTicket.TicketId, 0);
  }

  // Saved and loaded again, open or not, a ticket comes back as it was.
  for (uint8_t open : {1, 0}) {
    SCOPED_TRACE(int(open));
    t_user u;
    u.Login = "ann";
    u.PrepaidTicket.HasTicket = open;
    u.PrepaidTicket.TicketId = open ? 8 : 0;
    // Saved under "ann" and loaded as "Ann", the ticket is found either way.
    ASSERT_TRUE(SaveTicket(u));
    t_user back;
    // Loading into a new record shows that HasTicket and TicketId come from the file alone.
    back.Login = "Ann";
    LoadTicket(back);
    EXPECT_EQ(back.PrepaidTicket.HasTicket, open);
    EXPECT_EQ(back.PrepaidTicket.TicketId, u.PrepaidTicket.TicketId);
  }
  // Once the closed ticket has been saved, no "ann=" key is left in the file.
  EXPECT_EQ(Ini().find("ann="), std::string::npos);
}

TEST_F(ConfigRules, AllTicketsInOneReplaceAndNoneWhenUnchanged) {
  PutIni(Crlf({"[Tickets]", "a=1; 1; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;", "[Users]", "a=A;"}));
  SharedRecords r;
  // Adds or finds a user and sets only what SaveAllTickets looks at: the Deleted flag, the Ticket
  // flag, whether a ticket is open, and one used counter.
  auto add = [&](const char* login, bool deleted, bool byTicket, bool has, int64_t used) {
    t_user* u = r.FindOrAddUser(login);
    u->Deleted = deleted;
    u->AddRest.Ticket = byTicket;
    u->PrepaidTicket.HasTicket = has;
    u->PrepaidTicket.TicketId = 1;
    u->PrepaidTicket.DateOpen = u->PrepaidTicket.DateModified = 1;
    u->PrepaidTicket.Cur.BytesIn = used;
  };
  // Only a and b are written: not deleted, charged by ticket, and holding an open ticket. gone,
  // noticket and notbyticket each fail one of those conditions. a's value equals the file's, so
  // its line keeps its bytes.
  add("a", false, true, true, 0);
  add("b", false, true, true, 10);
  add("gone", true, true, true, 10);
  add("noticket", false, true, false, 10);
  add("notbyticket", false, false, true, 10);

  // Count the replaces of the file.
  static int replaces;
  replaces = 0;
  // The hook runs just before the temporary file is renamed over the ini file, so every counted
  // call is one replacement.
  profile_testing::SetBeforeRenameHook([](const std::string&) { ++replaces; });
  EXPECT_TRUE(SaveAllTickets(r));
  EXPECT_EQ(replaces, 1);
  EXPECT_EQ(Ini(), Crlf({"[Tickets]", "a=1; 1; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;",
                         "b=1; 1; 1; 0; 0; 0; 0; 0; 0; 10; 0; 0; 0;", "[Users]", "a=A;"}));
  // Nothing changed since the last save, so there is no replacement.
  EXPECT_TRUE(SaveAllTickets(r));
  EXPECT_EQ(replaces, 1);
  // Two tickets changed, but the whole batch still costs a single replacement.
  r.FindOrAddUser("a")->PrepaidTicket.Cur.BytesIn = 5;
  r.FindOrAddUser("b")->PrepaidTicket.Cur.BytesIn = 20;
  EXPECT_TRUE(SaveAllTickets(r));
  EXPECT_EQ(replaces, 2);
  profile_testing::SetBeforeRenameHook(nullptr);
  t_user b;
  b.Login = "b";
  // The last save reached the file: reading b back gives 20.
  LoadTicket(b);
  EXPECT_EQ(b.PrepaidTicket.Cur.BytesIn, 20);
}

}  // namespace
}  // namespace qv
