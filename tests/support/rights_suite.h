// The fixture of the suites about rights that derive from other rights (re-shares, links made by
// recipients, rows inherited from a folder, task files): one environment per suite whose
// built-in roles grant creating, uploading and deleting, the document templates in the working
// directory, and the requests those suites send, all over real HTTP.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/crypto/bcrypt.h"
#include "support/api_env.h"
#include "support/temp_dir.h"
#include "support/upload_form.h"

namespace orvalis::testing {

class RightsSuite : public ::testing::Test {
  // Public, so that the cases of a test's table (lambdas given the fixture) may send requests.
 public:
  static void SetUpTestSuite() {
    platform::crypto::SetBcryptCostForTests(4);  // link passwords too
    env = ApiEnv::Start();
    ASSERT_NE(env, nullptr);
    doRolePermissionsMigration(env->app);  // system_user may create, upload and delete
    inWorkDir = std::make_unique<ScopedChdir>(env->dir.path() / "work");
  }
  static void TearDownTestSuite() {
    env.reset();
    inWorkDir.reset();
  }
  void SetUp() override {
    ASSERT_NE(env, nullptr);
    client_ = std::make_unique<HttpClient>(env->Port());
  }

  // A new account and its session.
  struct Person {
    User user;
    HeaderList auth;
    const std::string& id() const { return user.ID; }
  };
  Person person(const std::string& name, const std::string& role = "system_user") {
    Person p{env->AddUser(name, "Tester", role), {}};
    p.auth = env->SignIn(p.user);
    return p;
  }

  HttpResponse files(const std::string& route, const std::string& body, const Person& as) {
    return client_->Post("/api/files/" + route, body, as.auth);
  }

  HttpResponse share(const Person& as, const std::string& fileID,
                     const std::vector<std::string>& users, const std::string& expiration = "",
                     bool reshare = false, bool edit = false, bool editMeta = false) {
    boost::json::array ids;
    for (const auto& u : users) ids.emplace_back(u);
    return files("share",
                 boost::json::serialize(boost::json::object{{"Users", ids},
                                                            {"FileID", fileID},
                                                            {"Expiration", expiration},
                                                            {"AllowReshare", reshare},
                                                            {"AllowEdit", edit},
                                                            {"AllowEditMeta", editMeta}}),
                 as);
  }
  HttpResponse unshare(const Person& as, const std::string& fileID, const std::string& userID) {
    return files("unshare",
                 boost::json::serialize(boost::json::object{{"File", fileID}, {"ID", userID}}),
                 as);
  }
  HttpResponse updateShare(const Person& as, const std::string& fileID, const std::string& userID,
                           const std::string& expiration, bool reshare, bool edit) {
    return files("share/update",
                 boost::json::serialize(boost::json::object{{"ID", userID},
                                                            {"FileID", fileID},
                                                            {"Expiration", expiration},
                                                            {"AllowReShare", reshare},
                                                            {"AllowEdit", edit},
                                                            {"AllowEditMeta", false}}),
                 as);
  }

  // A public link of the item; the answer as it stands.
  HttpResponse link(const Person& as, const std::string& itemID, const std::string& expiration = "",
                    bool upload = false) {
    return client_->Post("/api/link/share",
                         boost::json::serialize(boost::json::object{
                             {"Item", itemID}, {"PasswordProtected", false}, {"Password", ""},
                             {"Expiration", expiration}, {"Message", "m"},
                             {"AllowDownload", true}, {"AllowUpload", upload}}),
                         as.auth);
  }
  // The token of a link made over the API, failing the test when it was refused.
  std::string linkToken(const Person& as, const std::string& itemID,
                        const std::string& expiration = "", bool upload = false) {
    const HttpResponse res = link(as, itemID, expiration, upload);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return "";
    return std::string(boost::json::parse(res.body).at("id").as_string());
  }
  // The token of the item's link in the tree of `top`, "" when the tree has none.
  static std::string childToken(const std::string& top, const std::string& itemID) {
    auto rows = env->Rows("SELECT share_token FROM external_share WHERE source = ? AND file_id = ?",
                          {top, itemID});
    return rows.empty() ? "" : rows[0][0];
  }
  // What an anonymous visitor gets, on a connection of its own.
  HttpResponse visit(const std::string& path) { return HttpClient(env->Port()).Get(path); }
  int publicDownload(const std::string& token) {
    return visit("/api/public/download/" + token).status;
  }
  // The names a visitor sees below a folder link; none when the link does not open.
  std::vector<std::string> publicChildren(const std::string& token) {
    std::vector<std::string> names;
    const HttpResponse res = visit("/api/public/get/" + token);
    if (res.status != 200) return names;
    const boost::json::value shown = boost::json::parse(res.body);
    if (!shown.at("Children").is_array()) return names;
    for (const auto& c : shown.at("Children").as_array()) {
      names.emplace_back(c.at("Name").as_string());
    }
    return names;
  }

