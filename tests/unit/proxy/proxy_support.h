// A live HTTP connection object, accepted from a loopback client, for the
// tests of the request steps: the build's program folder (wwwroot and its
// messages), settings and users of the test's own. The shared tables are
// emptied afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/live.h"
#include "core/records.h"
#include "core/settings.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "proxy/clients.h"
#include "proxy/connection.h"

namespace qv::testing {

inline uint32_t Loopback() { return net::InetAddr("127.0.0.1"); }

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUORVANE_HOME", QV_TEST_PROGRAM_DIR, 1);
    net::Opened l = net::ListenAnyPort(Loopback(), 4);
    ASSERT_TRUE(l);
    listener_ = std::move(l.socket);
    net::Connected cl = net::Connect(Loopback(), net::LocalEndpoint(listener_)->port, {});
    ASSERT_TRUE(cl);
    client_ = std::move(cl.socket);
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GroupsList.push_back(std::make_unique<tagGroupUsers>(MakeDefaultGroup()));
    conn_ = std::make_unique<TProxyThread>(type_, listener_.fd());
    ASSERT_TRUE(conn_->ClientSocket.valid());
  }
  void TearDown() override {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      if (conn_) ForgetConnection(*conn_);
      conn_.reset();
      Live().ClientsList.clear();
      Records().UsersList.clear();
      Records().RetireAllGroups();
    }
    SetSettings(nullptr);
    unsetenv("QUORVANE_HOME");
  }

  // The live settings with the test's changes.
  static void Configure(const std::function<void(SysSettings&)>& change) {
    auto s = std::make_shared<SysSettings>(*Settings());
    change(*s);
    SetSettings(s);
  }

  // A user of the default group, allowed at every hour.
  t_user& AddUser(const std::string& login, const std::string& password) {
    RecursiveGuard lock(Records().hMutexUsers);
    auto u = std::make_unique<t_user>();
    u->Login = login;
    u->Password = password;
    u->Group = Records().FindGroup(0);
    for (auto& day : u->Schedule) day.fill(1);
    Records().UsersList.push_back(std::move(u));
    return *Records().UsersList.back();
  }

  // Bytes as if the client had sent them.
  void Feed(std::string_view bytes) {
    ASSERT_LE(conn_->ClientInCount + bytes.size(), conn_->ClientIn.size());
    std::memcpy(conn_->ClientIn.data() + conn_->ClientInCount, bytes.data(), bytes.size());
    conn_->ClientInCount += static_cast<int32_t>(bytes.size());
  }
  std::string ClientIn() const { return std::string(conn_->ClientIn.data(), conn_->ClientInCount); }
  std::string ServerOut() const { return std::string(conn_->ServerOut.data(), conn_->ServerOutCount); }
  t_user* SessionUser() const { return conn_->Session ? conn_->Session->User : nullptr; }

  uint8_t type_ = kConnHttp;
  net::Socket listener_;
  net::Socket client_;
  std::unique_ptr<TProxyThread> conn_;
};

}  // namespace qv::testing
