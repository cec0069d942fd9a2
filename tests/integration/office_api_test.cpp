// Document editing over real HTTP against the stand-in document server: the editor
// configuration and its token, the link visitor's view-only configuration, every refusal of the
// document server's token, the save callback (only a complete 2xx answer of status 2 replaces the
// object) and the document fetch (only for a file open in the editor, never with an editor
// token).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/doc_server.h"
#include "support/stderr_capture.h"

namespace {

using orvalis::File;
using orvalis::User;
using orvalis::testing::DocServer;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpClient;
using orvalis::testing::HttpResponse;
using orvalis::testing::MakeToken;
using orvalis::testing::ReadToken;

// Secret written into the office settings by setSecret and used by the tests to sign the tokens
// they forge.
constexpr const char* kSecret = "office-test-secret";
// Default MIME type for documents; the configuration maps it to fileType "docx" and documentType
// "text".
constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Throws when the body is not valid JSON or not an object, which gtest reports as a failure of the
// running test.
boost::json::object parse(const HttpResponse& r) { return boost::json::parse(r.body).as_object(); }

// Real wall-clock seconds used for the exp, nbf and iat claims of the tokens built here.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class OfficeApiTest : public orvalis::testing::ApiSuite {
 protected:
  // Runs once for the whole suite: the environment is started with an S3 node, which the bucket
  // test needs, and the document server is started with the same secret the app is given.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv({.s3Node = true}));
    docs = DocServer::Start(kSecret);
    ASSERT_NE(docs, nullptr);
  }
  // The document server is released before the environment it calls back into.
  static void TearDownTestSuite() {
    docs.reset();
    env.reset();
  }

  // Each test starts with the office settings and the 600-second fetch limit restored, since
  // several tests change that shared configuration (empty secret, origins, clock skew, a
  // one-second fetch limit).
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    ASSERT_NE(docs, nullptr);
    setSecret(kSecret);
    env->app.Limits.OfficeFetchSeconds = 600;
    AddSignedIn(owner_, ownerAuth_, "Olga", "Owner");
  }

  // Sets every office setting, not only the secret; Callbacks points at this server's own port, so
  // configuration URLs and the save callback address lead back here.
  static void setSecret(const std::string& secret) {
    auto& office = env->app.ConfigStore.Config->OfficeSettings;
    office.Secret = secret;
    office.Callbacks = "http://127.0.0.1:" + std::to_string(env->Port());
    office.Host = "http://docs.example.org";
    // The stand-in runs on loopback under an address of its own: configured, so reached.
    office.DocumentOrigins = std::vector<std::string>{docs->Url("")};
    office.AllowPrivateAddresses = false;
    // Token time claims may be off by up to 60 seconds: the clock tests pass tokens 30 seconds off
    // and refuse ones 90 seconds off.
    office.ClockSkewSeconds = 60;
    office.Enable = true;
  }

  // A file of the owner's, with its MIME type.
  File document(const std::string& name, const std::string& content,
                const std::string& type = kDocx, const File* parent = nullptr) {
    // The item is created under the root, or under parent when one is given (as the S3 test does).
    File f = env->AddItem(owner_, parent != nullptr ? *parent : env->root, name, false, content);
    // The type is written straight into file_cache because the configuration reads it from there
    // to choose fileType and documentType; f.Type is then set to match the row.
    env->Rows("UPDATE file_cache SET type = ? WHERE id = ?", {type, f.ID});
    f.Type = type;
    return f;
  }

  HttpResponse getConfig(const File& f, const HeaderList& auth) {
    return client_->Get("/api/office/get-config/" + f.ID, auth);
  }

  // The document key of a configuration handed to the owner.
  std::string openInEditor(const File& f) {
    // Each successful call also records a file_edit row for the file, which the edits counts below
    // rely on.
    auto res = getConfig(f, ownerAuth_);
    EXPECT_EQ(res.status, 200) << res.body;
    // Returns an empty key on failure so the calling test carries on with the failure already
    // recorded.
    if (res.status != 200) return "";
    return std::string(parse(res).at("document").at("key").as_string());
  }

  std::string stored(const File& f) {
    // Reads the raw bytes kept on the local node under the file's ID, to check whether a save
    // replaced them.
    std::ifstream in(std::filesystem::path(env->nodeDir) / f.ID, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::size_t count(const std::string& sql, const platform::mysql::Params& p) {
    // Takes the first column of the first row and parses it as a number; at() throws when the
    // query returns no row.
    return std::stoul(env->Rows(sql, p).at(0).at(0));
  }
  // file_edit rows of the file: one per configuration handed out, removed together by a final
  // save.
  static std::size_t edits(const File& f) {
    return count("SELECT COUNT(*) FROM file_edit WHERE file_id = ?", {f.ID});
  }
  static std::string size(const File& f) {
    return env->Rows("SELECT size FROM file_cache WHERE id = ?", {f.ID}).at(0).at(0);
  }
  // Count of file_update activity rows, written when a save replaces the file's bytes for a known
  // user.
  static std::size_t updates(const File& f) {
    return count("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = 'file_update'",
                 {f.ID});
  }

  // One document server shared by all tests of the suite, started in SetUpTestSuite.
  static inline std::unique_ptr<DocServer> docs;
  User owner_;
  HeaderList ownerAuth_;
};

TEST_F(OfficeApiTest, TheOwnersConfigurationIsSignedAndRecordedUnderItsKey) {
  const File f = document("report.docx", "old bytes");
  auto res = getConfig(f, ownerAuth_);
  ASSERT_EQ(res.status, 200) << res.body;
  // Every JSON answer ends with a newline.
  ASSERT_EQ(res.body.back(), '\n');
  const auto config = parse(res);
  const auto& doc = config.at("document").as_object();
  EXPECT_EQ(doc.at("fileType"), "docx");
  EXPECT_EQ(config.at("documentType"), "text");
  EXPECT_EQ(doc.at("permissions"), (boost::json::object{{"edit", true}, {"download", true}}));
  EXPECT_EQ(doc.at("title"), "report.docx");
  EXPECT_EQ(doc.at("info").at("folder"), f.Path.c_str());
  EXPECT_EQ(doc.at("info").at("owner"), "Olga Owner");
  EXPECT_EQ(std::string(doc.at("url").as_string()),
            env->app.ConfigStore.Config->OfficeSettings.Callbacks.value() +
                "/api/office/download/" + f.ID);
  // The document key is 32 characters long.
  EXPECT_EQ(doc.at("key").as_string().size(), 32u);
  const auto& editor = config.at("editorConfig").as_object();
  EXPECT_TRUE(editor.at("callbackUrl").as_string().ends_with("/api/office/save"));
  EXPECT_EQ(editor.at("user"), (boost::json::object{{"id", owner_.ID}, {"name", "Olga Owner"}}));

  // The token signs exactly the three parts of the configuration, with HS256 and no times.
  auto token = ReadToken(std::string(config.at("token").as_string()), kSecret);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->header.at("alg"), "HS256");
  // Exactly three claims, so the editor token carries no exp, nbf or iat.
  EXPECT_EQ(token->claims.size(), 3u);
  EXPECT_EQ(token->claims.at("document"), config.at("document"));
  EXPECT_EQ(token->claims.at("documentType"), config.at("documentType"));
  EXPECT_EQ(token->claims.at("editorConfig"), config.at("editorConfig"));

  auto rows = env->Rows(
      "SELECT file_key, owner, file_path, file_name, storage, permissions FROM file_edit "
      "WHERE file_id = ?",
      {f.ID});
  ASSERT_EQ(rows.size(), 1u);
  // The row stores the key, the owner, the file's path, name and storage, and the permissions
  // "nav".
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::string(doc.at("key").as_string()), owner_.ID,
                                               f.Path, f.Name, f.Storage, "nav"}));
}

