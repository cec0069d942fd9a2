// The shared API test environment builds a whole server: a signed-in user reaches the drive, and
// the server's mail reaches the test sink when asked for.
#include <gtest/gtest.h>

#include "app/notifications.h"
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
  SendPasswordResetEmail(env->app, ann, "0123456789abcdef0123456789abcdef0123");
  EXPECT_EQ(orvalis::testing::MailsTo(ann.Email).size(), 1u);
}

// Every signed-in route of the newer areas refuses a request without a session before it reads
// the body or touches a record.
TEST(ApiEnvTest, SignedInRoutesRefuseRequestsWithoutASession) {
  auto env = ApiEnv::Start();
  ASSERT_NE(env, nullptr);
  orvalis::testing::HttpClient client(env->Port());
  struct Route {
    bool post;
    const char* path;
  };
  const Route routes[] = {
      {true, "/api/files/move"},          {true, "/api/files/rename"},
      {true, "/api/files/trash"},         {true, "/api/files/restore"},
      {true, "/api/files/delete"},        {false, "/api/files/deleted"},
      {true, "/api/files/metadata/create"}, {false, "/api/files/metadata/get"},
      {true, "/api/files/metadata/entry/add"}, {true, "/api/search"},
      {true, "/api/link/share"},          {false, "/api/projects/my-projects"},
      {false, "/api/projects/all"},       {true, "/api/projects/folder/create"},
      {true, "/api/projects/p1/patch"},   {true, "/api/projects/p1/task/create"},
      {true, "/api/projects/p1/task/t1/file/add"}, {false, "/api/settings/email-server"},
      {true, "/api/settings/security-settings"}, {false, "/api/users/get-users"},
      {true, "/api/users/create-user"},   {true, "/api/users/update-name"},
      {true, "/api/users/mfa/generate"},  {false, "/api/users/me/preferences"},
  };
  for (const Route& r : routes) {
    const auto res = r.post ? client.Post(r.path, "{}") : client.Get(r.path);
    EXPECT_EQ(res.status, 401) << r.path;
    EXPECT_EQ(res.body, "Not authorized\n") << r.path;
  }
}

}  // namespace