  int download(const Person& as, const std::string& id) {
    return client_->Get("/api/files/download/" + id, as.auth).status;
  }
  HttpResponse createFolder(const Person& as, const std::string& name, const std::string& parent) {
    return files("create-folder",
                 boost::json::serialize(boost::json::object{{"Name", name}, {"Id", parent}}), as);
  }
  HttpResponse createDocument(const Person& as, const std::string& name,
                              const std::string& parent) {
    return files("create-document",
                 boost::json::serialize(boost::json::object{{"DocName", name},
                                                            {"Extension", "txt"},
                                                            {"Type", "text/plain"},
                                                            {"ID", parent}}),
                 as);
  }
  static std::string idOf(const HttpResponse& res) {
    if (res.status != 200) return "";
    return std::string(boost::json::parse(res.body).at("id").as_string());
  }
  HttpResponse rename(const Person& as, const std::string& id, const std::string& name) {
    return files("rename",
                 boost::json::serialize(boost::json::object{{"Id", id}, {"Name", name}}), as);
  }
  HttpResponse move(const Person& as, const std::vector<std::string>& ids,
                    const std::string& target) {
    boost::json::array a(ids.begin(), ids.end());
    return files("move", boost::json::serialize(boost::json::object{{"ID", a}, {"Path", target}}),
                 as);
  }
  HttpResponse idsCall(const std::string& route, const Person& as,
                       const std::vector<std::string>& ids) {
    boost::json::array a(ids.begin(), ids.end());
    return files(route, boost::json::serialize(boost::json::object{{"ID", a}}), as);
  }

  // The signed-in chunked upload of one part into the folder; the finish answer.
  HttpResponse uploadStart(const Person& as, const std::string& folderID,
                           const std::string& name) {
    return uploadForm(as, "?action=start",
                      {{"path", folderID}, {"name", name}, {"type", "text/plain"}}, "");
  }
  HttpResponse upload(const Person& as, const std::string& folderID, const std::string& name,
                      const std::string& bytes) {
    const HttpResponse started = uploadStart(as, folderID, name);
    if (started.status != 200) return started;
    const std::string id(boost::json::parse(started.body).as_string());
    const HttpResponse part = uploadPart(as, folderID, id, bytes);
    if (part.status != 200) return part;
    return uploadFinish(as, folderID, id, bytes.size());
  }
  // The first (and only) part of the started upload `id`, and the request that finishes it.
  HttpResponse uploadPart(const Person& as, const std::string& folderID, const std::string& id,
                          const std::string& bytes) {
    return uploadForm(as, "",
                      {{"path", folderID},
                       {"id", id},
                       {"part", PartName(0)},
                       {"full_size", std::to_string(bytes.size())}},
                      bytes);
  }
  HttpResponse uploadFinish(const Person& as, const std::string& folderID, const std::string& id,
                            std::size_t size) {
    return uploadForm(as, "?action=finish",
                      {{"path", folderID}, {"id", id}, {"full_size", std::to_string(size)}},
                      "ignored");
  }

  // The user share rows of an item: recipient -> "expiration|reshare edit meta" ("|100" ...).
  static std::map<std::string, std::string> userRows(const std::string& fileID) {
    std::map<std::string, std::string> out;
    for (const auto& r : env->Rows("SELECT share_with, expiration, allow_reshare, allow_edit, "
                                   "allow_edit_meta FROM file_share WHERE file_id = ? AND "
                                   "share_type = 1",
                                   {fileID})) {
      out[r[0]] = r[1] + "|" + r[2] + r[3] + r[4];
    }
    return out;
  }
  static bool trashed(const std::string& id) {
    auto rows = env->Rows("SELECT trash FROM file_cache WHERE id = ?", {id});
    return !rows.empty() && rows[0][0] == "1";
  }

  static inline std::unique_ptr<ApiEnv> env;
  static inline std::unique_ptr<ScopedChdir> inWorkDir;
  std::unique_ptr<HttpClient> client_;

 private:
  HttpResponse uploadForm(const Person& as, const std::string& query, const FormFields& fields,
                          const std::optional<std::string>& file) {
    static const std::string boundary = "----ov-rights-upload-Q7";
    HeaderList headers = as.auth;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    return client_->Post("/api/files/upload" + query, MultipartBody(boundary, fields, file),
                         headers);
  }
};

}  // namespace orvalis::testing
