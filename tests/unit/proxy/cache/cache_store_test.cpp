#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "proxy/access.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cache.h"
#include "proxy/clients.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

// A connection in state 1000 with its own program directory (the build's
// pages linked in), so objects and "CurIdCach" land there. The wall clock is
// held, so an Age served is not one second more when a test crosses a second.
class CacheStoreTest : public ConnectionTest {
 protected:
  static constexpr const char* kUrl = "http://site.test/big.iso";
  void SetUp() override {
    ConnectionTest::SetUp();
    SetTestClock(&clock_);
    char tmpl[] = "/tmp/qv-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(symlink(QV_TEST_PROGRAM_DIR "/wwwroot", (home_ + "/wwwroot").c_str()), 0);
    ASSERT_EQ(mkdir((home_ + "/cache").c_str(), 0755), 0);
    setenv("QUORVANE_HOME", home_.c_str(), 1);
    setenv("QUORVANE_INI_DIR", home_.c_str(), 1);
    conn_->SetUrl(kUrl);
    conn_->ProtoState = 1000;
    t_user& u = AddUser("ivan", "pw");
    u.AddRest.MaxDoc = 1;
    AttachSession(*conn_, &u);
    Guard lock(hMutexCache);
    CachList().Clear(false);
    CurIdCach().store(0x1F);
  }
  void TearDown() override {
    ConnectionTest::TearDown();
    SetTestClock(nullptr);
    unsetenv("QUORVANE_INI_DIR");
    system(("rm -rf '" + home_ + "'").c_str());
    Guard lock(hMutexCache);
    CachList().Clear(false);
  }
  // What the step lets through of `answer` (as ServerIn holds it).
  bool Step(std::string_view answer) {
    std::memcpy(conn_->ServerIn.data(), answer.data(), answer.size());
    conn_->ServerInCount = static_cast<int32_t>(answer.size());
    return CacheStoreStep(*conn_, conn_->ServerIn.data(), conn_->ServerInCount);
  }
  // The answer relayed as the loop would: through ForwardToClient, then the
  // end-of-answer step.
  void Relay(std::string_view answer, bool serverCloses = true) {
    while (!answer.empty()) {
      const size_t n = std::min(answer.size(), kIoBufferSize - static_cast<size_t>(conn_->ServerInCount));
      std::memcpy(conn_->ServerIn.data() + conn_->ServerInCount, answer.data(), n);
      conn_->ServerInCount += static_cast<int32_t>(n);
      answer.remove_prefix(n);
      conn_->ForwardToClient(conn_->ServerIn.data(), conn_->ServerInCount);
      relayed_ += conn_->ClientOut;
      conn_->ClientOut.clear();
    }
    if (serverCloses) conn_->ServerEof = 1;
    if (conn_->ServerEof) CacheCommit(*conn_);
  }
  // A fresh request on the same connection object.
  void NewRequest() {
    conn_->ProtoState = 1000;
    conn_->CacheState = 0;
    conn_->NoStore = conn_->NoCache = 0;
    conn_->ServerDone.store(0);
    conn_->ServerEof = 0;
    conn_->ServerOutCount = 0;
    conn_->ReqETag.clear();
    conn_->ReqNoneMatch = 0;
    conn_->ReqDate = -1;
    conn_->ReqMaxAge = -1;
    conn_->ClientOut.clear();
    relayed_.clear();
  }
  // Everything the client gets when the request is served from the cache.
  std::string Served() {
    std::string out = conn_->ClientOut;
    conn_->ClientOut.clear();
    while (conn_->SendFile >= 0) {
      SendFileChunk(*conn_);
      out += conn_->ClientOut;
      conn_->ClientOut.clear();
    }
    return out;
  }
  std::string FileText(int32_t id) {
    std::ifstream f(CachFileName(id), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(int32_t id) { return access(CachFileName(id).c_str(), F_OK) == 0; }
  int CachFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_ + "/cache")) n += e.is_regular_file();
    return n;
  }
  std::string home_;
  std::string relayed_;
  TestClock clock_{UtcNow()};
};

