// Uploads by anonymous visitors through a folder link over real HTTP, on a local and an S3 node:
// the file lands byte-identical, belongs to the folder's owner, is shared with the folder's
// users and joins the link tree; and every refusal that keeps a visitor from writing anywhere
// but into a pending upload of the linked folder.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "platform/crypto/bcrypt.h"
#include "shared/filestore/file_backend.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/raw_conn.h"
#include "support/upload_form.h"

namespace {

using namespace orvalis;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;

constexpr std::size_t kMiB = 1024 * 1024;
// The boundary has to match the one named in the Content-Type header that post sends.
const std::string kBoundary = "----ov-public-upload-Zx81";

using Fields = orvalis::testing::FormFields;

// With no file, the body carries only the text fields.
std::string encodeForm(const Fields& fields, const std::optional<std::string>& file) {
  return orvalis::testing::MultipartBody(kBoundary, fields, file);
}

// Shares the suite setup of the link tests: one environment with an S3 node, the owner signed in
// before each test, and separate signed-in and visitor clients.
class PublicUploadApiTest : public orvalis::testing::LinkSuite {
 protected:
  static void SetUpTestSuite() { StartEnv({.s3Node = true, .workDir = ""}); }

  void SetUp() override { SignInOwner("Ulla", "Owner"); }

  // A protected link always gets the password "pw". Tests choose per link whether uploads are
  // allowed.
  std::string link(const File& item, bool upload, bool protect = false) {
    const std::string body = boost::json::serialize(boost::json::object{
        {"Item", item.ID}, {"PasswordProtected", protect}, {"Password", protect ? "pw" : ""},
        {"Message", "drop here"}, {"AllowDownload", true}, {"AllowUpload", upload}});
    auto res = signedIn_.Post("/api/link/share", body, ownerAuth_);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(boost::json::parse(res.body).at("id").as_string())
                             : "";
  }

