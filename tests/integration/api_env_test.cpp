// The shared API test environment builds a whole server: a signed-in user reaches the drive, and
// the server's mail reaches the test sink when asked for.
#include <gtest/gtest.h>

#include "support/api_env.h"
#include "support/temp_dir.h"

namespace {

using orvalis::testing::ApiEnv;

TEST(ApiEnvTest, ASignedInUserSeesTheDriveAndItsOwnItem) {
  auto env = ApiEnv::Start();
  ASSERT_NE(env, nullptr);
  const orvalis::User ann = env->AddUser("Ann");
  const orvalis::File doc = env->AddItem(ann, env->root, "a.txt", false, "abc");
  EXPECT_EQ(doc.Path, env->nodeDir + "/" + ann.Username + "/files");
  orvalis::testing::HttpClient client(env->Port());
  const auto res = client.Get("/api/files/load-files/" + env->root.ID, env->SignIn(ann));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(doc.ID), std::string::npos) << res.body;
}

TEST(ApiEnvTest, MailOfTheServerReachesTheSink) {
  auto env = ApiEnv::Start({.mailSink = true});
  ASSERT_NE(env, nullptr);
  const orvalis::User ann = env->AddUser("Mail");
  const orvalis::testing::ScopedChdir work(env->dir.path() / "work");  // the mail templates
  env->app.SendPasswordResetEmail(ann, "0123456789abcdef0123456789abcdef0123");
  EXPECT_EQ(orvalis::testing::MailsTo(ann.Email).size(), 1u);
}

}  // namespace
