// File metadata over real HTTP: definitions (administrators only, values kept as written, a
// bad stored row never hiding the others), deletes that take the values along, the rule for
// changing a file's values, and database failures answered as failures.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "store/file_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"

namespace {

using orvalis::File;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

// Fixture: before each test, an administrator and a plain user are set up with their auth headers,
// and requests go out through the suite's client_.
class FileMetadataApiTest : public orvalis::testing::ApiSuite {
 protected:
  void SetUp() override {
    // Wrapping the base SetUp means a fatal failure there also ends this SetUp, before any user is
    // added.
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    // The system_admin role is what lets define() and the edit and delete routes pass; the next
    // test shows that any other role set gets 403.
    AddSignedIn(admin_, adminAuth_, "Ada", "Admin", "system_admin");
    AddSignedIn(ann_, annAuth_, "Ann");
  }

  // The path is appended to /api/files/metadata, so it must start with "/" or be empty.
  HttpResponse post(const std::string& path, const boost::json::value& body,
                    const HeaderList& auth) {
    return client_->Post("/api/files/metadata" + path, boost::json::serialize(body), auth);
  }

  // A new definition made by the administrator; its ID.
  std::string define(const std::string& name, const boost::json::value& fields) {
    // Type is always "text", and Fields may be any JSON value (number, array or null); the first
    // test checks that it lists back unchanged. The status check does not stop the test, so a
    // failed create throws while the body is parsed.
    const HttpResponse r =
        post("/create", {{"Name", name}, {"Type", "text"}, {"Fields", fields}}, adminAuth_);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  // Value is a string holding JSON text, such as "\"x\"" or "5"; the owner test reads "5" back
  // from the row as 5.
  HttpResponse addEntry(const File& f, const std::string& metaid, const std::string& value,
                        const HeaderList& auth) {
    return post("/entry/add", {{"ID", f.ID}, {"Metaid", metaid}, {"Value", value}}, auth);
  }

  // Returns the first cell of the first row, so the SQL must be a single COUNT; at() throws when
  // nothing comes back.
  static std::size_t count(const std::string& sql, const platform::mysql::Params& params) {
    return std::stoul(env->Rows(sql, params).at(0).at(0));
  }

  // The definition of that ID in GET /metadata/get.
  boost::json::value listed(const std::string& id) {
    // Listed as Ann, not the administrator, so every check made through listed() also shows that
    // plain users may read the definitions.
    const HttpResponse r = client_->Get("/api/files/metadata/get", annAuth_);
    EXPECT_EQ(r.status, 200) << r.body;
    const boost::json::value parsed = boost::json::parse(r.body);
    for (const auto& d : parsed.as_array()) {
      if (d.at("id").as_string() == id) return d;
    }
    // Returns JSON null after recording the failure, so a following at() throws instead of
    // comparing.
    ADD_FAILURE() << "definition " << id << " not listed";
    return nullptr;
  }

  User admin_, ann_;
  HeaderList adminAuth_, annAuth_;
};

TEST_F(FileMetadataApiTest, DefinitionsKeepTheirFieldsAsWrittenAndABadRowHidesNoOther) {
  const std::string number = define("pages", 5);
  const std::string options = define("colour", boost::json::array{"red", "blue"});
  // Only the length and the hyphen at index 8 are checked, not the rest of the ID's layout.
  EXPECT_EQ(number.size(), 36u);
  EXPECT_EQ(number[8], '-');

  // A row whose text is no JSON (written by hand) still lists, with null fields.
  ASSERT_TRUE(env->db.Pool()->Exec("INSERT INTO file_metadata VALUES(?,?,?,?,?,?,?)",
                                   {"broken-row", "text", "x", "{oops", 1, 1, "system"}));
  // Unlike broken-row, this row's text is valid JSON, and it must come back parsed as an object,
  // not as a string.
  ASSERT_TRUE(env->db.Pool()->Exec("INSERT INTO file_metadata VALUES(?,?,?,?,?,?,?)",
                                   {"object-row", "text", "y", "{\"a\":1}", 1, 1, "system"}));

  EXPECT_EQ(listed(number).at("fields"), boost::json::value(5));
  const boost::json::value colour = listed(options);
  EXPECT_EQ(colour.at("fields"), (boost::json::array{"red", "blue"}));
  // A definition created through the route still lists created_by as "system" and file_id as
  // empty.
  EXPECT_EQ(colour.at("created_by"), "system");
  EXPECT_EQ(colour.at("file_id"), "");
  EXPECT_TRUE(listed("broken-row").at("fields").is_null());
  EXPECT_EQ(listed("object-row").at("fields"), (boost::json::object{{"a", 1}}));

  // Editing rewrites title, type and fields; created stays.
  const HttpResponse edit = post("/" + number + "/edit",
                                 {{"Name", "leaves"}, {"Type", "int"}, {"Fields", 7}}, adminAuth_);
  EXPECT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(listed(number).at("title"), "leaves");
  // Each listed() call sends a fresh GET, so this one also reads the stored row after the edit.
  EXPECT_EQ(listed(number).at("fields"), boost::json::value(7));
}

TEST_F(FileMetadataApiTest, DefinitionRoutesRefuseOthersBeforeReadingTheBody) {
  // A user holding both roles is still refused, so the check is not met by system_user alone or by
  // having system_admin among other roles.
  const User both = env->AddUser("Both", "Roles", "system_admin system_user");
  for (const HeaderList& auth : {annAuth_, env->SignIn(both)}) {
    for (const std::string path : {"/create", "/delete", "/some-id/edit"}) {
      // The body "{" is not valid JSON, so a 403 here rather than a 400 shows the role check runs
      // before the body is parsed; the line after the loop shows the administrator reaching the
      // parser and getting 400.
      const HttpResponse r = client_->Post("/api/files/metadata" + path, "{", auth);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, "Forbidden\n") << path;
    }
  }
  EXPECT_EQ(client_->Post("/api/files/metadata/create", "{", adminAuth_).status, 400);
}

TEST_F(FileMetadataApiTest, DeletingADefinitionRemovesItsValuesOnEveryFile) {
  const std::string id = define("owner", nullptr);
  const std::string other = define("keep", nullptr);
  const File a = env->AddItem(ann_, env->root, "a.txt", false, "a");
  const File b = env->AddItem(ann_, env->root, "b.txt", false, "b");
  ASSERT_EQ(addEntry(a, id, "\"x\"", annAuth_).status, 200);
  ASSERT_EQ(addEntry(b, id, "\"y\"", annAuth_).status, 200);
  // The entry under the other definition is the one that must survive the delete.
  ASSERT_EQ(addEntry(b, other, "1", annAuth_).status, 200);

  const HttpResponse r = post("/delete", {{"ID", id}}, adminAuth_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"success\"\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata_entries WHERE metadata_id = ?", {id}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata WHERE id = ?", {id}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata_entries WHERE metadata_id = ?", {other}),
            1u);
  // An unknown definition is no error.
  EXPECT_EQ(post("/delete", {{"ID", "no-such"}}, adminAuth_).status, 200);
}