// Each case is a name and a MIME type together with the fileType and documentType they should
// produce.
TEST_F(OfficeApiTest, TypesComeFromTheTableWithCsvNamesAsSpreadsheets) {
  struct Case {
    std::string name, type, fileType, documentType;
  };
  // a.csv and a.txt share the text/plain MIME type but differ by name, a.pdf gets an empty
  // fileType yet documentType "text", and the OpenDocument presentation type gives "presentation".
  const Case cases[] = {
      {"a.csv", "text/plain", "csv", "spreadsheet"},
      {"a.txt", "text/plain", "txt", "text"},
      {"a.pdf", "application/pdf", "", "text"},
      {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx",
       "spreadsheet"},
      {"p.odp", "application/vnd.oasis.opendocument.presentation", "odp", "presentation"},
  };
  for (const Case& c : cases) {
    auto res = getConfig(document(c.name, "x", c.type), ownerAuth_);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    const auto config = parse(res);
    EXPECT_EQ(config.at("document").at("fileType"), c.fileType.c_str()) << c.name;
    EXPECT_EQ(config.at("documentType"), c.documentType.c_str()) << c.name;
  }
}

TEST_F(OfficeApiTest, RecipientsShareTheKeyAndEditOnlyWithTheRight) {
  const File f = document("shared.docx", "x");
  const User reader = env->AddUser("Rita", "Reader");
  const User editor = env->AddUser("Eddie", "Editor");
  env->ShareRow(f, reader, f.Parent);
  // The extra ShareRow arguments give the editor the edit right, as the edit value of true below
  // shows; the reader's share has none.
  env->ShareRow(f, editor, f.Parent, "", false, true);

  const std::string key = openInEditor(f);
  auto asReader = parse(getConfig(f, env->SignIn(reader)));
  auto asEditor = parse(getConfig(f, env->SignIn(editor)));
  EXPECT_EQ(asReader.at("document").at("permissions").at("edit"), false);
  EXPECT_EQ(asEditor.at("document").at("permissions").at("edit"), true);
  EXPECT_EQ(asReader.at("document").at("key"), key.c_str());
  EXPECT_EQ(asEditor.at("document").at("key"), key.c_str());
  // Three rows, one for each configuration handed out, all under one key.
  EXPECT_EQ(edits(f), 3u);
}

TEST_F(OfficeApiTest, SessionRoutesRefuseWithoutSessionAndStrangers) {
  const File f = document("private.docx", "x");
  auto none = client_->Get("/api/office/get-config/" + f.ID);
  EXPECT_EQ(none.status, 401);
  // Without a session the refusal is a plain-text 401 with a trailing newline.
  EXPECT_EQ(none.body, "Not authorized\n");
  EXPECT_EQ(client_->Get("/api/office/enabled").status, 401);

  const User stranger = env->AddUser("Sam", "Stranger");
  auto refused = getConfig(f, env->SignIn(stranger));
  // A signed-in stranger is refused as not found, and no file_edit row is recorded for them.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "File not found\n");
  EXPECT_EQ(edits(f), 0u);

  auto enabled = client_->Get("/api/office/enabled", ownerAuth_);
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, "true\n");
  // The editor script's address needs no session.
  auto address = client_->Get("/api/office/address");
  EXPECT_EQ(address.status, 200);
  // Host followed by the fixed path of the editor script.
  EXPECT_EQ(address.body, "\"http://docs.example.org/web-apps/apps/api/documents/api.js\"\n");
}

