// Public links as their owner makes them over real HTTP: the link tree of a folder, the stored
// hash, the activity, updates and deletes of whole trees, and the refusals that change nothing.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "platform/crypto/bcrypt.h"
#include "support/api_env.h"
#include "support/api_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

// Drives the public-link routes over HTTP as a signed-in owner, then checks what they did by
// reading the external_share, file_cache and activity tables directly rather than trusting the
// answers alone.
class LinksApiTest : public orvalis::testing::LinkSuite {
 protected:
  // The environment is started once for the whole suite, so each test makes its own items and
  // looks up rows by its own tokens and IDs.
  static void SetUpTestSuite() { StartEnv(); }

  // Runs before each test; it fills owner_ and ownerAuth_, which share, update and remove use. The
  // second argument shows up in the share answer's name as owner_.Name + " Linker".
  void SetUp() override { SignInOwner("Lena", "Linker"); }

  // Sends camel-case keys with message "m" and downloads allowed, which is why every fresh row in
  // tree() ends in "|m". The source field is sent only so a test can show that the server ignores
  // it.
  HttpResponse share(const File& item, bool protect, const std::string& password,
                     const HeaderList& auth, const std::string& source = "") {
    return client_.Post("/api/link/share",
                        boost::json::serialize(boost::json::object{
                            {"item", item.ID}, {"passwordProtected", protect},
                            {"password", password}, {"source", source}, {"message", "m"},
                            {"allowDownload", true}}),
                        auth);
  }

  // This route takes capitalised keys, unlike share, and only the protection flag, password and
  // message are sent.
  HttpResponse update(const std::string& token, bool protect, const std::string& password,
                      const std::string& message, const HeaderList& auth) {
    return client_.Post("/api/link/update",
                        boost::json::serialize(boost::json::object{
                            {"Token", token}, {"PasswordProtected", protect},
                            {"Password", password}, {"Message", message}}),
                        auth);
  }

  HttpResponse remove(const std::string& token, const HeaderList& auth) {
    // The body is built by concatenation, so the token must not hold a quote or a backslash.
    return client_.Post("/api/link/delete", R"({"Token":")" + token + R"("})", auth);
  }

  // Every link of the tree as "file|parent|protected|message".
  static std::set<std::string> tree(const std::string& source) {
    // A set, so the checks ignore the order of rows. The top link has an empty parent, which gives
    // "id||0|m".
    std::set<std::string> out;
    for (const auto& r : env->Rows("SELECT file_id, parent, password_protected, message FROM "
                                   "external_share WHERE source = ?",
                                   {source})) {
      out.insert(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3]);
    }
    return out;
  }

  static std::string hashOf(const std::string& token) {
    // An empty string when no row has the token, so a missing link never matches a hash from
    // CheckPassword.
    auto rows = env->Rows("SELECT password FROM external_share WHERE share_token = ?", {token});
    return rows.empty() ? "" : rows[0][0];
  }

  static bool marked(const File& f) {
    // at() throws if the file has no cache row, which fails the test instead of reading past the
    // end.
    return env->Rows("SELECT shared FROM file_cache WHERE id = ?", {f.ID}).at(0).at(0) == "1";
  }

  // One client per test, pointed at the suite's server port.
  HttpClient client_{env->Port()};
};

std::string tokenOf(const HttpResponse& res) {
  // Reads the token from the "id" field of a share answer; a body without that field throws.
  return std::string(boost::json::parse(res.body).at("id").as_string());
}

TEST_F(LinksApiTest, AFolderGetsALinkTreeUnderItsOwnToken) {
  const File folder = env->AddItem(owner_, env->root, "Tree", true);
  const File sub = env->AddItem(owner_, folder, "Sub", true);
  const File leaf = env->AddItem(owner_, sub, "leaf.txt", false, "x");

  auto res = share(folder, false, "", ownerAuth_, "client-source-ignored");
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = boost::json::parse(res.body).as_object();
  const std::string top = tokenOf(res);
  EXPECT_EQ(top.size(), 40u);
  EXPECT_EQ(answer.at("name").as_string(), owner_.Name + " Linker");
  EXPECT_FALSE(answer.at("passwordProtected").as_bool());

  // The whole subtree is linked, including the leaf two levels down, and each row names its direct
  // parent.
  EXPECT_EQ(tree(top), (std::set<std::string>{folder.ID + "||0|m", sub.ID + "|" + folder.ID + "|0|m",
                                              leaf.ID + "|" + sub.ID + "|0|m"}));
  EXPECT_TRUE(tree("client-source-ignored").empty());
  // The tree's source is the top link's own token, not the one the client sent.
  EXPECT_EQ(env->Rows("SELECT source FROM external_share WHERE share_token = ?", {top}).at(0).at(0),
            top);
  // Even an unprotected link stores a hash, here of the empty password.
  EXPECT_TRUE(platform::crypto::CheckPassword(hashOf(top), ""));
  EXPECT_TRUE(marked(folder));
  // Exactly one activity row, on the folder, with size "0" for a directory.
  auto activity = env->Rows("SELECT user_id, parameters FROM activity WHERE item_id = ? AND type = ?",
                            {folder.ID, "link_share"});
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0][0], owner_.ID);
  EXPECT_EQ(activity[0][1], R"({"name":"Tree","size":"0","type":"inode/directory"})");
}