TEST_F(FileMetadataApiTest, OwnerAndRecipientsAllowedToEditMetadataMayChangeValues) {
  const std::string id = define("status", nullptr);
  const File f = env->AddItem(ann_, env->root, "plan.txt", false, "p");
  const User bob = env->AddUser("Bob");
  const User cy = env->AddUser("Cy");
  // Apart from the recipient, Bob's and Cy's shares differ only in the last flag, which the test
  // treats as AllowEditMeta: false for Bob, true for Cy.
  ASSERT_TRUE(env->app.Store.File->NewShare(f, env->root.ID, 1, "0", ann_.Username, bob.ID, "", false,
                                             false, false));
  ASSERT_TRUE(env->app.Store.File->NewShare(f, env->root.ID, 1, "0", ann_.Username, cy.ID, "", false,
                                             false, true));
  const HeaderList bobAuth = env->SignIn(bob);
  const HeaderList cyAuth = env->SignIn(cy);

  // The owner adds a value; it reads back as the number written.
  const HttpResponse added = addEntry(f, id, "5", annAuth_);
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string entry(boost::json::parse(added.body).at("id").as_string());
  EXPECT_EQ(env->Rows("SELECT value FROM file_metadata_entries WHERE id = ?", {entry})[0][0], "5");
  // Each accepted change writes one file_meta activity row; refused calls write none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = 'file_meta'", {f.ID}),
            1u);

  // Without AllowEditMeta: refused, each route with its own answer.
  HttpResponse r = addEntry(f, id, "1", bobAuth);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "You can't change metadata for this file\n");
  r = post("/entry/" + entry + "/update", {{"Value", 9}}, bobAuth);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "You are not allowed to edit metadata\n");
  r = post("/entry/remove", {{"FileID", f.ID}, {"ID", entry}}, bobAuth);
  EXPECT_EQ(r.status, 403);

  // With AllowEditMeta: allowed.
  EXPECT_EQ(addEntry(f, id, "2", cyAuth).status, 200);
  r = post("/entry/" + entry + "/update", {{"Value", boost::json::object{{"n", 6}}}}, cyAuth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"success\"\n");
  // An object value is stored as compact JSON text.
  EXPECT_EQ(env->Rows("SELECT value FROM file_metadata_entries WHERE id = ?", {entry})[0][0],
            "{\"n\":6}");
  // Three rows: the owner's add, Cy's add and Cy's update; Bob's refused calls added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = 'file_meta'", {f.ID}),
            3u);

  // An unknown entry is refused by the access rule; removing another file's entry is a no-op.
  r = post("/entry/no-such/update", {{"Value", 1}}, annAuth_);
  // An unknown entry ID fails the access rule with the file-not-found answer, not a metadata
  // error.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "File not found\n");
  const File g = env->AddItem(ann_, env->root, "other.txt", false, "o");
  // The entry belongs to f, not g, so this remove answers 200 while the row stays, as the next
  // count shows.
  EXPECT_EQ(post("/entry/remove", {{"FileID", g.ID}, {"ID", entry}}, annAuth_).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata_entries WHERE id = ?", {entry}), 1u);
  EXPECT_EQ(post("/entry/remove", {{"FileID", f.ID}, {"ID", entry}}, cyAuth).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata_entries WHERE id = ?", {entry}), 0u);
}

TEST_F(FileMetadataApiTest, DeletesTheDatabaseRefusesAreAnsweredAsFailures) {
  const std::string id = define("gone", nullptr);
  const File f = env->AddItem(ann_, env->root, "x.txt", false, "x");
  const HttpResponse added = addEntry(f, id, "1", annAuth_);
  ASSERT_EQ(added.status, 200);
  const std::string entry(boost::json::parse(added.body).at("id").as_string());

  // With the values table away, both deletes fail in the database.
  ASSERT_TRUE(env->db.Pool()->Exec("RENAME TABLE file_metadata_entries TO entries_away"));
  const HttpResponse del = post("/delete", {{"ID", id}}, adminAuth_);
  const HttpResponse rm = post("/entry/remove", {{"FileID", f.ID}, {"ID", entry}}, annAuth_);
  // The table is renamed back right after the two requests and before any check, so a failed
  // expectation cannot leave it missing for later tests.
  ASSERT_TRUE(env->db.Pool()->Exec("RENAME TABLE entries_away TO file_metadata_entries"));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, "Failed to delete metadata\n");
  EXPECT_EQ(rm.status, 400);
  EXPECT_EQ(rm.body, "Failed to remove metadata\n");
  // The entry is still there, so the failed remove changed nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_metadata_entries WHERE id = ?", {entry}), 1u);
}

}  // namespace