TEST_F(OfficeApiTest, AnEmptySecretSignsNothingAndAdmitsNothing) {
  const File f = document("nosecret.docx", "x");
  const std::string key = openInEditor(f);
  // Emptying the secret after a configuration was recorded: the existing key stays in file_edit.
  setSecret("");
  auto config = getConfig(f, ownerAuth_);
  // With no secret the configuration is refused with 400 rather than handed out unsigned.
  EXPECT_EQ(config.status, 400);
  EXPECT_EQ(config.body, "Failed to get file configuration\n");

  // A token signed with the empty key opens neither route.
  const std::string forged =
      MakeToken("HS256", {{"payload", boost::json::object{{"key", key}, {"status", 2},
                                                          {"url", docs->Url("/edited/x")}}}},
                "");
  HeaderList auth{{"Authorization", "Bearer " + forged}};
  auto save = client_->Post("/api/office/save", "{}", auth);
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(save.body, "Not authorized\n");
  EXPECT_EQ(client_->Get("/api/office/download/" + f.ID, auth).status, 401);
  // Only the row from the configuration made before the secret was emptied remains.
  EXPECT_EQ(edits(f), 1u);
}

TEST_F(OfficeApiTest, TheMiddlewareRefusesEveryBadToken) {
  const File f = document("guarded.docx", "guarded bytes");
  openInEditor(f);
  // A valid download token: payload.url names this file's download route and exp is ten minutes
  // ahead.
  const boost::json::object fetch{
      {"payload", boost::json::object{{"url", "http://127.0.0.1/api/office/download/" + f.ID}}},
      {"exp", now() + 600}};
  // Copies the valid claims and adds or overwrites the given keys, so each case differs from a
  // passing token in one respect.
  auto with = [&](const boost::json::object& extra) {
    boost::json::object c = fetch;
    for (const auto& [k, v] : extra) c[k] = v;
    return c;
  };
  const std::string good = MakeToken("HS256", fetch, kSecret);
  struct Case {
    std::string what, header;
  };
  // expired is 70 s old, past the 60-second allowance; not yet valid and issued later are 600 s
  // ahead; no expiry keeps the payload but drops exp, and is refused all the same.
  const Case refused[] = {
      {"no header", ""},
      {"not Bearer", "Token " + good},
      {"another secret", "Bearer " + MakeToken("HS256", fetch, "other-secret")},
      {"method none", "Bearer " + MakeToken("none", fetch, kSecret)},
      {"RSA method", "Bearer " + MakeToken("RS256", fetch, kSecret)},
      {"expired", "Bearer " + MakeToken("HS256", with({{"exp", now() - 70}}), kSecret)},
      {"not yet valid", "Bearer " + MakeToken("HS256", with({{"nbf", now() + 600}}), kSecret)},
      {"issued later", "Bearer " + MakeToken("HS256", with({{"iat", now() + 600}}), kSecret)},
      {"exp no number", "Bearer " + MakeToken("HS256", with({{"exp", "soon"}}), kSecret)},
      {"garbage", "Bearer abc.def.ghi"},
      {"no expiry",
       "Bearer " + MakeToken("HS256", boost::json::object{{"payload", fetch.at("payload")}},
                             kSecret)},
  };
  // Collects what the server writes to stderr while the refusals run, so the log lines can be
  // checked.
  orvalis::testing::StderrCapture log;
  for (const Case& c : refused) {
    HeaderList h;
    // An empty header string stands for sending no Authorization header at all.
    if (!c.header.empty()) h.emplace_back("Authorization", c.header);
    auto get = client_->Get("/api/office/download/" + f.ID, h);
    EXPECT_EQ(get.status, 401) << c.what;
    EXPECT_EQ(get.body, "Not authorized\n") << c.what;
    // The save route refuses the same tokens, before it reads the body.
    EXPECT_EQ(client_->Post("/api/office/save", "{}", h).status, 401) << c.what;
  }
  // A download token opens only the file it names, by its address or by its key.
  const File other = document("other.docx", "other bytes");
  openInEditor(other);
  const std::string forOther = MakeToken(
      "HS256",
      {{"payload",
        boost::json::object{{"url", "http://127.0.0.1/api/office/download/" + other.ID}}},
       {"exp", now() + 600}},
      kSecret);
  auto crossed =
      client_->Get("/api/office/download/" + f.ID, {{"Authorization", "Bearer " + forOther}});
  // A token naming another file's address does not open this one.
  EXPECT_EQ(crossed.status, 401);
  EXPECT_EQ(client_->Get("/api/office/download/" + other.ID,
                         {{"Authorization", "Bearer " + forOther}})
                .body,
            "other bytes");
  // The key of f's open configuration; asking again returns the same key, since no save has run in
  // between.
  const std::string byKey = MakeToken(
      "HS256", {{"payload", boost::json::object{{"key", openInEditor(f)}}}, {"exp", now() + 600}},
      kSecret);
  EXPECT_EQ(
      client_->Get("/api/office/download/" + f.ID, {{"Authorization", "Bearer " + byKey}}).body,
      "guarded bytes");
  // The key token opens only the file recorded under that key.
  EXPECT_EQ(client_->Get("/api/office/download/" + other.ID, {{"Authorization", "Bearer " + byKey}})
                .status,
            401);

  // Every HMAC method is the peer's to choose; live time claims pass, and so do times a little
  // off through the peer's clock.
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    // Every claim is live here: exp ahead and nbf and iat just past.
    const std::string token = MakeToken(
        alg, with({{"exp", now() + 600}, {"nbf", now() - 5}, {"iat", now() - 5}}), kSecret);
    // Each time is 30 seconds on the wrong side, inside the 60-second allowance, so the token
    // still passes.
    const std::string skewed = MakeToken(
        alg, with({{"exp", now() - 30}, {"nbf", now() + 30}, {"iat", now() + 30}}), kSecret);
    EXPECT_EQ(
        client_->Get("/api/office/download/" + f.ID, {{"Authorization", "Bearer " + skewed}})
            .status,
        200)
        << alg;
    auto get =
        client_->Get("/api/office/download/" + f.ID, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(get.status, 200) << alg << ": " << get.body;
    EXPECT_EQ(get.body, "guarded bytes") << alg;
  }
  // Each refusal is logged with its cause, and no token reaches the log.
  const std::string text = log.Text();
  EXPECT_NE(text.find("No token present for office authorization"), std::string::npos);
  EXPECT_NE(text.find("the token has expired"), std::string::npos);
  for (const Case& c : refused) {
    // Tokens contain a dot and are checked; "no header" has none and is skipped.
    const std::size_t dot = c.header.find('.');
    if (dot == std::string::npos) continue;
    // The signed part of each token, which its claims are encoded in.
    EXPECT_EQ(text.find(c.header.substr(c.header.find(' ') + 1, dot)), std::string::npos)
        << c.what;
  }
}

