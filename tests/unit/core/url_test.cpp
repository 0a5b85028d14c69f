#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(NormalizeHostName, EverySpellingOfAnAddressBecomesItsDottedForm) {
  const char* const spellings[] = {"0177.0.0.2", "127.2",      "127.0.2",         "0x7f.0.0.2",
                                   "2130706434", "0x7f000002", "127.000.000.002", "127.0.0.2",
                                   "0X7F.0.0.2", "127.0.0.2."};
  for (const char* spelling : spellings) {
    std::string name = spelling;
    EXPECT_EQ(NormalizeHostName(name), HostKind::kAddress) << spelling;
    EXPECT_EQ(name, "127.0.0.2") << spelling;
  }
  std::string zero = "0";
  EXPECT_EQ(NormalizeHostName(zero), HostKind::kAddress);
  EXPECT_EQ(zero, "0.0.0.0");
}

TEST(NormalizeHostName, NumbersThatAreNoAddressAreRefusedAndNamesStay) {
  const char* const invalid[] = {"1.2.3.4.5", "256.0.0.1", "127.0.0.256", "08.0.0.1", "4294967296",
                                 "0x1.0x100.0.0", "host.123", "1..2", ".5", "0x"};
  for (const char* text : invalid) {
    std::string name = text;
    EXPECT_EQ(NormalizeHostName(name), HostKind::kInvalid) << text;
  }
  const char* const names[] = {"example.com", "127.0.0.2.nip.example", "0x7f.com", "a.0x1g", "quorvane", ""};
  for (const char* text : names) {
    std::string name = text;
    EXPECT_EQ(NormalizeHostName(name), HostKind::kName) << text;
    EXPECT_EQ(name, text);
  }
}

TEST(NormalizeHostText, TheNameTakesItsOneFormAndThePortStays) {
  struct Case {
    const char* text;
    bool ok;
    const char* after;
  } const cases[] = {
      {"2130706498", true, "127.0.0.66"},       {"127.66:2121", true, "127.0.0.66:2121"},
      {"0x7f.0.0.66", true, "127.0.0.66"},      {"0177.0.0.0102:21", true, "127.0.0.66:21"},
      {"ftp.example.org:21", true, "ftp.example.org:21"}, {"127.0.0.66", true, "127.0.0.66"},
      {"300.1.1.1:21", false, "300.1.1.1:21"},  {"127.0.0.66.5", false, "127.0.0.66.5"},
      // The port as the connect reads it: what the filters see is where it goes.
      {"127.0.0.1:08000", true, "127.0.0.1:8000"}, {"example.org:", true, "example.org"},
      {"127.0.0.1:8000z", false, "127.0.0.1:8000z"}, {"127.0.0.1:8000?", false, "127.0.0.1:8000?"},
      {"127.0.0.1:8000:1", false, "127.0.0.1:8000:1"}, {"127.0.0.1:2121@x", false, "127.0.0.1:2121@x"},
      {"x@127.0.0.1", false, "x@127.0.0.1"},      {"u@example.org", false, "u@example.org"},
      {"example.org:0", false, "example.org:0"},  {"example.org:65536", false, "example.org:65536"},
      {"example.org:000080", false, "example.org:000080"}, {"example.org:65535", true, "example.org:65535"},
      {":", false, ":"},                          {":80", false, ":80"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(NormalizeHostText(text), c.ok) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

TEST(FindUrlAuthority, CredentialsEndAtTheLastAtBeforeThePath) {
  struct Case {
    const char* url;
    const char* authority;
    const char* host;
  } const cases[] = {
      {"http://bob:se?cret@host/a", "bob:se?cret@host", "host"},
      {"http://bob:se#cret@host:81/a", "bob:se#cret@host:81", "host:81"},
      {"ftp://u:p@ss@host/dir", "u:p@ss@host", "host"},
      {"http://host/x?to=a:b@c", "host", "host"},
      {"host.test:443", "host.test:443", "host.test:443"},
      {"http://host", "host", "host"},
  };
  for (const Case& c : cases) {
    const std::string_view url = c.url;
    const UrlAuthority a = FindUrlAuthority(url);
    EXPECT_EQ(url.substr(a.begin, a.end - a.begin), c.authority) << c.url;
    EXPECT_EQ(url.substr(a.host, a.end - a.host), c.host) << c.url;
  }
}

}  // namespace
}  // namespace qv