TEST_F(CacheStoreTest, TheHeadIsHeldUntilWholeThenTheSizeIsChecked) {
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

TEST_F(CacheStoreTest, AnswersThatPassOrCannotBeRead) {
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

TEST_F(CacheStoreTest, StoredWhileRelayedEnteredOnceCompleteThenServed) {
  const std::string body(20000, 'b');
  const std::string answer = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nAge: 3\r\n"
                             "Set-Cookie: s=1\r\nETag: \"e1\"\r\nCache-Control: max-age=600\r\n"
                             "Content-Length: 20000\r\n\r\n" + body;
  Configure([](SysSettings& s) { s.CachCookie = 1; });
  Relay(answer, false);
  EXPECT_EQ(relayed_, answer);  // the client gets the answer as it came
  EXPECT_EQ(conn_->ServerDone.load(), 1);  // complete at its length
  EXPECT_EQ(conn_->CacheFile, -1);
  // The object took the first id; the file holds the end of the block reserved with it.
  EXPECT_GT(ReadSysInt("CurIdCach", 0), 0x1F);
  EXPECT_EQ(CurIdCach().load(), ReadSysInt("CurIdCach", 0));
  const std::string head = "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nCache-Control: max-age=600\r\nContent-Length: 20000\r\n\r\n";
  EXPECT_EQ(FileText(0x1F), head + body);
  {
    Guard lock(hMutexCache);
    const uint8_t* rec = CachList().Find(kUrl);
    ASSERT_NE(rec, nullptr);
    const t_cach e = DecodeCachFixed(rec);
    EXPECT_EQ(e.FileId, 0x1F);
    EXPECT_EQ(e.HeaderLength, head.size());
    EXPECT_EQ(e.BodyLength, 20000);
    EXPECT_EQ(e.MaxAge, 600);
    EXPECT_EQ(e.Age, 3);
    EXPECT_EQ(e.Date, 784111777);
    EXPECT_EQ(RecETag(rec), "e1");
  }

  NewRequest();
  CacheLookup(*conn_);
  ASSERT_GE(conn_->SendFile, 0);
  const std::string served = Served();
  EXPECT_EQ(served, head.substr(0, head.size() - 2) + "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nAge: 3\r\n\r\n" + body);
  EXPECT_EQ(conn_->ServerDone.load(), 1);
}

// A page the gateway makes (an FTP listing) is seen whole, text by text,
// however full the client's queue is.
TEST_F(CacheStoreTest, AGeneratedPageIsStoredWholeTextByText) {
  conn_->ClientOut.assign(kIoBufferSize, 'q');  // no free room
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<pre>\r\n";
  const std::string rows = std::string(30000, 'r') + "\r\n";
  ASSERT_TRUE(CacheStoreText(*conn_, head));
  ASSERT_TRUE(CacheStoreText(*conn_, rows));
  ASSERT_TRUE(CacheStoreText(*conn_, "</pre>"));
  conn_->ServerEof = 1;
  CacheCommit(*conn_);
  EXPECT_EQ(FileText(0x1F), head + rows + "</pre>");
  {
    Guard lock(hMutexCache);
    ASSERT_NE(CachList().Find(kUrl), nullptr);
  }

  // A page whose head never ends is not kept, and still goes out.
  NewRequest();
  conn_->SetUrl("http://site.test/other/");
  EXPECT_TRUE(CacheStoreText(*conn_, "HTTP/1.0 200 OK\r\n<pre>"));
  EXPECT_EQ(conn_->CacheState, -1);
  EXPECT_EQ(conn_->CacheFile, -1);
}

TEST_F(CacheStoreTest, AnswersRelayedWholeAndNotStored) {
  const std::string body(3000, 'x');
  const auto ok = [&](const std::string& headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 3000\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string answer;
    bool credentials;
  } const cases[] = {
      {"private", ok("Cache-Control: private\r\n"), false},
      {"no-store", ok("Cache-Control: no-store\r\n"), false},
      {"Pragma no-cache", ok("Pragma: no-cache\r\n"), false},
      {"a cookie", ok("Set-Cookie: a=b\r\n"), false},
      {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3000\r\n\r\n" + body, false},
      {"request with credentials", ok(""), true},
      {"longer than the limit", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, false},
      {"no length, growing past the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(120000, 'g'), false},
      {"server closed early", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body, false},
  };
  for (const Case& c : cases) {
    NewRequest();
    conn_->ReqAuthorization = c.credentials;
    Relay(c.answer);
    EXPECT_EQ(relayed_, c.answer) << c.what;
    Guard lock(hMutexCache);
    EXPECT_EQ(CachList().Find(kUrl), nullptr) << c.what;
    EXPECT_EQ(CachFiles(), 0) << c.what;
  }
  NewRequest();
  conn_->ReqAuthorization = 1;
  Relay(ok("Cache-Control: public\r\n"));
  Guard lock(hMutexCache);
  EXPECT_NE(CachList().Find(kUrl), nullptr);  // public: stored despite the credentials
}

TEST_F(CacheStoreTest, ConditionsAnsweredFromTheCopyAndRevalidation) {
  const std::string answer = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nLast-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
                             "Content-Length: 5\r\n\r\nhello";
  Relay(answer);
  NewRequest();
  conn_->ReqETag = "v1";
  conn_->ReqNoneMatch = 1;
  CacheLookup(*conn_);
  EXPECT_EQ(conn_->ClientOut, LoadStr(403));
  EXPECT_EQ(conn_->SendFile, -1);
  EXPECT_EQ(conn_->ServerDone.load(), 1);

  NewRequest();
  conn_->ReqETag = "other";
  CacheLookup(*conn_);
  EXPECT_EQ(conn_->ClientOut, LoadStr(409));

  // max-age 0: the forwarded head is completed as a revalidation.
  NewRequest();
  conn_->ReqMaxAge = 0;
  CacheLookup(*conn_);
  EXPECT_EQ(conn_->ProtoState, 2);
  EXPECT_EQ(ServerOut(), "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\nIf-None-Match: \"v1\"\r\n"
                         "Connection: close\r\n\r\n");
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
  std::memcpy(conn_->ServerIn.data(), notModified.data(), notModified.size());
  conn_->ServerInCount = static_cast<int32_t>(notModified.size());
  RevalidateStep(*conn_);
  EXPECT_EQ(conn_->ProtoState, 3);
  EXPECT_EQ(conn_->ServerInCount, 0);
  const std::string served = Served();
  EXPECT_EQ(served.find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(served.find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nAge: 0\r\n\r\nhello"), std::string::npos);
  {
    Guard lock(hMutexCache);
    EXPECT_EQ(DecodeCachFixed(CachList().Find(kUrl)).Date, 784111777);
  }

  // A full answer to the revalidation is relayed and replaces the copy.
  NewRequest();
  conn_->ReqMaxAge = 0;
  CacheLookup(*conn_);
  ASSERT_EQ(conn_->ProtoState, 2);
  const std::string fresh = "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 3\r\n\r\nnew";
  std::memcpy(conn_->ServerIn.data(), fresh.data(), fresh.size());
  conn_->ServerInCount = static_cast<int32_t>(fresh.size());
  RevalidateStep(*conn_);
  EXPECT_EQ(conn_->ProtoState, 1000);
  EXPECT_EQ(conn_->ClientOut, fresh);
  conn_->ServerEof = 1;
  CacheCommit(*conn_);
  Guard lock(hMutexCache);
  const uint8_t* rec = CachList().Find(kUrl);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(RecETag(rec), "v2");
  EXPECT_EQ(CachList().Count(), 2u);  // the old record waits, invalidated, for the cleaning
}

TEST_F(CacheStoreTest, AShortOrMissingObjectFileSendsTheRequestOn) {
  Relay("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(truncate(CachFileName(0x1F).c_str(), 10), 0);
  NewRequest();
  CacheLookup(*conn_);
  EXPECT_EQ(conn_->SendFile, -1);
  EXPECT_TRUE(conn_->ClientOut.empty());
  unlink(CachFileName(0x1F).c_str());
  CacheLookup(*conn_);
  EXPECT_EQ(conn_->SendFile, -1);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
}

// A gateway killed with SIGKILL, after any number of ids (within a block,
// past the point where the next block is written, past whole blocks), and
// started again from its file: the ids it gives then were never given.
TEST_F(CacheStoreTest, NoIdIsGivenTwiceAcrossAKillAndARestart) {
  std::set<int32_t> given;
  for (const int taken : {1, 3000, 9000, 2}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      CurIdCach().store(ReadCurIdCach());  // as a start reads it
      for (int i = 0; i < taken; ++i) {
        const int32_t id = TakeCachId();
        if (write(fds[1], &id, sizeof id) != sizeof id) _exit(1);
      }
      kill(getpid(), SIGKILL);
    }
    close(fds[1]);
    int32_t id;
    int got = 0;
    while (read(fds[0], &id, sizeof id) == sizeof id) {
      EXPECT_TRUE(given.insert(id).second) << "id " << id << " given twice";
      ++got;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(got, taken);
  }
  CurIdCach().store(ReadSysInt("CurIdCach", 0));
  const int32_t next = TakeCachId();
  EXPECT_FALSE(given.contains(next));
  EXPECT_GT(next, *given.rbegin());
}

// "CurIdCach" keeps its range both ways: read whole and written back as the
// unsigned number it is. A value that is no object number is said on
// standard error, and numbering goes on past every object file, never
// over an object still stored.
TEST_F(CacheStoreTest, CurIdCachKeepsItsRangeAndAValueThatIsNoObjectNumberGoesOnPastEveryObjectFile) {
  { std::ofstream(home_ + "/cache/0000ABCD.ch") << "stored"; }
  constexpr int64_t kPastFiles = 0xABCE, kSpace = int64_t{1} << 32;
  struct Row {
    const char* value;
    int64_t first;  // the first id given
    bool said;
  };
  const Row rows[] = {
      {"2147483647", 2147483647, false},
      {"2147483648", 2147483648, false},
      {"4294967295", 4294967295, false},  // the last: the next block wraps to 0
      {"007", 7, false},
      {"", 0, false},
      {"4294967301", kPastFiles, true},  // past 32 bits
      {"-2147471361", kPastFiles, true},  // as the sign flip wrote it
      {"-5", kPastFiles, true},
      {"12abc", kPastFiles, true},
      {"abc", kPastFiles, true},
      {"99999999999999999999999999", kPastFiles, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ASSERT_TRUE(WriteSysStr("CurIdCach", row.value));
    ::testing::internal::CaptureStderr();
    CurIdCach().store(ReadCurIdCach());  // as a start reads it
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (row.said) {
      EXPECT_NE(said.find("\"CurIdCach\""), std::string::npos) << said;
      EXPECT_NE(said.find(row.value), std::string::npos) << said;
      EXPECT_NE(said.find(std::to_string(kPastFiles)), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    EXPECT_EQ(static_cast<uint32_t>(TakeCachId()), static_cast<uint32_t>(row.first));
    // Written back as the number it is, and read back so at the next start.
    const int64_t end = (row.first + 4096) % kSpace;
    EXPECT_EQ(ReadSysStr("CurIdCach", ""), std::to_string(end));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReadCurIdCach(), end);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace qv