TEST_F(OfficeApiTest, OnlyStatusTwoOrSixWithAnAddressChangesAnything) {
  const File f = document("idle.docx", "original");
  const std::string key = openInEditor(f);
  docs->SetDocument("idle", "edited");
  // These statuses are answered with {"error":0} and change nothing, and neither does status 2
  // without an address.
  for (int status : {0, 1, 3, 4, 7}) {
    auto res = docs->Callback(env->Port(), key, status, docs->Url("/edited/idle"));
    EXPECT_EQ(res.status, 200) << status;
    EXPECT_EQ(res.body, R"({"error":0})") << status;
  }
  auto noUrl = docs->Callback(env->Port(), key, 2, "");
  EXPECT_EQ(noUrl.body, R"({"error":0})");
  // The bytes, the file_edit row and the activity are all as before.
  EXPECT_EQ(stored(f), "original");
  EXPECT_EQ(edits(f), 1u);
  EXPECT_EQ(updates(f), 0u);

  // A 32-character key with no file_edit row is answered 404.
  auto unknown = docs->Callback(env->Port(), "0123456789abcdef0123456789abcdef", 2,
                                docs->Url("/edited/idle"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "File not found\n");
  EXPECT_EQ(stored(f), "original");
}

TEST_F(OfficeApiTest, AStatusTwoSaveReplacesTheBytesAndTheNextConfigurationHasANewKey) {
  const File f = document("letter.docx", "first draft");
  const std::string key = openInEditor(f);
  // A second editor of the same key: the save forgets both configurations.
  const User editor = env->AddUser("Eddie", "Editor");
  env->ShareRow(f, editor, f.Parent, "", false, true);
  ASSERT_EQ(getConfig(f, env->SignIn(editor)).status, 200);
  ASSERT_EQ(edits(f), 2u);
  const std::string edited = "the final text, longer than the draft";
  docs->SetDocument("letter", edited);

  auto res = docs->Callback(env->Port(), key, 2, docs->Url("/edited/letter"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0})");
  EXPECT_EQ(stored(f), edited);
  // size is updated to the new length as well as the bytes.
  EXPECT_EQ(size(f), std::to_string(edited.size()));
  // The final save removes every file_edit row of the key: 2 become 0.
  EXPECT_EQ(edits(f), 0u);
  auto activity = env->Rows(
      "SELECT user_id, app, parent_id, parameters FROM activity WHERE item_id = ? AND "
      "type = 'file_update'",
      {f.ID});
  ASSERT_EQ(activity.size(), 1u);
  // Written for one of the editors of the key.
  EXPECT_TRUE(activity[0][0] == owner_.ID || activity[0][0] == editor.ID) << activity[0][0];
  EXPECT_EQ(activity[0][1], "files");
  EXPECT_EQ(activity[0][2], f.Parent);
  // The activity parameters carry the file's name and MIME type.
  EXPECT_EQ(boost::json::parse(activity[0][3]),
            (boost::json::object{{"name", "letter.docx"}, {"type", kDocx}}));

  const std::string next = openInEditor(f);
  EXPECT_FALSE(next.empty());
  // The old rows are gone, so the next configuration is recorded under a new key.
  EXPECT_NE(next, key);
}

TEST_F(OfficeApiTest, AForcedSaveStoresTheBytesAndEditingGoesOnUnderTheSameKey) {
  const File f = document("draft.docx", "first words");
  const std::string key = openInEditor(f);
  docs->SetDocument("forced", "kept while editing");
  // Status 6 stores the current bytes while editing continues.
  auto res = docs->Callback(env->Port(), key, 6, docs->Url("/edited/forced"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0})");
  EXPECT_EQ(stored(f), "kept while editing");
  // "kept while editing" is 4 + 1 + 5 + 1 + 7 = 18 bytes.
  EXPECT_EQ(size(f), "18");
  // Unlike status 2, status 6 keeps the file_edit row, so the same key stays in force and the
  // document server can still fetch the file.
  EXPECT_EQ(edits(f), 1u);
  EXPECT_EQ(updates(f), 1u);
  EXPECT_EQ(openInEditor(f), key);
  // The document server still fetches the document, and the end of editing saves again.
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID).body, "kept while editing");
  docs->SetDocument("forced", "the last words");
  ASSERT_EQ(docs->Callback(env->Port(), key, 2, docs->Url("/edited/forced")).status, 200);
  EXPECT_EQ(stored(f), "the last words");
  // The status 2 that follows clears the row.
  EXPECT_EQ(edits(f), 0u);
}