  // The query carries the action. The empty query sends a part.
  HttpResponse post(const std::string& token, const std::string& query, const Fields& fields,
                    const std::optional<std::string>& file = std::nullopt) {
    return visitor_.Post("/api/public/upload/" + token + query, encodeForm(fields, file),
                         {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  }

  // The start answer is a bare JSON string holding the upload id. On failure the test is marked
  // failed and "" is returned.
  std::string start(const std::string& token, const std::string& name,
                    const std::string& type = "application/octet-stream") {
    auto res = post(token, "?action=start", {{"name", name}, {"type", type}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(boost::json::parse(res.body).as_string()) : "";
  }

  HttpResponse part(const std::string& token, const std::string& id, const std::string& name,
                    const std::string& bytes) {
    // A part names its upload by id and its own name in the "part" field; the bytes travel as the
    // file field.
    return post(token, "", {{"id", id}, {"part", name}}, bytes);
  }

  HttpResponse finish(const std::string& token, const std::string& id, std::int64_t fullSize) {
    // full_size is sent as a decimal string and compared with the bytes received.
    return post(token, "?action=finish", {{"id", id}, {"full_size", std::to_string(fullSize)}});
  }

  // at throws when the item's storage name has no backend.
  FileBackend& node(const File& f) { return *env->app.FileStorageObjects.at(f.Storage); }

  // Marker strings in angle brackets make a missing or unreadable object show up as a plain
  // mismatch in the assertion.
  std::string objectBytes(const File& folder, const std::string& key) {
    auto in = node(folder).ReadFile(key);
    if (!in) return "<missing>";
    auto bytes = ReadWholeStream(**in);
    return bytes ? *bytes : "<unreadable>";
  }

  HttpClient signedIn_{env->Port()};
  HttpClient visitor_{env->Port()};
};

TEST_F(PublicUploadApiTest, ThreePartsLandAsTheOwnersFileSharedLikeTheFolderAndLinkedInTheTree) {
  // Runs on the local root and the S3 root, with the node named in any failure.
  for (const File* root : {&env->root, &*env->s3Root}) {
    SCOPED_TRACE(root->Storage);
    const File folder = env->AddItem(owner_, *root, "Inbox", true);
    const User a = env->AddUser("Anna"), b = env->AddUser("Bert");
    // The folder is shared with two users, so the uploaded file should inherit both shares.
    env->ShareRow(folder, a, root->ID);
    env->ShareRow(folder, b, root->ID);
    const std::string token = link(folder, true);

    const std::string id = start(token, "report.bin");
    ASSERT_EQ(id.size(), 32u);
    // The S3 node joins parts of at least 5 MiB but the last.
    const std::size_t big = root == &env->root ? 4 : 5 * kMiB;
    const std::vector<std::string> parts = {orvalis::testing::PatternedBytes(big, 1), orvalis::testing::PatternedBytes(big, 2), orvalis::testing::PatternedBytes(4, 3)};
    std::string whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // PartName(i) gives each part a name in sending order.
      auto res = part(token, id, orvalis::testing::PartName(static_cast<int>(i)), parts[i]);
      EXPECT_EQ(res.status, 200) << res.body;
      // An accepted part answers 200 with an empty body.
      EXPECT_EQ(res.body, "");
      whole += parts[i];
    }
    // full_size must equal the sum of the parts.
    auto done = finish(token, id, static_cast<std::int64_t>(whole.size()));
    ASSERT_EQ(done.status, 200) << done.body;
    auto shown = boost::json::parse(done.body).as_object();
    const std::string fileToken(shown.at("ID").as_string());
    EXPECT_EQ(fileToken.size(), 40u);
    EXPECT_EQ(shown.at("Name").as_string(), "report.bin");
    EXPECT_EQ(shown.at("Size").as_int64(), static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(shown.at("Message").as_string(), "drop here");
    EXPECT_TRUE(shown.at("Children").is_null());

    // The object, stored under the upload id, equals the parts joined in order.
    EXPECT_EQ(objectBytes(folder, id), whole);
    auto record = env->Rows("SELECT owner, parent, size FROM file_cache WHERE id = ?", {id});
    ASSERT_EQ(record.size(), 1u);
    // The record belongs to the folder's owner, not to the anonymous visitor, and sits in the
    // folder at the full size.
    EXPECT_EQ(record[0], (std::vector<std::string>{owner_.ID, folder.ID,
                                                   std::to_string(whole.size())}));
    std::set<std::string> shares;
    for (const auto& r : env->Rows("SELECT share_with, initiator, expiration, allow_reshare, "
                                   "allow_edit, allow_edit_meta FROM file_share WHERE file_id = ?",
                                   {id})) {
      // The expiration and three flags are joined without separators, so "|000" after the
      // initiator means an empty expiration and all three flags 0.
      shares.insert(r[0] + "|" + r[1] + "|" + r[2] + r[3] + r[4] + r[5]);
    }
    EXPECT_EQ(shares, (std::set<std::string>{a.ID + "|" + owner_.Username + "|000",
                                             b.ID + "|" + owner_.Username + "|000"}));
    // The folder's view now lists the new file's token.
    auto listed = visitor_.Get("/api/public/get/" + token);
    EXPECT_NE(listed.body.find(fileToken), std::string::npos) << listed.body;
    // The new token opens on its own.
    EXPECT_EQ(visitor_.Get("/api/public/get/" + fileToken).status, 200);
  }
}

TEST_F(PublicUploadApiTest, TheNewLinkKeepsTheTreesPasswordSoTheTreesPassOpensIt) {
  const File folder = env->AddItem(owner_, env->root, "Locked inbox", true);
  const std::string token = link(folder, true, true);
  auto given = visitor_.Post("/api/auth/password", R"({"ID":")" + token + R"(","Password":"pw"})");
  // Cutting Set-Cookie at its first ';' leaves "password=<key>" to send back as the cookie.
  const std::string cookie = given.Header("Set-Cookie");
  const HeaderList pass = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                           {"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
  auto started = visitor_.Post("/api/public/upload/" + token + "?action=start",
                               encodeForm({{"name", "n.txt"}, {"type", "text/plain"}}, {}), pass);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id(boost::json::parse(started.body).as_string());
  ASSERT_EQ(visitor_.Post("/api/public/upload/" + token,
                          encodeForm({{"id", id}, {"part", "-part-00"}}, "abc"), pass)
                .status,
            200);
  auto done = visitor_.Post("/api/public/upload/" + token + "?action=finish",
                            encodeForm({{"id", id}, {"full_size", "3"}}, {}), pass);
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string fileToken(boost::json::parse(done.body).at("ID").as_string());
  // Only the cookie header is sent; the pass from the folder opens the new link.
  EXPECT_EQ(visitor_.Get("/api/public/get/" + fileToken, {pass[0]}).status, 200);
  // The new link row is stored as password protected, matching the tree.
  EXPECT_EQ(env->Rows("SELECT password_protected FROM external_share WHERE share_token = ?",
                      {fileToken})
                .at(0)
                .at(0),
            "1");
}

TEST_F(PublicUploadApiTest, AVisitorCanWriteOnlyIntoAPendingUploadOfTheLinkedFolder) {
  const File folder = env->AddItem(owner_, env->root, "Drop", true);
  const File existing = env->AddItem(owner_, folder, "keep.txt", false, "precious");
  const File elsewhere = env->AddItem(owner_, env->root, "outside.txt", false, "other");
  const std::string token = link(folder, true);
  const struct {
    const char* name;
    std::string id;
  } cases[] = {{"a file that exists", existing.ID},
               {"a file outside the folder", elsewhere.ID},
               {"the folder itself", folder.ID},
               {"no record", "0123456789abcdef0123456789abcdef"}};
  for (const auto& c : cases) {
    auto p = part(token, c.id, "-part-00", "evil");
    EXPECT_EQ(p.status, 403) << c.name;
    EXPECT_EQ(p.body, "You have no permission to upload\n") << c.name;
    auto f = finish(token, c.id, 4);
    EXPECT_EQ(f.status, 403) << c.name;
  }
  // Both real files keep their bytes after the refused writes.
  EXPECT_EQ(objectBytes(folder, existing.ID), "precious");
  EXPECT_EQ(objectBytes(folder, elsewhere.ID), "other");

  // Once finished, an upload takes no more parts.
  const std::string id = start(token, "once.txt");
  ASSERT_EQ(part(token, id, "-part-00", "1234").status, 200);
  ASSERT_EQ(finish(token, id, 4).status, 200);
  // After finishing, both another part and a second finish are refused with 403, and the object
  // keeps its four bytes.
  EXPECT_EQ(part(token, id, "-part-01", "more").status, 403);
  EXPECT_EQ(finish(token, id, 4).status, 403);
  EXPECT_EQ(objectBytes(folder, id), "1234");
}

TEST_F(PublicUploadApiTest, RefusalsAnswerTheirErrors) {
  const File folder = env->AddItem(owner_, env->root, "Refusals", true);
  const File file = env->AddItem(owner_, env->root, "plain.txt", false, "x");
  const std::string token = link(folder, true);
  const std::string noUpload = link(folder, false);
  const std::string onFile = link(file, true);

  // A folder link without the upload right, and an upload link on a plain file, both refuse to
  // start with 400 and refuse parts with 403.
  for (const std::string& t : {noUpload, onFile}) {
    auto s = post(t, "?action=start", {{"name", "x.txt"}, {"type", "text/plain"}});
    EXPECT_EQ(s.status, 400);
    EXPECT_EQ(s.body, "Failed to start upload\n");
    auto p = part(t, "0123456789abcdef0123456789abcdef", "-part-00", "x");
    EXPECT_EQ(p.status, 403);
    EXPECT_EQ(p.body, "You have no permission to upload\n");
  }
  const struct {
    const char* name;
    Fields fields;
  } badStarts[] = {{"slash in the name", {{"name", "a/b"}, {"type", "text/plain"}}},
                   {"dot-dot", {{"name", ".."}, {"type", "text/plain"}}},
                   {"control character", {{"name", "a\x01"}, {"type", "text/plain"}}},
                   {"folder type", {{"name", "dir"}, {"type", "inode/directory"}}},
                   {"drive type", {{"name", "root"}, {"type", "cloud#drive"}}}};
  for (const auto& c : badStarts) {
    auto s = post(token, "?action=start", c.fields);
    EXPECT_EQ(s.status, 400) << c.name;
    EXPECT_EQ(s.body, "Bad request\n") << c.name;
  }
  // An upload id that contains path characters is refused as a bad request, before any permission
  // check.
  auto bad = part(token, "../x", "-part-00", "x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad request\n");
  // A JSON body instead of a form is answered 413 with "File too big".
  auto notForm = visitor_.Post("/api/public/upload/" + token + "?action=start", "{}");
  EXPECT_EQ(notForm.status, 413);
  EXPECT_EQ(notForm.body, "File too big\n");
}

TEST_F(PublicUploadApiTest, AWrongSizeRemovesTheObjectAndTheUploadCanBeSentAgain) {
  const File folder = env->AddItem(owner_, env->root, "Sizes", true);
  const std::string token = link(folder, true);
  const std::string id = start(token, "s.txt");
  ASSERT_EQ(part(token, id, "-part-00", "abcd").status, 200);
  auto wrong = finish(token, id, 5);
  // Four bytes sent with full_size 5 gives 409.
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body, "file size mismatch on upload\n");
  // The mismatched object is removed from the node, while the record stays with size 0.
  EXPECT_FALSE(node(folder).FileSize(id).has_value());
  EXPECT_EQ(env->Rows("SELECT size FROM file_cache WHERE id = ?", {id}).at(0).at(0), "0");
  // The same id then takes a part again and finishes with the right size.
  ASSERT_EQ(part(token, id, "-part-00", "abcde").status, 200);
  EXPECT_EQ(finish(token, id, 5).status, 200);
  EXPECT_EQ(objectBytes(folder, id), "abcde");
}

TEST_F(PublicUploadApiTest, TheFolderOwnersQuotaApplies) {
  // The folder's owner has a quota of "0 GB", so any byte goes over it.
  const User full = env->AddUser("Full", "Quota", "system_user", "0 GB");
  const File folder = env->AddItem(full, env->root, "Full inbox", true);
  const HeaderList auth = env->SignIn(full);
  // A share request with only the item and the upload right, made by that owner.
  const std::string body = boost::json::serialize(boost::json::object{
      {"Item", folder.ID}, {"AllowUpload", true}});
  const std::string token(boost::json::parse(signedIn_.Post("/api/link/share", body, auth).body)
                              .at("id")
                              .as_string());
  // Starting still succeeds; the quota is enforced on parts and on finish, both answered 507.
  const std::string id = start(token, "big.bin");
  auto p = part(token, id, "-part-00", "x");
  EXPECT_EQ(p.status, 507);
  EXPECT_EQ(p.body, "No space left\n");
  EXPECT_EQ(finish(token, id, 1).status, 507);
  // Refused from the head alone: the body of a part is never read past the owner's room.
  const std::string head = "POST /api/public/upload/" + token +
                           " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                           "boundary=" + kBoundary + "\r\nContent-Length: 1500000000\r\n\r\n";
  // Only a request head announcing 1500000000 bytes is sent, and the status is read straight away.
  EXPECT_EQ(orvalis::testing::StatusOfHead(env->Port(), head), 507);
}

}  // namespace
