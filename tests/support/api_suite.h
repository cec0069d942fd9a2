// The fixtures of the API suites: one environment for the whole suite, a connection of its own
// for every test, and for the suites around public links an owner signed in afresh every test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/api_env.h"
#include "support/http_client.h"

namespace orvalis::testing {

// A suite that needs other options hides SetUpTestSuite and calls StartEnv with them; one that
// needs more set-up for every test calls ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp()) first.
class ApiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEnv(); }
  static void TearDownTestSuite() { env.reset(); }  // the server goes first, then the stores

  static void StartEnv(const ApiEnvOptions& options = {}) {
    env = ApiEnv::Start(options);
    ASSERT_NE(env, nullptr);
  }

  void SetUp() override {
    ASSERT_NE(env, nullptr);
    client_ = std::make_unique<HttpClient>(env->Port());
  }

  // A new account (see ApiEnv::AddUser) into `user`, signed in: its session's headers into `auth`.
  static void AddSignedIn(User& user, HeaderList& auth, const std::string& name,
                          const std::string& lastName = "Tester",
                          const std::string& role = "system_user") {
    user = env->AddUser(name, lastName, role);
    auth = env->SignIn(user);
  }

  static inline std::unique_ptr<ApiEnv> env;
  std::unique_ptr<HttpClient> client_;
};

// The suites around public links make their own connections (signed in, and as a visitor).
class LinkSuite : public ApiSuite {
 protected:
  // For the suite's SetUp: a new account that owns what the test links, signed in.
  void SignInOwner(const std::string& name, const std::string& lastName) {
    ASSERT_NE(env, nullptr);
    AddSignedIn(owner_, ownerAuth_, name, lastName);
  }

  User owner_;
  HeaderList ownerAuth_;
};

// Two servers on one database, one Redis and the same storage nodes, as two processes behind a
// balancer would be, for the whole suite. A suite that needs other options for the first hides
// SetUpTestSuite and calls StartServers with them.
class TwoServersSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServers(); }
  static void TearDownTestSuite() {
    two.reset();
    one.reset();
  }

  static void StartServers(const ApiEnvOptions& first = {}) {
    one = ApiEnv::Start(first);
    ASSERT_NE(one, nullptr);
    two = ApiEnv::Start({.sameServicesAs = one.get()});
    ASSERT_NE(two, nullptr);
  }

  static inline std::unique_ptr<ApiEnv> one, two;
};

}  // namespace orvalis::testing