TEST_F(OfficeApiTest, ALongCallbackWithItsTokenInTheBodyIsSaved) {
  const File f = document("long.docx", "before");
  const std::string key = openInEditor(f);
  docs->SetDocument("long", "after eighty changes");
  boost::json::array history;
  // Eighty history entries of 60 characters each make the signed token larger than 9000 bytes.
  for (int i = 0; i < 80; ++i) {
    history.push_back(boost::json::object{
        {"created", "2026-12-17 05:00:00"},
        {"user", boost::json::object{{"id", owner_.ID}, {"name", "Olga Owner"}}},
        {"changes", std::string(60, 'c')}});
  }
  boost::json::object payload{{"key", key},
                              {"status", 2},
                              {"url", docs->Url("/edited/long")},
                              {"history", boost::json::object{{"changes", history}}}};
  // Such a token passes the header limit of other routes, not the document server's.
  const HeaderList longHeader{{"Authorization", "Bearer " + docs->CallbackToken(payload)}};
  ASSERT_GT(longHeader[0].second.size(), 9000u);
  // The session route refuses a header this large with 431, while the save route accepts it.
  EXPECT_EQ(HttpClient(env->Port()).Get("/api/auth/session", longHeader).status, 431);
  auto inHeader = HttpClient(env->Port()).Post("/api/office/save", "{}", longHeader);
  ASSERT_EQ(inHeader.status, 200) << inHeader.body;
  EXPECT_EQ(stored(f), "after eighty changes");
  // Past 64 KiB it is refused there too.
  EXPECT_EQ(HttpClient(env->Port())
                .Post("/api/office/save", "{}",
                      {{"Authorization", "Bearer " + std::string(40 << 10, 'x')},
                       {"X-Padding", std::string(30 << 10, 'x')}})
                .status,
            431);

  // The save above removed the previous key's rows, so a new configuration and key are needed
  // before the next callback.
  const std::string again = openInEditor(f);
  payload["key"] = again;
  docs->SetDocument("long", "after eighty more");
  // This time the same payload is sent as a token in the request body rather than in a header.
  auto res = docs->CallbackInBody(env->Port(), payload);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0})");
  EXPECT_EQ(stored(f), "after eighty more");
  EXPECT_EQ(edits(f), 0u);

  // A body whose token does not verify is refused like a bad header.
  auto forged = HttpClient(env->Port())
                    .Post("/api/office/save",
                          boost::json::serialize(boost::json::object{
                              {"token", MakeToken("HS256", payload, "other-secret")}}),
                          {});
  EXPECT_EQ(forged.status, 401);
}

TEST_F(OfficeApiTest, ACallbackThatCannotBeSavedIsNeverAnsweredAsSaved) {
  const File f = document("strict.docx", "untouched");
  const std::string key = openInEditor(f);
  docs->SetDocument("strict", "edited");
  const std::string url = docs->Url("/edited/strict");
  auto post = [&](const boost::json::object& claims) {
    return client_->Post(
        "/api/office/save", "{}",
        {{"Authorization", "Bearer " + MakeToken("HS256", claims, kSecret)}});
  };
  const boost::json::object data{{"key", key}, {"status", 2}, {"url", url}};
  struct Case {
    std::string what;
    boost::json::object claims;
  };
  const Case cases[] = {
      {"data not under payload", [&] {
         boost::json::object c = data;
         c["exp"] = now() + 300;
         return c;
       }()},
      {"payload no object", {{"payload", "status=2"}, {"exp", now() + 300}}},
      {"status as text",
       {{"payload", boost::json::object{{"key", key}, {"status", "2"}, {"url", url}}},
        {"exp", now() + 300}}},
      {"no status", {{"payload", boost::json::object{{"key", key}, {"url", url}}},
                     {"exp", now() + 300}}},
  };
  for (const Case& c : cases) {
    auto res = post(c.claims);
    EXPECT_EQ(res.status, 400) << c.what;
    // Each malformed callback is a 400 and is never answered as saved.
    EXPECT_NE(res.body, R"({"error":0})") << c.what;
  }
  EXPECT_EQ(stored(f), "untouched");
  EXPECT_EQ(edits(f), 1u);

  // The document server repeats a save whose answer it missed: done is done.
  ASSERT_EQ(docs->Callback(env->Port(), key, 2, url).body, R"({"error":0})");
  EXPECT_EQ(stored(f), "edited");
  docs->SetDocument("strict", "not fetched again");
  // The key's rows are already gone after the first save, yet a repeat with the same key is
  // answered {"error":0} without fetching again; only a key that was never recorded is answered
  // 404.
  auto again = docs->Callback(env->Port(), key, 2, url);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"error":0})");
  EXPECT_EQ(stored(f), "edited");
  // The repeated save writes no second activity row.
  EXPECT_EQ(updates(f), 1u);
}

