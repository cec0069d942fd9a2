// The fixture of the suites around public links: one environment for the whole suite, in which
// link passwords hash at the low test cost, and an owner signed in afresh for every test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/bcrypt.h"
#include "support/api_env.h"

namespace orvalis::testing {

class LinkSuite : public ::testing::Test {
 protected:
  // For the suite's SetUpTestSuite.
  static void StartEnv(const ApiEnvOptions& options = {}) {
    platform::crypto::SetBcryptCostForTests(4);
    env = ApiEnv::Start(options);
    ASSERT_NE(env, nullptr);
  }
  static void TearDownTestSuite() { env.reset(); }

  // For the suite's SetUp: a new account that owns what the test links, signed in.
  void SignInOwner(const std::string& name, const std::string& lastName) {
    ASSERT_NE(env, nullptr);
    owner_ = env->AddUser(name, lastName);
    ownerAuth_ = env->SignIn(owner_);
  }

  static inline std::unique_ptr<ApiEnv> env;
  User owner_;
  HeaderList ownerAuth_;
};

}  // namespace orvalis::testing
