#include "proxy/http/answer_head.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/strings.h"
#include "proxy/access.h"
#include "proxy/clients.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

TEST(AnswerHead, ContentLength) {
  struct Case {
    std::string_view head;
    int64_t length;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\r\nServer: x\r\ncontent-length:\t77\r\nX: y\r\n\r\n", 77},
      {"HTTP/1.1 200 OK\nCONTENT-LENGTH: 5\n\n", 5},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: none\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\n\r\n", -1},
      {"Content-Length: 5\r\n\r\n", -1},  // the status line is no header
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerContentLength(c.head), c.length) << c.head;
}

class AnswerHeadTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_->SetUrl("http://site.test/big.iso");
    conn_->ProtoState = 1000;
    t_user& u = AddUser("ivan", "pw");
    u.AddRest.MaxDoc = 1;
    AttachSession(*conn_, &u);
  }
  // What the step lets through of `answer` (as ServerIn holds it).
  bool Step(std::string_view answer) {
    std::memcpy(conn_->ServerIn.data(), answer.data(), answer.size());
    conn_->ServerInCount = static_cast<int32_t>(answer.size());
    return AnswerHeadStep(*conn_, conn_->ServerIn.data(), conn_->ServerInCount);
  }
};

TEST_F(AnswerHeadTest, TheHeadIsHeldUntilWholeThenTheSizeIsChecked) {
  const std::string_view part = "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n";
  EXPECT_FALSE(Step(part));
  EXPECT_EQ(conn_->CacheState, 0);
  EXPECT_EQ(conn_->ServerInCount, static_cast<int32_t>(part.size()));  // kept for when the rest comes
  EXPECT_FALSE(Step("HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\nbody"));
  EXPECT_EQ(conn_->CacheState, -2);
  EXPECT_EQ(conn_->ServerInCount, 0);  // none of the answer goes out
  EXPECT_EQ(conn_->ServerDone.load(), 1);
  EXPECT_NE(conn_->ClientOut.find(GetMessageText(kDeniedDocSize)), std::string::npos);
  EXPECT_FALSE(Step("more body"));
  EXPECT_EQ(conn_->ServerInCount, 0);
}

TEST_F(AnswerHeadTest, AnswersThatPassOrCannotBeRead) {
  struct Case {
    const char* what;
    std::string answer;
    bool serverDone;
    int state;
  } const cases[] = {
      {"within the size", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\nbody", false, 1},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nbody", false, 1},
      {"not HTTP", "SSH-2.0\r\n\r\n", false, -1},
      {"a head that never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 20, 'x'), false, -1},
      {"the server closed before the head ended", "HTTP/1.1 200 OK\r\n", true, -1},
      {"the server closed after a head over the size", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n", true,
       1},
  };
  for (const Case& c : cases) {
    conn_->CacheState = 0;
    conn_->ServerDone.store(c.serverDone);
    ASSERT_LE(c.answer.size(), kIoBufferSize);
    EXPECT_TRUE(Step(c.answer)) << c.what;
    EXPECT_EQ(conn_->CacheState, c.state) << c.what;
    EXPECT_EQ(conn_->ServerInCount, static_cast<int32_t>(c.answer.size())) << c.what;
  }
}

}  // namespace
}  // namespace qv