TEST_F(OfficeApiTest, TheSaveFetchesOnlyFromTheDocumentServer) {
  const File f = document("origin.docx", "own bytes");
  const std::string key = openInEditor(f);
  docs->SetDocument("origin", "from the document server");
  const File secret = document("secret.docx", "bytes of another file");
  openInEditor(secret);
  // Base address of this server, which is not among the document origins.
  const std::string own = "http://127.0.0.1:" + std::to_string(env->Port());
  // An address of this server that answers anyone with the bytes of another file.
  auto shared = client_->Post(
      "/api/link/share",
      boost::json::serialize(boost::json::object{{"Item", secret.ID}, {"PasswordProtected", false},
                                                 {"Password", ""}, {"Expiration", ""},
                                                 {"Message", ""}, {"AllowDownload", true},
                                                 {"AllowUpload", false}}),
      ownerAuth_);
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string publicDownload =
      own + "/api/public/download/" + std::string(parse(shared).at("id").as_string());
  ASSERT_EQ(HttpClient(env->Port()).Get(publicDownload.substr(own.size())).body,
            "bytes of another file");
  struct Case {
    std::string what, url;
  };
  // Each address lies outside the allowed origins: this server's own routes, its port with the
  // document path, the loopback name of the document server's port, and a link-local address.
  const Case refused[] = {
      {"this server", publicDownload},
      {"this server's office route", own + "/api/office/download/" + secret.ID},
      {"another port", "http://127.0.0.1:" + std::to_string(env->Port()) + "/edited/origin"},
      {"loopback by name", "http://localhost:" + std::to_string(docs->Port()) + "/edited/origin"},
      {"link-local", "http://169.254.169.254/latest/meta-data/"},
  };
  auto& office = env->app.ConfigStore.Config->OfficeSettings;
  for (const Case& c : refused) {
    auto res = docs->Callback(env->Port(), key, 2, c.url);
    EXPECT_EQ(res.status, 404) << c.what;
    EXPECT_EQ(res.body, "Error downloading changed file\n") << c.what;
    EXPECT_EQ(stored(f), "own bytes") << c.what;
  }
  // A redirect leading off the allowed origins is refused too.
  docs->awayUrl = publicDownload;
  EXPECT_EQ(docs->Callback(env->Port(), key, 2, docs->Url("/away")).status, 404);
  EXPECT_EQ(stored(f), "own bytes");
  // And so is one that never ends.
  docs->awayUrl = docs->Url("/away");
  const int served = docs->Served();
  EXPECT_EQ(docs->Callback(env->Port(), key, 2, docs->Url("/away")).status, 404);
  // A redirect to itself is stopped after at most six requests to the document server.
  EXPECT_LE(docs->Served() - served, 6);
  EXPECT_EQ(stored(f), "own bytes");
  // None of the refused saves removed the file_edit row.
  EXPECT_EQ(edits(f), 1u);

  // One within them is followed.
  auto res = docs->Callback(env->Port(), key, 2, docs->Url("/redirect/origin"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(stored(f), "from the document server");

  // A listed name is reached as written, whatever it resolves to (here loopback)...
  const std::string byName = "http://localhost:" + std::to_string(docs->Port());
  // DocumentOrigins is optional, and a name added to it is trusted as written.
  office.DocumentOrigins->push_back(byName);
  // The save above cleared the rows, so a fresh key is needed for each further callback.
  std::string next = openInEditor(f);
  docs->SetDocument("origin", "by name");
  auto named = docs->Callback(env->Port(), next, 2, byName + "/edited/origin");
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(stored(f), "by name");
  // ... and so is the Host the operator configured.
  office.DocumentOrigins = std::vector<std::string>{};
  // With no origins listed, the configured Host alone is enough to allow the name.
  office.Host = byName;
  next = openInEditor(f);
  docs->SetDocument("origin", "from the host");
  EXPECT_EQ(docs->Callback(env->Port(), next, 2, byName + "/edited/origin").status, 200);
  EXPECT_EQ(stored(f), "from the host");

  // A redirect to such a name is held to the address rule, unless private addresses are allowed.
  office.DocumentOrigins = std::vector<std::string>{docs->Url("")};
  next = openInEditor(f);
  docs->awayUrl = byName + "/edited/origin";
  docs->SetDocument("origin", "redirected by name");
  // The redirect target is a name that is not listed and resolves to loopback, so with private
  // addresses refused the save fails.
  EXPECT_EQ(docs->Callback(env->Port(), next, 2, docs->Url("/away")).status, 404);
  EXPECT_EQ(stored(f), "from the host");
  office.AllowPrivateAddresses = true;
  // Once private addresses are allowed, the same redirect is followed.
  auto allowed = docs->Callback(env->Port(), next, 2, docs->Url("/away"));
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(stored(f), "redirected by name");
}

TEST_F(OfficeApiTest, TheClockSkewIsASetting) {
  const File f = document("skew.docx", "skewed bytes");
  openInEditor(f);
  // Token issued 30 seconds ahead: inside a 60-second allowance, outside a zero one.
  const std::string token = MakeToken(
      "HS256",
      {{"payload",
        boost::json::object{{"url", "http://127.0.0.1/api/office/download/" + f.ID}}},
       {"iat", now() + 30}, {"exp", now() + 300}},
      kSecret);
  const HeaderList auth{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(client_->Get("/api/office/download/" + f.ID, auth).status, 200);
  env->app.ConfigStore.Config->OfficeSettings.ClockSkewSeconds = 0;
  // The skew is read on each request, so setting it to 0 refuses the token that just passed; the
  // next test's SetUp puts back 60.
  EXPECT_EQ(client_->Get("/api/office/download/" + f.ID, auth).status, 401);
}

TEST_F(OfficeApiTest, SaveAndDownloadHoldTheirTokensToOneClockRule) {
  const File f = document("clock.docx", "clock bytes");
  const std::string key = openInEditor(f);
  docs->SetDocument("clock", "saved on time");
  const std::string url = docs->Url("/edited/clock");
  // The same times, in a save token and a download token, for header and body alike.
  struct Case {
    std::string what;
    boost::json::object times;
    bool passes;
  };
  // At 60 s of skew, 30 seconds off either way passes and 90 seconds off fails, whether it is iat,
  // nbf or exp that is off.
  const Case cases[] = {
      {"issued 30 s ahead", {{"iat", now() + 30}, {"exp", now() + 300}}, true},
      {"issued 90 s ahead", {{"iat", now() + 90}, {"exp", now() + 300}}, false},
      {"valid from 90 s on", {{"nbf", now() + 90}, {"exp", now() + 300}}, false},
      {"expired 30 s ago", {{"exp", now() - 30}}, true},
      {"expired 90 s ago", {{"exp", now() - 90}}, false},
  };
  for (const Case& c : cases) {
    boost::json::object fetch = c.times, save = c.times;
    fetch["payload"] = boost::json::object{{"url", "http://x/api/office/download/" + f.ID}};
    // Status 6 keeps the file_edit row, so the key stays valid for every iteration; status 2 would
    // clear it after the first passing save.
    save["payload"] = boost::json::object{{"key", key}, {"status", 6}, {"url", url}};
    // A token in the body carries key, status and url at the top level, unlike the header token's
    // payload object.
    boost::json::object inBody = c.times;
    inBody["key"] = key;
    inBody["status"] = 6;
    inBody["url"] = url;
    const int expected = c.passes ? 200 : 401;
    auto got = client_->Get("/api/office/download/" + f.ID,
                            {{"Authorization", "Bearer " + MakeToken("HS256", fetch, kSecret)}});
    EXPECT_EQ(got.status, expected) << c.what << ": download";
    auto saved = client_->Post(
        "/api/office/save", "{}",
        {{"Authorization", "Bearer " + MakeToken("HS256", save, kSecret)}});
    EXPECT_EQ(saved.status, expected) << c.what << ": save";
    auto body = client_->Post(
        "/api/office/save",
        boost::json::serialize(boost::json::object{{"token", MakeToken("HS256", inBody, kSecret)}}),
        {});
    EXPECT_EQ(body.status, expected) << c.what << ": save, token in the body";
  }
}

TEST_F(OfficeApiTest, AFailedFetchChangesNothing) {
  const File f = document("keep.docx", "kept bytes");
  const std::string key = openInEditor(f);
  // 300 KiB is large enough to be sent in more than one chunk, so the cut-short case ends the
  // transfer after its first.
  docs->SetDocument("big", std::string(300 * 1024, 'z'));  // cut past its first chunk
  // A one-second limit makes the slow case time out.
  env->app.Limits.OfficeFetchSeconds = 1;
  struct Case {
    std::string what, url;
  };
  const Case cases[] = {
      {"error page", docs->Url("/error")},
      {"missing", docs->Url("/edited/none")},
      {"cut short", docs->Url("/cut/big")},
      {"too slow", docs->Url("/slow")},
      {"not http", "ftp://127.0.0.1:" + std::to_string(docs->Port()) + "/edited/big"},
      {"file scheme", "file:///etc/passwd"},
      {"nobody listens", "http://127.0.0.1:1/edited/big"},
  };
  for (const Case& c : cases) {
    auto res = docs->Callback(env->Port(), key, 2, c.url);
    EXPECT_EQ(res.status, 404) << c.what;
    EXPECT_EQ(res.body, "Error downloading changed file\n") << c.what;
    EXPECT_EQ(stored(f), "kept bytes") << c.what;
  }
  // "kept bytes" is 10 bytes, so the size row was not touched either.
  EXPECT_EQ(size(f), "10");
  EXPECT_EQ(edits(f), 1u);
  EXPECT_EQ(updates(f), 0u);
}

TEST_F(OfficeApiTest, ASaveBeyondTheOwnersQuotaIsRefused) {
  // The file belongs to a user with a 0 GB quota and is shared with the owner with edit rights, so
  // the owner's save counts against that quota.
  const User tight = env->AddUser("Tina", "Tight", "system_user", "0 GB");
  File f = env->AddItem(tight, env->root, "full.docx", false, "small");
  env->ShareRow(f, owner_, f.Parent, "", false, true);
  const std::string key = openInEditor(f);
  docs->SetDocument("sized", "a document with its length declared");
  docs->SetGenerated("chunked", 300 * 1024);  // sent without a length
  // Both with a declared length and streamed without one, the save is refused with 507 and the
  // bytes stay as they were.
  for (const char* name : {"sized", "chunked"}) {
    auto res = docs->Callback(env->Port(), key, 2, docs->Url(std::string("/edited/") + name));
    EXPECT_EQ(res.status, 507) << name;
    EXPECT_EQ(res.body, "No space left\n") << name;
    EXPECT_EQ(stored(f), "small") << name;
  }
  EXPECT_EQ(edits(f), 1u);
}

TEST_F(OfficeApiTest, TheDocumentServerFetchesOnlyFilesOpenInTheEditor) {
  const std::string content = "0123456789abcdefghij";
  const File f = document("fetch me.docx", content);

  // Not open in the editor: not served, whoever signed the token.
  auto closed = docs->Fetch(env->Port(), f.ID);
  // Without a file_edit row the document server's fetch is refused as not found.
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body, "File not found\n");

  openInEditor(f);
  auto whole = docs->Fetch(env->Port(), f.ID);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, content);
  // The file name is quoted as written and also percent-encoded, so its space becomes %20.
  EXPECT_EQ(whole.Header("Content-Disposition"),
            "attachment; filename=\"fetch me.docx\"; filename*=UTF-8''fetch%20me.docx");
  auto range = docs->Fetch(env->Port(), f.ID, {{"Range", "bytes=5-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "56789");
  // bytes=5-9 of the 20-byte content is the inclusive range of indices 5 to 9, "56789".
  EXPECT_EQ(range.Header("Content-Range"), "bytes 5-9/20");

  // The editor token that browsers hold opens nothing.
  auto config = parse(getConfig(f, ownerAuth_));
  auto asEditor = client_->Get(
      "/api/office/download/" + f.ID,
      {{"Authorization", "Bearer " + std::string(config.at("token").as_string())}});
  // The token from the configuration handed to the browser does not open the download route.
  EXPECT_EQ(asEditor.status, 401);
  EXPECT_EQ(asEditor.body, "Not authorized\n");

  auto unknown = docs->Fetch(env->Port(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);

  // A record whose bytes are gone is the server's failure.
  std::filesystem::remove(std::filesystem::path(env->nodeDir) / f.ID);
  auto gone = docs->Fetch(env->Port(), f.ID);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "failed to serve file\n");
}

TEST_F(OfficeApiTest, OnAnS3NodeTheFetchStreamsTheBytesAndTheSaveReplacesThem) {
  const File f = document("remote.docx", "bytes kept in the bucket", kDocx, &*env->s3Root);
  const std::string key = openInEditor(f);
  // The bytes themselves, not a redirect to the bucket, which the document server may not reach.
  auto fetched = docs->Fetch(env->Port(), f.ID);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.body, "bytes kept in the bucket");
  EXPECT_FALSE(fetched.HasHeader("Location"));
  EXPECT_EQ(fetched.Header("Content-Disposition"),
            "attachment; filename=\"remote.docx\"; filename*=UTF-8''remote.docx");
  // Ranges and conditional requests are answered as on a local node.
  EXPECT_EQ(fetched.Header("Accept-Ranges"), "bytes");
  auto range = docs->Fetch(env->Port(), f.ID, {{"Range", "bytes=6-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "kept");
  // The content is 24 bytes; "bytes " takes indices 0 to 5, so 6-9 is "kept".
  EXPECT_EQ(range.Header("Content-Range"), "bytes 6-9/24");
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"Range", "bytes=-4"}}).body, "cket");
  // A suffix range gives the last four bytes, and a start past the 24 bytes gives 416.
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"Range", "bytes=99-"}}).status, 416);
  const std::string modified = fetched.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The file's own Last-Modified gives 304, and a date long past in If-Unmodified-Since gives 412.
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"If-Unmodified-Since",
                                             "Sat, 01 Jan 2000 00:00:00 GMT"}})
                .status,
            412);
  const std::string tag = fetched.Header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"If-None-Match", tag}}).status, 304);
  EXPECT_EQ(docs->Fetch(env->Port(), f.ID, {{"If-None-Match", "\"other\""}}).status, 200);

  docs->SetDocument("remote", "edited in the bucket");
  auto saved = docs->Callback(env->Port(), key, 2, docs->Url("/edited/remote"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // "edited in the bucket" is 20 bytes, and size follows it.
  EXPECT_EQ(size(f), "20");
  // The save cleared the file_edit row, so the file is opened again before the document server can
  // fetch it.
  openInEditor(f);
  auto again = docs->Fetch(env->Port(), f.ID);
  EXPECT_EQ(again.body, "edited in the bucket");
}

TEST_F(OfficeApiTest, ALinkVisitorGetsAViewOnlyConfigurationUntilTheLinkExpires) {
  const File f = document("public.docx", "public bytes");
  auto made = client_->Post(
      "/api/link/share",
      boost::json::serialize(boost::json::object{{"Item", f.ID}, {"PasswordProtected", false},
                                                 {"Password", ""}, {"Expiration", ""},
                                                 {"Message", ""}, {"AllowDownload", false},
                                                 {"AllowUpload", false}}),
      ownerAuth_);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token(parse(made).at("id").as_string());

  HttpClient visitor(env->Port());
  auto res = visitor.Get("/api/public/open/" + token);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto config = parse(res);
  const auto& doc = config.at("document").as_object();
  // With AllowDownload false, the visitor's configuration allows neither editing nor downloading.
  EXPECT_EQ(doc.at("permissions"), (boost::json::object{{"edit", false}, {"download", false}}));
  EXPECT_EQ(doc.at("info"), (boost::json::object{{"folder", ""}, {"owner", "Olga Owner"}}));
  EXPECT_EQ(config.at("editorConfig").at("user"),
            (boost::json::object{{"id", ""}, {"name", "Anonymous user"}}));
  EXPECT_TRUE(ReadToken(std::string(config.at("token").as_string()), kSecret));
  auto rows = env->Rows("SELECT owner FROM file_edit WHERE file_id = ?", {f.ID});
  ASSERT_EQ(rows.size(), 1u);
  // A visitor's file_edit row has an empty owner.
  EXPECT_EQ(rows[0][0], "");

  // A visitor's save writes no activity.
  docs->SetDocument("public", "visitor edit");
  auto saved = docs->Callback(env->Port(), std::string(doc.at("key").as_string()), 2,
                              docs->Url("/edited/public"));
  EXPECT_EQ(saved.body, R"({"error":0})");
  EXPECT_EQ(stored(f), "visitor edit");
  // The key's row has an empty owner, so no file_update activity is written.
  EXPECT_EQ(updates(f), 0u);

  // Moving the link's expiration into the past makes it refuse to open.
  env->Rows("UPDATE external_share SET expiration = '2000-01-01' WHERE share_token = ?", {token});
  auto expired = visitor.Get("/api/public/open/" + token);
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.body, "Not Found\n");
  // The visitor's save removed its row, and the expired open recorded none.
  EXPECT_EQ(edits(f), 0u);
  EXPECT_EQ(visitor.Get("/api/public/open/0000").status, 404);

  // A protected link opens no editor without its password.
  auto locked = client_->Post(
      "/api/link/share",
      boost::json::serialize(boost::json::object{{"Item", f.ID}, {"PasswordProtected", true},
                                                 {"Password", "s3cret"}, {"Expiration", ""},
                                                 {"Message", ""}, {"AllowDownload", true},
                                                 {"AllowUpload", false}}),
      ownerAuth_);
  ASSERT_EQ(locked.status, 200) << locked.body;
  auto refused = HttpClient(env->Port()).Get("/api/public/open/" +
                                             std::string(parse(locked).at("id").as_string()));
  // A password-protected link opened without its password is refused with 403 and records no
  // file_edit row.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  EXPECT_EQ(edits(f), 0u);
}

}  // namespace
