#include "proxy/http/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/logs.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/text.h"
#include "proxy/http/http_service.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

HttpRequestHead Parse(const std::string& head, bool cachCookie = false) {
  HttpRequestHead h;
  EXPECT_TRUE(ParseRequestHead(head, cachCookie, h)) << head;
  return h;
}

TEST(ParseRequestHead, RequestLineForms) {
  struct Case {
    std::string head;
    std::string method, url, host, path;
  } const cases[] = {
      {"GET http://example.com/a/b?x=1 HTTP/1.0\r\n\r\n", "GET", "http://example.com/a/b?x=1",
       "example.com", "/a/b?x=1"},
      {"GET http://example.com HTTP/1.1\r\n\r\n", "GET", "http://example.com", "example.com", "/"},
      {"GET http://example.com:8080/ HTTP/1.1\n\n", "GET", "http://example.com:8080/", "example.com:8080", "/"},
      // Origin form: the URL is rebuilt from the Host header, whatever the case of its name.
      {"GET /a//b HTTP/1.1\r\nhOsT:  site.test:81 \r\n\r\n", "GET", "http://site.test:81/a//b",
       "site.test:81", "/a//b"},
      {"CONNECT mail.test:443 HTTP/1.1\r\nHost: mail.test:443\r\n\r\n", "CONNECT", "mail.test:443",
       "mail.test:443", "/"},
      {"POST  http://h/x   HTTP/1.1\r\n\r\n", "POST", "http://h/x", "h", "/x"},
      // An absolute URL keeps its host whatever the Host header says.
      {"GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n", "GET", "http://a.test/x", "a.test", "/x"},
  };
  for (const Case& c : cases) {
    const HttpRequestHead h = Parse(c.head);
    EXPECT_EQ(h.Method, c.method) << c.head;
    EXPECT_EQ(h.Url, c.url) << c.head;
    EXPECT_EQ(h.Host, c.host) << c.head;
    EXPECT_EQ(h.Path, c.path) << c.head;
  }
}

TEST(ParseRequestHead, MalformedHeadsAreRefused) {
  const std::string cases[] = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET http://a/\r\n\r\n",              // no version
      "hello world\r\n\r\n",
      "GET http://a/ HTTP/1.1 extra\r\n\r\n",
      "GET http://a/ FTP/1.0\r\n\r\n",
      "G(T http://a/ HTTP/1.1\r\n\r\n",
      std::string("GET http://a/\x01 HTTP/1.1\r\n\r\n"),
      "GET http://a/x\rGET http://b/ HTTP/1.1\r\n\r\n",  // a bare CR inside the line
      "GET http:///x HTTP/1.1\r\n\r\n",     // no host
      "GET /x HTTP/1.1\r\n\r\n",            // origin form without Host
      "GET http://u:p@/x HTTP/1.1\r\n\r\n",
      "GET http://" + std::string(512, 'h') + "/ HTTP/1.1\r\n\r\n",
      std::string(155, 'M') + " http://a/ HTTP/1.1\r\n\r\n",
      // Control bytes in the Host that an origin-form URL is built from, and
      // a NUL or bare CR in any header line, would reach the server.
      std::string("GET /x HTTP/1.1\r\nHost: a\0b\r\n\r\n", 30),
      "GET /x HTTP/1.1\r\nHost: a\x1b[2Jb\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n",
      std::string("GET http://a/ HTTP/1.1\r\nX-A: 1\0\r\n\r\n", 35),
      std::string("GET http://a/ HTTP/1.1\r\nX-A: 1\r\n \0folded\r\n\r\n", 44),
  };
  for (const std::string& head : cases) {
    HttpRequestHead h;
    EXPECT_FALSE(ParseRequestHead(head, false, h)) << head;
  }
}