TEST_F(LinksApiTest, AProtectedLinkNeedsAPassword) {
  const File file = env->AddItem(owner_, env->root, "guarded.txt", false, "x");
  auto refused = share(file, true, "", ownerAuth_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Failed to set password\n");
  // A refused share leaves no row at all for the file.
  EXPECT_TRUE(env->Rows("SELECT id FROM external_share WHERE file_id = ?", {file.ID}).empty());

  // Turning protection on without a password changes nothing; an update of a protected link
  // may leave the password empty to keep the stored hash.
  const std::string open = tokenOf(share(file, false, "", ownerAuth_));
  auto on = update(open, true, "", "changed", ownerAuth_);
  EXPECT_EQ(on.status, 400);
  EXPECT_EQ(on.body, "Failed to set password\n");
  // The link stays unprotected and keeps its message "m", so the failed update wrote none of its
  // fields.
  EXPECT_EQ(tree(open), (std::set<std::string>{file.ID + "||0|m"}));

  const std::string locked = tokenOf(share(file, true, "pw", ownerAuth_));
  const std::string hash = hashOf(locked);
  auto kept = update(locked, true, "", "kept", ownerAuth_);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "\"Link updated\"\n");
  EXPECT_EQ(hashOf(locked), hash);
  EXPECT_EQ(tree(locked), (std::set<std::string>{file.ID + "||1|kept"}));
}

TEST_F(LinksApiTest, AnUpdateOrDeleteByChildTokenActsOnTheWholeTree) {
  const File folder = env->AddItem(owner_, env->root, "Shared tree", true);
  const File a = env->AddItem(owner_, folder, "a.txt", false, "a");
  const File b = env->AddItem(owner_, folder, "b.txt", false, "b");
  // b also has a share row for another user, so clearing the link must not unmark it.
  env->ShareRow(b, env->AddUser("Kim"), folder.ID);  // b keeps a user share
  const std::string top = tokenOf(share(folder, false, "", ownerAuth_));
  const std::string child =
      env->Rows("SELECT share_token FROM external_share WHERE file_id = ?", {a.ID}).at(0).at(0);
  // Set by hand so the delete's clearing of the shared flag can be seen on a and b.
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET shared = 1 WHERE id IN (?, ?)",
                                   {a.ID, b.ID}));

  // Given the child's token, the update reaches every row of the tree, and the top row's hash now
  // matches "new".
  ASSERT_EQ(update(child, true, "new", "all", ownerAuth_).status, 200);
  EXPECT_EQ(tree(top), (std::set<std::string>{folder.ID + "||1|all", a.ID + "|" + folder.ID + "|1|all",
                                              b.ID + "|" + folder.ID + "|1|all"}));
  EXPECT_TRUE(platform::crypto::CheckPassword(hashOf(top), "new"));

  auto removed = remove(child, ownerAuth_);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(tree(top).empty());
  EXPECT_FALSE(marked(folder));
  EXPECT_FALSE(marked(a));
  EXPECT_TRUE(marked(b));
}

TEST_F(LinksApiTest, OnlyTheOwnerMayUpdateOrDeleteALink) {
  const File file = env->AddItem(owner_, env->root, "mine.txt", false, "x");
  const std::string token = tokenOf(share(file, false, "", ownerAuth_));
  const User other = env->AddUser("Otto");
  const HeaderList otherAuth = env->SignIn(other);
  // The real token is tried with another user's auth and an unknown token with the owner's. Both
  // get the same 403, so an unknown token reads like someone else's link.
  for (const std::string& t : {token, std::string("0123456789abcdef0123456789abcdef01234567")}) {
    auto up = update(t, false, "", "hijacked", t == token ? otherAuth : ownerAuth_);
    EXPECT_EQ(up.status, 403);
    EXPECT_EQ(up.body, "You have no permission to update this link\n");
    auto del = remove(t, t == token ? otherAuth : ownerAuth_);
    EXPECT_EQ(del.status, 403);
    EXPECT_EQ(del.body, "You have no permission to delete this link\n");
  }
  // After all four refusals the tree still has its first message and no protection.
  EXPECT_EQ(tree(token), (std::set<std::string>{file.ID + "||0|m"}));
}

TEST_F(LinksApiTest, RefusalsOfTheRoutes) {
  const File file = env->AddItem(owner_, env->root, "theirs.txt", false, "x");
  const User stranger = env->AddUser("Stan");
  // Without any share row the file is not found. With a share row alone the user may see the file
  // but still may not link it.
  auto notShared = share(file, false, "", env->SignIn(stranger));
  EXPECT_EQ(notShared.status, 404);
  EXPECT_EQ(notShared.body, "File not found\n");
  env->ShareRow(file, stranger, env->root.ID);
  auto noReshare = share(file, false, "", env->SignIn(stranger));
  EXPECT_EQ(noReshare.status, 403);
  EXPECT_EQ(noReshare.body, "You can't share this file\n");
  // A null body, an empty body and broken JSON each get the same 400.
  for (const char* body : {"null", "", "{"}) {
    auto bad = client_.Post("/api/link/share", body, ownerAuth_);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "Bad request\n");
  }
  // Without auth headers the route answers 401 before it reads the body.
  EXPECT_EQ(client_.Post("/api/link/share", "{}").status, 401);
}

}  // namespace
