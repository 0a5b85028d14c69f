/*
 * Checks SendReplyPage, which replaces whatever the client was about to receive with a status
 * line, the header block and a body for the given kind, then marks the server side done and drops
 * buffered client input. The body is message.html wrapped around either the caller's text or a
 * line of messages.txt picked by its number. The fixture builds a private program folder with
 * small versions of those files and points QUORVANE_HOME at it, so every expected page can be
 * spelled out in full.
 */
#include "proxy/http/reply_pages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/strings.h"
#include "proxy/identify.h"
#include "unit/platform/descriptors_support.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

// A program folder of the test's own with small templates and page texts.
class ReplyPageTest : public testing::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of this
    // string; a null result means no folder and the setup stops.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-pages-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    std::filesystem::create_directory(home_ + "/wwwroot");
    Put("message.html", "<m>%CONTENT%</m>");
    Put("restrictions.html", "<r>%USER_NAME%: %CONTENT%</r>");
    Put("messages.txt",
        "421 not found\r\n422 log in\r\n423 too slow\r\n424 bad request\r\n426 no ftp\r\n427 no dial-up\r\n");
    // The last argument 1 overwrites any QUORVANE_HOME already set, so the pages are read from
    // this folder and not from an installed one.
    setenv("QUORVANE_HOME", home_.c_str(), 1);
    conn_->SetHost("site.test");
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    ConnectionTest::TearDown();
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(home_ + "/wwwroot/" + name, std::ios::binary) << bytes;
  }
  // Zeroing ServerDone first lets each check of 1 prove that this very call set it, and seeding
  // ClientOut lets exact equality prove the page replaced what was queued rather than being
  // appended to it.
  std::string Page(int kind, std::string_view text = "") {
    conn_->ServerDone.store(0);
    conn_->ClientOut = "queued before";
    SendReplyPage(*conn_, kind, text);
    return conn_->ClientOut;
  }
  std::string home_;
};

TEST_F(ReplyPageTest, EveryKindHasItsStatusAndText) {
  // String 415 is the header block shared by every page, pinned here so the cases below can reuse
  // it.
  const std::string headers = LoadStr(415);
  ASSERT_EQ(headers, "Pragma: no-cach\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n");
  struct Case {
    int kind;
    std::string status;
    std::string body;
  } const cases[] = {
      {kPageText, "HTTP/1.0 200 OK\r\n", "given"},
      {kPageForbidden, "HTTP/1.0 403 Forbidden\r\n", "given"},
      {kPageNotFound, "HTTP/1.0 404 Not Found\r\n", "not found"},
      {kPageAuthenticate, "HTTP/1.0 407 Unauthorized\r\nProxy-Authenticate: Basic realm=\"Quorvane\"\r\n", "log in"},
      {kPageTimeout, "HTTP/1.0 408 Timeout\r\n", "too slow"},
      {kPageBadRequest, "HTTP/1.0 400 Failed\r\n", "bad request"},
      {kPageNoFtp, "HTTP/1.0 200 OK\r\n", "no ftp"},
      {kPageNoDialUp, "HTTP/1.0 200 OK\r\n", "no dial-up"},
      {kPageWwwAuthenticate, "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Quorvane\"\r\n", "log in"},
  };
  for (const Case& c : cases) {
    // Set to a nonzero count on each pass so the later check of 0 shows this kind discarded the
    // client's pending input.
    conn_->ClientInCount = 3;
    EXPECT_EQ(Page(c.kind, "given"), c.status + headers + "<m>" + c.body + "</m>") << c.kind;
    EXPECT_EQ(conn_->ServerDone.load(), 1) << c.kind;
    EXPECT_EQ(conn_->ClientInCount, 0) << c.kind;
  }
}

// The busy page is plain text built in, so it needs no files; under NoSpareDescriptors no template
// can be opened, and every kind falls back to that same text behind its own status line.
TEST_F(ReplyPageTest, WithoutADescriptorToSpareAPageIsAShortBuiltInAnswer) {
  const std::string text =
      "Pragma: no-cach\r\nContent-Type: text/plain\r\n\r\nThe gateway is short of resources; try again in a moment.\r\n";
  EXPECT_EQ(Page(kPageBusy), "HTTP/1.0 503 Service Unavailable\r\n" + text);
  EXPECT_EQ(conn_->ServerDone.load(), 1);
  testing::NoSpareDescriptors none;
  // Not a page saying its files are missing: its status (and challenge) stay.
  EXPECT_EQ(Page(kPageNotFound), "HTTP/1.0 404 Not Found\r\n" + text);
  EXPECT_EQ(Page(kPageAuthenticate),
            "HTTP/1.0 407 Unauthorized\r\nProxy-Authenticate: Basic realm=\"Quorvane\"\r\n" + text);
  EXPECT_EQ(Page(kPageRestricted, "refused"), "HTTP/1.0 200 OK\r\n" + text);
}

// Established sends only the status and headers and keeps the connection running, its pending
// client bytes included; numbers that name no kind send nothing at all yet still mark the server
// done.
TEST_F(ReplyPageTest, EstablishedKeepsTheConnectionAndOtherKindsSendNothing) {
  conn_->ClientInCount = 3;
  EXPECT_EQ(Page(kPageEstablished), "HTTP/1.0 200 Connection established\r\n" + LoadStr(415));
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  EXPECT_EQ(conn_->ClientInCount, 3);  // early bytes of the tunnel
  for (int kind : {11, 42, 99, -1}) {
    EXPECT_EQ(Page(kind, "x"), "") << kind;
    EXPECT_EQ(conn_->ServerDone.load(), 1) << kind;
  }
}

// With no session the user-dependent page falls back to the message template with the login text
// under string 406; once IdentifyUser has set a session, restrictions.html is used and the user's
// name is HTML-escaped.
TEST_F(ReplyPageTest, RestrictionsShowTheUserOrAskWhoItIs) {
  // Without a user the page about the user becomes the challenge.
  EXPECT_EQ(Page(kPageRestricted + 1, "month limit"),
            LoadStr(406) + LoadStr(415) + "<m>log in</m>");
  AddUser("ivan", "").Name = "Ivan <I>";
  conn_->ProxyLogin = "ivan";
  IdentifyUser(*conn_);
  ASSERT_NE(conn_->Session, nullptr);
  EXPECT_EQ(Page(kPageRestricted, "month limit"),
            "HTTP/1.0 200 OK\r\n" + LoadStr(415) + "<r>Ivan &lt;I&gt;: month limit</r>");
}

// Without message.html the body is the bare text; a template that asks for a user turns the page
// into the challenge; with both files gone the body is string 784.
TEST_F(ReplyPageTest, MissingTemplatesAndTextsStillGiveAPage) {
  std::filesystem::remove(home_ + "/wwwroot/message.html");
  EXPECT_EQ(Page(kPageNotFound), "HTTP/1.0 404 Not Found\r\n" + LoadStr(415) + "not found");
  Put("message.html", "%USER_LOGIN% %CONTENT%");  // asks for a user even for the challenge
  EXPECT_EQ(Page(kPageNotFound), LoadStr(406) + LoadStr(415) + "log in");
  std::filesystem::remove(home_ + "/wwwroot/messages.txt");
  std::filesystem::remove(home_ + "/wwwroot/message.html");
  EXPECT_EQ(Page(kPageTimeout), "HTTP/1.0 408 Timeout\r\n" + LoadStr(415) + LoadStr(784));
}

}  // namespace
}  // namespace qv