TEST(ParseRequestHead, CredentialsOfTheUrlAndTheLoginMarker) {
  HttpRequestHead h = Parse("GET ftp://us%40er:p%3Aw+d@ftp.test/pub/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.RemoteLogin, "us@er");
  EXPECT_EQ(h.RemotePassword, "p:w d");
  EXPECT_EQ(h.Host, "ftp.test");
  EXPECT_EQ(h.Url, "ftp://us%40er:p%3Aw+d@ftp.test/pub/");

  h = Parse("GET ftp://anna@ftp.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.RemoteLogin, "anna");
  EXPECT_EQ(h.RemotePassword, "-");

  h = Parse("GET http://site.test/page%login% HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(h.LoginMarker);
  EXPECT_EQ(h.Url, "http://site.test/page");
  EXPECT_EQ(h.Path, "/page");
  EXPECT_EQ(h.RemoteLogin, "anonymous");
}

TEST(ParseRequestHead, TheUrlPasswordIsTakenOutWhereTheLogMasksIt) {
  const char* const urls[] = {"http://bob:se?cret@host/a", "http://bob:se#cret@host/a",
                              "ftp://bob:a?b#c@host/", "http://bob:p@ss?@host:81"};
  for (const char* url : urls) {
    const HttpRequestHead h = Parse(std::string("GET ") + url + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(h.RemotePassword, "-") << url;
    EXPECT_EQ(MaskUrlPassword(h.Url).find(h.RemotePassword), std::string::npos) << url;
    EXPECT_NE(LogUrl(h.Url).find("//bob:***@"), std::string::npos) << url;
  }
  const HttpRequestHead h = Parse("GET http://bob:se?cret@host/a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.Host, "host");
  EXPECT_EQ(h.Path, "/a");
  EXPECT_EQ(h.RemotePassword, "se?cret");
}

TEST(ParseRequestHead, NumericHostsTakeTheirDottedFormAndNonAddressesAreRefused) {
  struct Case {
    std::string head;
    std::string url, host;
  } const cases[] = {
      {"GET http://0177.0.0.2/x HTTP/1.1\r\n\r\n", "http://127.0.0.2/x", "127.0.0.2"},
      {"GET http://u:p@0x7f000002:8080/ HTTP/1.1\r\n\r\n", "http://u:p@127.0.0.2:8080/", "127.0.0.2:8080"},
      {"GET /y HTTP/1.1\r\nHost: 127.2\r\n\r\n", "http://127.0.0.2/y", "127.0.0.2"},
      {"CONNECT 2130706434:443 HTTP/1.1\r\n\r\n", "127.0.0.2:443", "127.0.0.2:443"},
      {"GET http://127.000.000.002 HTTP/1.1\r\n\r\n", "http://127.0.0.2", "127.0.0.2"},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", "http://example.com/", "example.com"},
  };
  for (const Case& c : cases) {
    const HttpRequestHead h = Parse(c.head);
    EXPECT_EQ(h.Url, c.url) << c.head;
    EXPECT_EQ(h.Host, c.host) << c.head;
  }
  for (const char* head : {"GET http://1.2.3.4.5/ HTTP/1.1\r\n\r\n", "CONNECT 300.0.0.1:443 HTTP/1.1\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: 0x1.0x100.0.0\r\n\r\n"}) {
    HttpRequestHead h;
    EXPECT_FALSE(ParseRequestHead(head, false, h)) << head;
  }
}

TEST(ParseRequestHead, HeaderTable) {
  const std::string head =
      "GET http://site.test/ HTTP/1.1\r\n"
      "Host: site.test\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\n"
      "Cache-Control: max-age=0, No-Store, max-stale = 30, min-fresh=5\r\n"
      "Pragma: No-Cache\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "If-None-Match: \"abc\", \"def\"\r\n"
      "Proxy-Authorization: Basic " + Base64Encode("ivan:secret") + "\r\n"
      "Authorization: basic   " + Base64Encode("site:pw") + "\r\n"
      "Cookie: a=1\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "Accept: */*\r\n"
      "\r\n";
  const HttpRequestHead h = Parse(head);
  EXPECT_EQ(h.ReqMaxAge, 0);
  EXPECT_EQ(h.ReqMaxStale, 30);
  EXPECT_EQ(h.ReqMinFresh, 5);
  EXPECT_EQ(h.NoStore, 1);
  EXPECT_EQ(h.NoCache, 1);
  EXPECT_EQ(h.ReqDate, 784111777);
  EXPECT_EQ(h.ReqETag, "abc");
  EXPECT_EQ(h.ReqNoneMatch, 1);
  EXPECT_EQ(h.ReqUnmodified, 0);
  EXPECT_EQ(h.ProxyLogin, "ivan");
  EXPECT_EQ(h.ProxyPassword, "secret");
  EXPECT_EQ(h.AuthLogin, "site");
  EXPECT_EQ(h.AuthPassword, "pw");
  EXPECT_EQ(h.ReqAuthorization, 1);
  const std::vector<std::string> forwarded = {
      "Cache-Control: max-age=0, No-Store, max-stale = 30, min-fresh=5",
      "Pragma: No-Cache",
      "Authorization: basic   " + Base64Encode("site:pw"),
      "Cookie: a=1",
      "X-Folded: one\r\n  two",
      "Accept: */*",
  };
  EXPECT_EQ(h.Forward, forwarded);
  EXPECT_EQ(h.AuthorizationLines, std::vector<int>{2});
}

TEST(ParseRequestHead, CookiesAndConditionsOfTheOtherKind) {
  HttpRequestHead h = Parse("GET http://a/ HTTP/1.1\r\nCookie: x=1\r\n\r\n", true);
  EXPECT_EQ(h.NoStore, 0);  // cookies may be stored with their answers
  h = Parse(
      "GET http://a/ HTTP/1.1\r\nIf-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "If-Match: W1\r\nPragma: cache\r\nDigest-Cache-Control: no-store\r\n\r\n");
  EXPECT_EQ(h.ReqUnmodified, 1);
  EXPECT_EQ(h.ReqDate, 784111777);
  EXPECT_EQ(h.ReqETag, "W1");
  EXPECT_EQ(h.ReqNoneMatch, 0);
  EXPECT_EQ(h.NoCache, 0);
  EXPECT_EQ(h.NoStore, 0);
}

TEST(ParseBasicAuth, SchemesAndSplits) {
  struct Case {
    std::string value;
    std::string login, password;
  } const cases[] = {
      {"Basic " + Base64Encode("ivan:se:cret"), "ivan", "se:cret"},
      {"BASIC\t" + Base64Encode("ivan:"), "ivan", ""},
      {"Basic " + Base64Encode("ivan"), "ivan", ""},
      {"Basic " + Base64Encode(std::string("iv\0an:x", 7)), "iv", ""},  // a NUL ends the text
      {"Basic " + Base64Encode("\xC8\xE2\xE0\xED:\xEF\xE0\xF0\xEE\xEB\xFC"), "\xC8\xE2\xE0\xED",
       "\xEF\xE0\xF0\xEE\xEB\xFC"},
      {"Basic " + Base64Encode(std::string(2000, 'l') + ":" + std::string(2000, 'p')),
       std::string(1023, 'l'), std::string(1023, 'p')},
      {"Digest username=\"x\"", "old", "kept"},
      {"Bearer abc", "old", "kept"},
  };
  for (const Case& c : cases) {
    std::string login = "old", password = "kept";
    ParseBasicAuth(c.value, login, password);
    EXPECT_EQ(login, c.login) << c.value;
    EXPECT_EQ(password, c.password) << c.value;
  }
}

TEST(UrlDecode, EscapesPlusAndBounds) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%62c", "Abc"}, {"a+b", "a b"}, {"%2B", "+"}, {"%zz%", "%zz%"},
      {"%4", "%4"},       {"100%", "100%"}, {"%C8%E2", "\xC8\xE2"}, {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;
  EXPECT_EQ(UrlDecode(std::string(10000, 'a')).size(), 8192u);
  EXPECT_EQ(UrlDecode(std::string(9000, '+')), std::string(8192, ' '));
}

// The request step on a live connection object.
class HttpRequestTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    AddUser("ivan", "secret");
  }
  static std::string ProxyAuth(const std::string& credentials) {
    return "Proxy-Authorization: Basic " + Base64Encode(credentials) + "\r\n";
  }
  std::string ClientOut() const { return conn_->ClientOut; }
};

TEST_F(HttpRequestTest, AHeadInPiecesIsTakenOnlyWhenItsBlankLineArrived) {
  const std::string head = "GET http://127.0.0.1:8000/x HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + "\r\n";
  for (size_t i = 0; i + 1 < head.size(); i += 7) {
    Feed(head.substr(i, std::min<size_t>(7, head.size() - 1 - i)));
    ASSERT_EQ(ParseHttpRequest(*conn_), -1) << i;
    ASSERT_EQ(conn_->ProtoState, 0);
  }
  Feed(head.substr(head.size() - 1));
  EXPECT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(conn_->ProtoState, 1000);
  EXPECT_EQ(conn_->ClientInCount, 0);
  EXPECT_EQ(conn_->ServerIp, net::InetAddr("127.0.0.1"));
  EXPECT_EQ(conn_->ServerPort, 8000);
}

TEST_F(HttpRequestTest, TheForwardedHeadIsHttp11WithConnectionCloseAndTheBodyStays) {
  Configure([](SysSettings& s) {
    s.EnableCach = 1;
    s.CachTimeStored = 24;
  });
  Feed("GET http://127.0.0.1/a?q=1 HTTP/1.0\r\n" + ProxyAuth("IVAN:secret") +
       "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nHost: elsewhere\r\n"
       "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nIf-None-Match: \"v1\"\r\n"
       "Accept: */*\r\n\r\nBODY");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(SessionUser(), Records().UsersList[0].get());
  EXPECT_EQ(conn_->NoStore, 1);  // the query
  EXPECT_EQ(ClientIn(), "BODY");
  AddConditionalHeaders(*conn_);
  EXPECT_EQ(ServerOut(),
            "GET /a?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nIf-None-Match: \"v1\"\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(conn_->GetProtocol(), "GET");
  EXPECT_EQ(conn_->GetUrl(), "http://127.0.0.1/a?q=1");
  EXPECT_EQ(conn_->Session->LastTick, conn_->StartTick.load());  // time runs from the first request
}

TEST_F(HttpRequestTest, OnlyARequestWithoutBodyAndNothingAfterItHasSaidAll) {
  // The rest, its client may still be sending: its side lingers after the answer.
  const struct {
    std::string after;  // after the request line and the credentials
    bool saidAll;
  } cases[] = {
      {"\r\n", true},
      {"Content-Length: 0\r\n\r\n", true},
      {"content-length:  00 \r\n\r\n", true},
      {"Content-Length: 5\r\n\r\n", false},
      {"Content-Length: 5\r\n\r\nhello", false},
      {"Transfer-Encoding: chunked\r\n\r\n", false},
      {"\r\nGET http://127.0.0.1/b HTTP/1.1\r\n", false},  // a second request right behind
  };
  const auto fresh = [this] {  // a new connection for each request
    TearDown();
    SetUp();
  };
  for (const auto& c : cases) {
    fresh();
    Feed("POST http://127.0.0.1/a HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + c.after);
    ASSERT_EQ(ParseHttpRequest(*conn_), 0) << c.after;
    EXPECT_EQ(conn_->ProtoState, 1000) << c.after;
    EXPECT_EQ(conn_->ClientSaidAll, c.saidAll) << c.after;
  }
  fresh();
  Feed("CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + "\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_FALSE(conn_->ClientSaidAll);  // a tunnel's client talks on
}

TEST_F(HttpRequestTest, CachingRestrictions) {
  struct Case {
    const char* line;
    uint8_t enableCach, getWithPar;
    uint8_t noStore;
  } const cases[] = {
      {"GET http://127.0.0.1/a HTTP/1.1", 1, 0, 0},   {"get http://127.0.0.1/a?b HTTP/1.1", 1, 1, 0},
      {"GET http://127.0.0.1/a?b HTTP/1.1", 1, 0, 1}, {"POST http://127.0.0.1/a HTTP/1.1", 1, 0, 1},
      {"GET http://127.0.0.1/a HTTP/1.1", 0, 0, 1},
  };
  for (const Case& c : cases) {
    Configure([&](SysSettings& s) {
      s.EnableCach = c.enableCach;
      s.CachGetWithPar = c.getWithPar;
    });
    conn_->ProtoState = 0;
    conn_->NoStore = conn_->NoCache = 0;
    conn_->ServerOutCount = 0;
    Feed(std::string(c.line) + "\r\n" + ProxyAuth("ivan:secret") + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(conn_->NoStore, c.noStore) << c.line;
  }
}

TEST_F(HttpRequestTest, WithoutAUserThePageAsksForProxyCredentials) {
  const std::string cases[] = {"", ProxyAuth("ivan:wrong"), ProxyAuth("nobody:secret"),
                               "Proxy-Authorization: Digest x\r\n"};
  for (const std::string& auth : cases) {
    conn_->ProtoState = 0;
    conn_->ServerDone.store(0);
    conn_->ClientOut.clear();
    Feed("GET http://127.0.0.1/ HTTP/1.1\r\n" + auth + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(conn_->Session, nullptr);
    EXPECT_EQ(conn_->ServerDone.load(), 1);
    EXPECT_EQ(conn_->ProtoState, 1);
    EXPECT_EQ(conn_->ServerOutCount, 0);
    EXPECT_EQ(conn_->ClientInCount, 0);
    const std::string out = ClientOut();
    EXPECT_EQ(out.rfind(LoadStr(406) + LoadStr(415), 0), 0u) << out;
    EXPECT_NE(out.find("Proxy-Authenticate: Basic realm=\"Quorvane\"\r\n"), std::string::npos);
    EXPECT_NE(out.find(GetMessageText(422)), std::string::npos);
  }
}

TEST_F(HttpRequestTest, AuthorizationThatNamedAGatewayUserIsNotForwarded) {
  // Only an Authorization header: it identifies the user and stays here.
  Feed("GET http://127.0.0.1/ HTTP/1.1\r\nAuthorization: Basic " + Base64Encode("ivan:secret") + "\r\n\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  ASSERT_NE(conn_->Session, nullptr);
  EXPECT_EQ(ServerOut(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(conn_->ReqAuthorization, 1);
}

TEST_F(HttpRequestTest, EveryAuthorizationLineWithTheGatewayCredentialsIsKeptBackAndTheSitesGoOn) {
  const std::string gateway = "Authorization: Basic " + Base64Encode("ivan:secret") + "\r\n";
  const std::string other = "authorization: basic " + Base64Encode("site:pw") + "\r\n";
  const std::string bearer = "Authorization: Bearer tok\r\n";
  struct Case {
    std::string lines, forwarded;
  } const cases[] = {
      {gateway + gateway, ""},
      {gateway + bearer, bearer},
      {bearer + gateway, bearer},
      {other + gateway + "X-A: 1\r\n" + gateway, other + "X-A: 1\r\n"},
  };
  for (const Case& c : cases) {
    conn_->ProtoState = 0;
    conn_->ServerOutCount = 0;
    Feed("GET http://127.0.0.1/ HTTP/1.1\r\n" + c.lines + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    ASSERT_NE(conn_->Session, nullptr) << c.lines;
    EXPECT_EQ(ServerOut(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.forwarded) << c.lines;
  }
}

TEST_F(HttpRequestTest, AGatewayLoginInUtf8IsKeptBackInEitherEncoding) {
  AddUser(text::Utf8ToCp1251("иван"), text::Utf8ToCp1251("пароль"));
  const std::string utf8 = "Authorization: Basic " + Base64Encode("Иван:пароль") + "\r\n";
  const std::string cp = "Authorization: Basic " + Base64Encode(text::Utf8ToCp1251("иван:пароль")) + "\r\n";
  Feed("GET http://127.0.0.1/ HTTP/1.1\r\n" + utf8 + cp + "\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  ASSERT_NE(conn_->Session, nullptr);
  EXPECT_EQ(conn_->Session->User->Login, text::Utf8ToCp1251("иван"));
  EXPECT_EQ(ServerOut(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
}

TEST_F(HttpRequestTest, AuthorizationForTheSiteGoesOnWhenTheProxyHadItsOwn) {
  const std::string site = "Authorization: Basic " + Base64Encode("ivan:secret") + "\r\n";
  Feed("GET http://127.0.0.1/ HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + site + "\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(ServerOut(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + site);
}

TEST_F(HttpRequestTest, ParentProxyGetsTheWholeUrlAndItsCredentials) {
  t_user& trans = AddUser("petr", "pw2");
  trans.AddRest.TransAuth = 1;
  struct Case {
    std::string auth;
    uint8_t parentAut;
    std::string expected;  // the Proxy-Authorization line, if any
  } const cases[] = {
      {ProxyAuth("ivan:secret"), 0, ""},
      {ProxyAuth("ivan:secret"), 1, ProxyAuth("parent:ppw")},
      {ProxyAuth("PETR:pw2"), 1, ProxyAuth("petr:pw2")},  // the user's own, as stored
      {ProxyAuth("PETR:pw2"), 0, ProxyAuth("petr:pw2")},
  };
  for (const Case& c : cases) {
    Configure([&](SysSettings& s) {
      s.EnableParentProxy = 1;
      s.EnableParentProxyAut = c.parentAut;
      s.ParentProxyUser = "parent";
      s.ParentProxyPassword = "ppw";
    });
    conn_->ProtoState = 0;
    conn_->ServerOutCount = 0;
    Feed("GET /p?q HTTP/1.1\r\nHost: 127.0.0.1:81\r\n" + c.auth + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(ServerOut(), "GET http://127.0.0.1:81/p?q HTTP/1.1\r\nHost: 127.0.0.1:81\r\n" + c.expected);
  }
}

TEST_F(HttpRequestTest, ConnectQueuesTheEstablishedLineAndKeepsEarlyTunnelBytes) {
  Feed("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n" + ProxyAuth("ivan:secret") +
       "\r\n\x16\x03\x01");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(conn_->ProtoState, 1001);
  EXPECT_EQ(ClientOut(), "HTTP/1.0 200 Connection established\r\n" + LoadStr(415));
  EXPECT_EQ(ClientIn(), "\x16\x03\x01");
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  EXPECT_EQ(conn_->ServerOutCount, 0);
  EXPECT_EQ(conn_->ServerPort, 443);
}

TEST_F(HttpRequestTest, BadHeadsGetPageSixAndAreClosed) {
  const std::string cases[] = {
      "NONSENSE\r\n\r\n",
      "GET /no-host HTTP/1.1\r\n\r\n",
      std::string(kMaxRequestHead, 'x'),  // a full buffer without a blank line
      "GET http://127.0.0.1/ HTTP/1.1\r\nX-Long: " + std::string(100 * 1024, 'v'),
  };
  for (const std::string& bytes : cases) {
    conn_->ProtoState = 0;
    conn_->ServerDone.store(0);
    conn_->ClientInCount = 0;
    Feed(std::string_view(bytes).substr(0, kMaxRequestHead));
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(conn_->ServerDone.load(), 1);
    EXPECT_EQ(conn_->ClientOut.rfind(LoadStr(408) + LoadStr(415), 0), 0u) << bytes.substr(0, 30);
    EXPECT_NE(conn_->ClientOut.find(GetMessageText(424)), std::string::npos);
    EXPECT_EQ(conn_->ServerOutCount, 0);
  }
}

TEST_F(HttpRequestTest, AForwardedHeadThatWouldNotFitIsRefusedNotCut) {
  Configure([](SysSettings& s) {
    s.EnableParentProxy = 1;
    s.EnableParentProxyAut = 1;
    s.ParentProxyUser = std::string(1000, 'u');
    s.ParentProxyPassword = std::string(1000, 'p');
  });
  // Fits the client buffer; with the parent's credentials added it would not
  // fit the server's.
  Feed("GET http://127.0.0.1/ HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + "X-Big: " +
       std::string(6800, 'b') + "\r\n\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(conn_->ServerOutCount, 0);
  EXPECT_EQ(conn_->ClientOut.rfind(LoadStr(408), 0), 0u);
}

TEST_F(HttpRequestTest, FtpUrlsAreFetchedOrGetPageSevenWhileFtpOverHttpIsOff) {
  for (const uint8_t enabled : {0, 1}) {
    SCOPED_TRACE(enabled);
    Configure([enabled](SysSettings& s) { s.EnableFtpHttp = enabled; });
    conn_->ProtoState = 0;
    conn_->ServerDone.store(0);
    conn_->ClientOut.clear();
    Feed("GET ftp://127.0.0.1/pub/ HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(conn_->ServerPort, 21);
    ASSERT_TRUE(FtpOverHttpOffered());
    if (enabled) {
      EXPECT_EQ(conn_->ProtoState, 10);  // the FTP dialogue starts once connected
      EXPECT_EQ(ClientOut(), "");
    } else {
      EXPECT_EQ(conn_->ProtoState, 1);
      EXPECT_NE(ClientOut().find(GetMessageText(426)), std::string::npos);
    }
  }
}

TEST_F(HttpRequestTest, AnAddressUserAskingToLogInByNameGetsTheChallenge) {
  t_user& byIp = AddUser("127.0.0.1", "");
  byIp.AuthByIp = 1;
  Feed("GET http://127.0.0.1/%login% HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(SessionUser(), &byIp);
  EXPECT_EQ(ClientOut().rfind(LoadStr(406), 0), 0u);

  conn_->ProtoState = 0;
  conn_->ServerDone.store(0);
  Feed("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ParseHttpRequest(*conn_), 0);
  EXPECT_EQ(conn_->ProtoState, 1000);
}

TEST_F(HttpRequestTest, RequestsToTheGatewayItselfAreNeverForwarded) {
  Configure([](SysSettings& s) { s.HttpPort = "3128; 8080; "; });
  const std::string cases[] = {"http://quorvane/", "http://QuorVane:3128/x", "http://127.0.0.1:8080/",
                               "http://127.0.0.9:3128/", "http://0.0.0.0:8080/", "http://0.1.2.3:3128/",
                               "http://0x7f000001:8080/", "http://2130706433:3128/", "http://0177.1:8080/",
                               "http://localhost:8080/"};
  for (const std::string& url : cases) {
    conn_->ProtoState = 0;
    conn_->ServerDone.store(0);
    conn_->LocalDest = 0;
    // A page the site does not have: its own 404, not the server's.
    Feed("GET " + url + "missing.txt HTTP/1.1\r\n" + ProxyAuth("ivan:secret") + "\r\n");
    ASSERT_EQ(ParseHttpRequest(*conn_), 0);
    EXPECT_EQ(conn_->ProtoState, 1) << url;
    EXPECT_EQ(conn_->ServerOutCount, 0) << url;
    EXPECT_EQ(conn_->LocalDest, 1) << url;
    EXPECT_EQ(ClientOut().rfind(LoadStr(405), 0), 0u) << url;
  }
}

}  // namespace
}  // namespace qv
