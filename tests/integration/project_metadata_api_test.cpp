// Project metadata over real HTTP: which definitions a project lists, the value check of
// "Labels" and "Dropdown" fields, who may read and change what, edits that take removed options
// out of stored values (or change nothing when a stored value does not decode), and deletes
// that the database refuses answered as failures.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/projects_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"

namespace {

using orvalis::User;
using orvalis::testing::ApiSuite;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

boost::json::value parse(const HttpResponse& r) { return boost::json::parse(r.body); }

// Fixture with five signed-in users and one project created by the owner. The member and viewer
// are added through the API, and the stranger and administrator stay outside the project. The
// helpers take a User and look up its session headers in auth_ by ID.
class ProjectMetadataApiTest : public ApiSuite {
 protected:
  // The base setup runs first because every later step here goes through env or client_.
  void SetUp() override {
    ApiSuite::SetUp();
    owner_ = env->AddUser("Olga", "Owner");
    member_ = env->AddUser("Mark", "Member");
    viewer_ = env->AddUser("Vera", "Viewer");
    stranger_ = env->AddUser("Sam", "Stranger");
    // The third argument is the role text; a later test shows it must equal "system_admin" as a
    // whole.
    admin_ = env->AddUser("Ada", "Admin", "system_admin");
    // Each user signs in once. Because std::map::operator[] inserts an empty HeaderList for a
    // missing key, any user added later must also be signed in here, as the role test does for
    // "both".
    for (const User* u : {&owner_, &member_, &viewer_, &stranger_, &admin_}) {
      auth_[u->ID] = env->SignIn(*u);
    }
    project_ = createProject();
    // The owner adds the member and viewer in one request. The ASSERT ends the test before any
    // case runs if the add is refused.
    auto added = client_->Post("/api/projects/" + project_ + "/member/add",
                               boost::json::serialize(boost::json::object{
                                   {"Members", boost::json::array{member_.ID, viewer_.ID}}}),
                               auth_[owner_.ID]);
    ASSERT_EQ(added.status, 200) << added.body;
    // Only the viewer's row is changed to 'viewer'. The member keeps the role the add gave, which
    // the role test shows may add and update values.
    env->Rows("UPDATE project_members SET role = 'viewer' WHERE user_id = ?", {viewer_.ID});
  }

  // Creates a project as the owner through the route with project "0" and returns the "id" of the
  // answer. It is used for the fixture's project and for the extra projects in the tests.
  std::string createProject() {
    auto r = client_->Post("/api/projects/0/create", R"({"title":"P"})", auth_[owner_.ID]);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("id").as_string());
  }

  // Metadata writes go under /api/metadata; reads go under /api/projects (see get).
  HttpResponse post(const User& as, const std::string& path, const boost::json::value& body) {
    return client_->Post("/api/metadata" + path, boost::json::serialize(body), auth_[as.ID]);
  }
  HttpResponse get(const User& as, const std::string& path) {
    return client_->Get("/api/projects" + path, auth_[as.ID]);
  }

  // A definition made by the administrator; its ID.
  std::string define(const std::string& type, const boost::json::value& fields,
                     const std::string& projectID, const std::string& app = "Projects") {
    // Always runs as the administrator, so definitions can be made in any project or in "Global".
    // The title is "<type> field", which later tests read back, such as "Labels field" and "text
    // field".
    auto r = post(admin_, "/create",
                  {{"Name", type + " field"}, {"Type", type}, {"Fields", fields},
                   {"App", app}, {"ProjectID", projectID}});
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("id").as_string());
  }

  // POST /add by the member on the project: `value` is the JSON text sent inside a string.
  HttpResponse add(const std::string& metaid, const std::string& value,
                   const User* as = nullptr) {
    // Every value is sent under the item ID "item-1", which the store delete at the end of the
    // file relies on. It posts as the member unless another user is given.
    return post(as ? *as : member_, "/add",
                {{"ID", "item-1"}, {"Metaid", metaid}, {"Value", value},
                 {"ProjectID", project_}});
  }
  // Returns "" when the add is refused, so a caller that goes on uses an empty entry ID.
  std::string addOk(const std::string& metaid, const std::string& value) {
    auto r = add(metaid, value);
    EXPECT_EQ(r.status, 200) << value << ": " << r.body;
    return r.status == 200 ? std::string(parse(r).at("id").as_string()) : "";
  }
  // Unlike add, the value here is a JSON value, not a string holding JSON text.
  HttpResponse update(const std::string& entry, const boost::json::value& value,
                      const User* as = nullptr) {
    return post(as ? *as : member_, "/update/" + entry,
                {{"Value", value}, {"ProjectID", project_}});
  }

  // Reads the raw stored text of one value row. at(0) throws if the row does not exist.
  static std::string stored(const std::string& entry) {
    return env->Rows("SELECT value FROM metadata_item WHERE id = ?", {entry}).at(0).at(0);
  }
  // Expects a COUNT(*) query; its single cell arrives as text and is converted with std::stoul.
  static std::size_t count(const std::string& sql, const platform::mysql::Params& params) {
    return std::stoul(env->Rows(sql, params).at(0).at(0));
  }
  // The IDs listed by GET /{project}/metalist as the user; empty on a refusal.
  std::set<std::string> listed(const User& as, const std::string& projectID) {
    auto r = get(as, "/" + projectID + "/metalist");
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> ids;
    // The failure is already recorded by the EXPECT above, and the empty set then makes the
    // contains checks fail visibly.
    if (r.status != 200) return ids;
    const boost::json::value list = parse(r);
    for (const auto& d : list.as_array()) ids.insert(std::string(d.at("id").as_string()));
    return ids;
  }

  User owner_, member_, viewer_, stranger_, admin_;
  std::map<std::string, HeaderList> auth_;
  std::string project_;
};

// The second option has no "color", so a label option needs only its "name".
const boost::json::array kLabels{boost::json::object{{"name", "a"}, {"color", "red"}},
                                 boost::json::object{{"name", "b"}}};
// Dropdown options are plain strings, not objects.
const boost::json::array kDropdown{"x", "y"};

TEST_F(ProjectMetadataApiTest, ProjectsListTheirOwnDefinitionsAndEveryGlobalOne) {
  auto made = post(admin_, "/create",
                   {{"Name", "Stage"}, {"Type", "Dropdown"}, {"Fields", kDropdown},
                    {"App", "Projects"}, {"ProjectID", project_}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The answer leaves out what was stored for app and project.
  const boost::json::value created = parse(made);
  const auto& answer = created.as_object();
  // The create answer has an empty "app", although the list below shows "Projects" for the same
  // definition.
  EXPECT_EQ(answer.at("app"), "");
  EXPECT_FALSE(answer.contains("project_id"));
  // The creator is recorded as "system" even though the administrator made the request.
  EXPECT_EQ(answer.at("created_by"), "system");
  EXPECT_EQ(answer.at("fields"), kDropdown);
  const std::string own(answer.at("id").as_string());
  // The new ID has 36 characters.
  EXPECT_EQ(own.size(), 36u);

  // Same project but app "Files": projects list only their own definitions of app "Projects".
  const std::string otherApp = define("text", nullptr, project_, "Files");
  // A "Global" definition with another app and a string for fields is still listed for every
  // project, unlike otherApp.
  const std::string global = define("text", "free", "Global", "Anything");
  const std::string other = createProject();
  // A definition in a second project, which must not appear in the first project's list.
  const std::string elsewhere = define("text", nullptr, other);
  // A row written by hand whose options are no JSON lists with null options and hides nothing.
  env->Rows("INSERT INTO metadata VALUES (?, 'Projects', 'text', 't', '{oops', ?, 1, 1, 'system')",
            {"broken-" + project_, project_});

  // The member sees its own definition, the global one and the hand-written row.
  const auto mine = listed(member_, project_);
  for (const std::string& id : {own, global, "broken-" + project_}) {
    EXPECT_TRUE(mine.contains(id)) << id;
  }
  EXPECT_FALSE(mine.contains(otherApp));
  EXPECT_FALSE(mine.contains(elsewhere));
  // The owner of the second project sees the global definition but not the first project's.
  const auto theirs = listed(owner_, other);
  EXPECT_TRUE(theirs.contains(global));
  EXPECT_FALSE(theirs.contains(own));

  // A second request, made to inspect whole entries rather than IDs only.
  auto list = get(member_, "/" + project_ + "/metalist");
  const boost::json::value definitions = parse(list);
  for (const auto& d : definitions.as_array()) {
    if (d.at("id").as_string() == own) {
      // The list carries "project_id", which the create answer lacked.
      EXPECT_EQ(d.at("project_id").as_string(), project_);
      EXPECT_EQ(d.at("app"), "Projects");
      EXPECT_EQ(d.at("fields"), kDropdown);
    }
    if (d.at("id").as_string() == "broken-" + project_) {
      EXPECT_TRUE(d.at("fields").is_null());
    }
  }

  // "Global" is the administrators' list; a project's is its members'.
  EXPECT_TRUE(listed(admin_, "Global").contains(global));
  // The same refusal is requested twice, once to check the body and once to check the status, 400.
  EXPECT_EQ(get(member_, "/Global/metalist").body, "Don't have access\n");
  EXPECT_EQ(get(member_, "/Global/metalist").status, 400);
  // The administrator may list "Global" but not a project it has not joined.
  EXPECT_EQ(get(admin_, "/" + project_ + "/metalist").body, "Not a member of this project\n");
}

// The value check of POST /add (the value as JSON text) and what each case answers.
TEST_F(ProjectMetadataApiTest, ValuesMustNameOptionsOfTheirDefinition) {
  const std::string labels = define("Labels", kLabels, project_);
  const std::string dropdown = define("Dropdown", kDropdown, project_);
  const std::string free = define("text", nullptr, project_);
  const std::string bad = define("Labels", "not a list", project_);
  // One add request and the answer it must get.
  struct Case {
    std::string metaid, value;
    int status;
    std::string body;  // checked when not empty
  };
  const std::string cantFind = "Can't find metadata value\n";
  // The cases show how a value is judged. A JSON list must name options, and for Dropdown only the
  // empty list passes. Text that is not a list is matched as one option name, with or without JSON
  // quotes. Only the bare-text mismatches answer 403, and the list mismatches answer 400. An
  // unknown Metaid is not checked at all.
  const std::vector<Case> cases = {
      {labels, R"(["a"])", 200, ""},
      {labels, R"(["a","b"])", 200, ""},
      {labels, R"(["c"])", 400, cantFind},  // "Value c not found"
      {labels, R"(["a",1])", 400, cantFind},
      {labels, R"(["a")", 400, cantFind},  // no JSON
      {labels, "b", 200, ""},
      {labels, R"("b")", 200, ""},
      {labels, "c", 403, cantFind},
      {labels, "", 403, cantFind},
      {labels, R"("")", 200, ""},  // two bytes: nothing chosen
      {labels, "[]", 200, ""},
      {dropdown, R"(["x"])", 400, cantFind},  // "Invalid object type"
      {dropdown, "[]", 200, ""},
      {dropdown, "x", 200, ""},
      {dropdown, R"("y")", 200, ""},
      {dropdown, "z", 403, cantFind},
      {free, "anything at all", 200, ""},
      {"no-such-definition", "c", 200, ""},
      {bad, "a", 400, cantFind},  // options that are no list
      {bad, "[]", 400, cantFind},
  };
  // Counting before each add measures only this case's row, since all cases share the project and
  // the item "item-1".
  for (const Case& c : cases) {
    const std::size_t before = count("SELECT COUNT(*) FROM metadata_item WHERE project_id = ?",
                                     {project_});
    auto r = add(c.metaid, c.value);
    EXPECT_EQ(r.status, c.status) << c.value << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.value;
    }
    // A refused value writes nothing; an accepted one is stored exactly as sent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE project_id = ?", {project_}),
              before + (c.status == 200 ? 1 : 0))
        << c.value;
    if (c.status == 200) {
      // The exact text sent is stored; a bare b stays b and is not re-encoded.
      EXPECT_EQ(stored(std::string(parse(r).at("id").as_string())), c.value);
      EXPECT_EQ(parse(r).at("project_id").as_string(), project_);
      EXPECT_EQ(parse(r).at("item_id"), "item-1");
    }
  }
  // A value that is not a JSON string is a bad request.
  EXPECT_EQ(post(member_, "/add", {{"Metaid", labels}, {"Value", 1}, {"ProjectID", project_}})
                .body,
            "Bad request\n");
}

// POST /update takes the JSON value itself, checks its encoding and stores the encoding.
TEST_F(ProjectMetadataApiTest, UpdatesStoreTheEncodingOfValidValuesOnly) {
  const std::string labels = define("Labels", kLabels, project_);
  const std::string entry = addOk(labels, R"(["a"])");
  struct Case {
    boost::json::value value;
    int status;
    std::string storedAfter;
  };
  // Cases run in order on one entry, so a refused case leaves the previous case's value. For
  // example, "c" (403) and ["c"] (400) both leave ["a","b"]. A string is stored in its JSON
  // encoding, "b" with quotes.
  const std::vector<Case> cases = {
      {"b", 200, R"("b")"},
      {boost::json::array{"a", "b"}, 200, R"(["a","b"])"},
      {"c", 403, R"(["a","b"])"},
      {boost::json::array{"c"}, 400, R"(["a","b"])"},
      {boost::json::array{}, 200, "[]"},
  };
  for (const Case& c : cases) {
    auto r = update(entry, c.value);
    EXPECT_EQ(r.status, c.status) << c.value << ": " << r.body;
    if (c.status == 200) {
      // A successful update answers the JSON string "success".
      EXPECT_EQ(r.body, "\"success\"\n");
    }
    EXPECT_EQ(stored(entry), c.storedAfter) << c.value;
  }
  // A number that is not whole is compared and stored in its plain form: 1.5 is the option "1.5".
  const std::string sizes = define("Dropdown", boost::json::array{"1", "1.5", "0.25"}, project_);
  // The first value goes through /add as the bare text 1, which matches the option "1".
  const std::string size = addOk(sizes, "1");
  for (const double v : {1.5, 0.25}) {
    auto r = update(size, v);
    EXPECT_EQ(r.status, 200) << v << ": " << r.body;
    // Each update is stored as the number's text, 1.5 or 0.25, with no quotes.
    EXPECT_EQ(stored(size), v == 1.5 ? "1.5" : "0.25");
  }
  // 2.5 matches no option and is refused with 403, like a wrong single label.
  EXPECT_EQ(update(size, 2.5).status, 403);

  // The value must be one of the project named in the body.
  auto missing = update("no-such-value", "a");
  // An unknown entry is a 400 with its own message, not a 403.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Can't find metadata item\n");
  // The second project's owner does edit there, but the entry belongs to project_, so the lookup
  // by entry and project finds nothing.
  const std::string other = createProject();
  auto wrongProject = client_->Post(
      "/api/metadata/update/" + entry,
      boost::json::serialize(boost::json::object{{"Value", "a"}, {"ProjectID", other}}),
      auth_[owner_.ID]);
  EXPECT_EQ(wrongProject.body, "Can't find metadata item\n");
  // Still "[]" from the last case of the table above: the refused requests changed nothing.
  EXPECT_EQ(stored(entry), "[]");
}

TEST_F(ProjectMetadataApiTest, ProjectRolesAndAdministratorsDecideWhoMayDoWhat) {
  const std::string free = define("text", nullptr, project_);
  const std::string entry = addOk(free, "1");
  const std::string notMember = "Not a member of this project\n";
  const std::string mayNotEdit = "You are not allowed to edit this project\n";
  struct Case {
    std::string method, path;
    boost::json::value body;
    std::vector<std::pair<const User*, std::string>> answers;  // "" for success
  };
  // The member's add through this body succeeds, so the project has two values afterwards.
  const boost::json::value addBody{
      {"ID", "i"}, {"Metaid", free}, {"Value", "2"}, {"ProjectID", project_}};
  // A number as the update value of a text definition, accepted for the member.
  const boost::json::value updateBody{{"Value", 3}, {"ProjectID", project_}};
  // The administrator is refused as a non-member everywhere except /meta. The viewer may list
  // definitions but is refused /meta with the edit message.
  const std::vector<Case> cases = {
      {"POST", "/api/metadata/add", addBody,
       {{&stranger_, notMember}, {&admin_, notMember}, {&viewer_, mayNotEdit}, {&member_, ""}}},
      {"POST", "/api/metadata/update/" + entry, updateBody,
       {{&stranger_, notMember}, {&admin_, notMember}, {&viewer_, mayNotEdit}, {&member_, ""}}},
      {"GET", "/api/projects/" + project_ + "/meta", nullptr,
       {{&stranger_, notMember}, {&viewer_, mayNotEdit}, {&member_, ""}, {&admin_, ""}}},
      {"GET", "/api/projects/" + project_ + "/metalist", nullptr,
       {{&stranger_, notMember}, {&admin_, notMember}, {&viewer_, ""}, {&member_, ""}}},
  };
  for (const Case& c : cases) {
    // Users run in the listed order, so the member's add and update happen after the refusals.
    for (const auto& [who, want] : c.answers) {
      auto r = c.method == "GET"
                   ? client_->Get(c.path, auth_[who->ID])
                   : client_->Post(c.path, boost::json::serialize(c.body), auth_[who->ID]);
      if (want.empty()) {
        EXPECT_EQ(r.status, 200) << c.path << " as " << who->Name << ": " << r.body;
      } else {
        // For refusals only the body is compared; the status is not checked here.
        EXPECT_EQ(r.body, want) << c.path << " as " << who->Name;
      }
    }
  }
  auto values = get(member_, "/" + project_ + "/meta");
  ASSERT_EQ(values.status, 200);
  const boost::json::value entries = parse(values);
  // Two values: the one from addOk and the member's add from the table.
  ASSERT_EQ(entries.as_array().size(), 2u);
  EXPECT_EQ(entries.as_array().at(0).at("metadata_id").as_string(), free);

  // Definitions are the administrators', the role field compared as a whole.
  User both = env->AddUser("Both", "Roles", "system_admin system_user");
  // This user has to be signed in here, because the fixture's map holds only the five users from
  // SetUp.
  auth_[both.ID] = env->SignIn(both);
  const std::vector<std::string> adminPaths = {"/create", "/delete", "/" + free + "/edit"};
  // The owner of the project and a user whose role text merely contains system_admin are both
  // refused.
  for (const User* who : {&owner_, &both}) {
    for (const std::string& path : adminPaths) {
      // One body serves all three routes: it names the definition to delete or edit and gives the
      // fields to create.
      auto r = post(*who, path, {{"ID", free}, {"Name", "x"}, {"Type", "text"}});
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, "Forbidden\n") << path;
    }
  }
  // The definition still exists with its original title, so neither the refused delete nor the
  // refused edit took effect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE id = ? AND title = 'text field'", {free}),
            1u);
  // An administrator's request with numbers where text is expected is rejected as a bad request.
  EXPECT_EQ(post(admin_, "/create", {{"Fields", 1}, {"Name", 2}}).body, "Bad request\n");
}

TEST_F(ProjectMetadataApiTest, EveryRouteRefusesARequestWithoutASession) {
  // The IDs m1 and v1 need not exist; the session check answers first.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/metadata/create"},       {"POST", "/api/metadata/add"},
      {"POST", "/api/metadata/delete"},       {"POST", "/api/metadata/m1/edit"},
      {"POST", "/api/metadata/update/v1"},    {"GET", "/api/projects/" + project_ + "/meta"},
      {"GET", "/api/projects/" + project_ + "/metalist"},
  };
  for (const auto& [method, path] : routes) {
    // No headers are passed, so no session is sent.
    auto r = method == "GET" ? client_->Get(path) : client_->Post(path, "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Not authorized\n") << path;
  }
}

// Removing option a: lists lose the text a, the single value a becomes the empty JSON text,
// other values and the values of other definitions stay.
TEST_F(ProjectMetadataApiTest, EditTakesRemovedOptionsOutOfStoredValues) {
  // Three label options, used by two definitions so that one edit can be shown to leave the other
  // alone.
  const boost::json::array abc{boost::json::object{{"name", "a"}},
                               boost::json::object{{"name", "b"}},
                               boost::json::object{{"name", "c"}}};
  const std::string labels = define("Labels", abc, project_);
  const std::string other = define("Labels", abc, project_);
  const std::string both = addOk(labels, R"(["a","b"])");
  const std::string single = addOk(labels, R"("a")");
  const std::string kept = addOk(labels, R"("b")");
  const std::string empty = addOk(labels, "[]");
  // The same text ["a"] under the other definition, which must survive the edit.
  const std::string untouched = addOk(other, R"(["a"])");

  const boost::json::array bc{abc[1], abc[2]};
  // The keys are lower case here and "NAME" is upper case, and the edit still takes the new title,
  // the fields and the removed option.
  auto r = post(admin_, "/" + labels + "/edit",
                {{"name", "Renamed"}, {"type", "Labels"}, {"fields", bc},
                 {"difference", boost::json::array{boost::json::object{{"NAME", "a"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A successful edit answers with an empty body, unlike delete's "success".
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(stored(both), R"(["b"])");
  // The single value a becomes the empty JSON string, which add accepts as nothing chosen.
  EXPECT_EQ(stored(single), R"("")");
  EXPECT_EQ(stored(kept), R"("b")");
  EXPECT_EQ(stored(empty), "[]");
  EXPECT_EQ(stored(untouched), R"(["a"])");
  auto row = env->Rows("SELECT title, type, fields FROM metadata WHERE id = ?", {labels}).at(0);
  EXPECT_EQ(row.at(0), "Renamed");
  // Fields are compared after parsing, so spacing and key order in the stored text do not matter.
  EXPECT_EQ(boost::json::parse(row.at(2)), bc);
  // The removed option no longer passes the check.
  EXPECT_EQ(add(labels, "a").status, 403);

  // A string where a list of options is expected makes the whole edit a bad request.
  EXPECT_EQ(post(admin_, "/" + labels + "/edit", {{"Difference", "a"}}).body, "Bad request\n");
}

// Values are rewritten in slices: every one of many values changes, none of another definition.
TEST_F(ProjectMetadataApiTest, EditRewritesEveryOneOfManyValues) {
  const std::string labels = define("Labels", kLabels, project_);
  const std::string other = define("Labels", kLabels, project_);
  // An odd count, so the two definitions get unequal shares: 601 rows for labels and 602 for
  // other.
  constexpr int kValues = 1203;
  std::string sql = "INSERT INTO metadata_item VALUES ";
  platform::mysql::Params params;
  for (int i = 0; i < kValues; ++i) {
    // One statement inserts every row; each row takes four parameters: ID, definition, value and
    // project.
    sql += i ? ", (?, 'item', ?, ?, ?, 1, 1)" : "(?, 'item', ?, ?, ?, 1, 1)";
    // Every third row holds the single "a" and the rest hold ["a","b"]. For example, i=0 goes to
    // other as "a", i=1 to labels as a list, and i=3 to labels as "a".
    const bool single = i % 3 == 0;
    for (platform::mysql::Value v : {platform::mysql::Value(labels + "-" + std::to_string(i)),
                                     platform::mysql::Value(i % 2 ? labels : other),
                                     platform::mysql::Value(single ? R"("a")" : R"(["a","b"])"),
                                     platform::mysql::Value(project_)}) {
      params.push_back(std::move(v));
    }
  }
  // 1203 rows with 4812 parameters in one insert.
  env->Rows(sql, params);
  // Fields still contain a; the Difference alone decides which option is taken out of the values.
  auto r = post(admin_, "/" + labels + "/edit",
                {{"Name", "n"}, {"Type", "Labels"}, {"Fields", kLabels},
                 {"Difference", boost::json::array{boost::json::object{{"Name", "a"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Every labels row (601, the odd i) ends as "" or ["b"], so none keeps a.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE metadata_id = ? AND value IN "
                  "('\"\"', '[\"b\"]')",
                  {labels}),
            static_cast<std::size_t>(kValues / 2));
  // All 602 rows of other (the even i) still contain a.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE metadata_id = ? AND value LIKE "
                  "'%a%'",
                  {other}),
            static_cast<std::size_t>(kValues - kValues / 2));
}

// A stored value that does not decode (a bare word, accepted by /add) fails the edit before
// anything is written: the definition and the other values stay as they were.
TEST_F(ProjectMetadataApiTest, EditWithAValueThatDoesNotDecodeChangesNothing) {
  const std::string labels = define("Labels", kLabels, project_);
  const std::string list = addOk(labels, R"(["a","b"])");
  // The bare word a is accepted by /add, but it is not JSON.
  const std::string bare = addOk(labels, "a");
  auto r = post(admin_, "/" + labels + "/edit",
                {{"Name", "Renamed"}, {"Type", "Labels"}, {"Fields", boost::json::array{}},
                 {"Difference", boost::json::array{boost::json::object{{"Name", "a"}}}}});
  // The failure comes as a 400 with the edit message.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to edit metadata\n");
  auto row = env->Rows("SELECT title, fields FROM metadata WHERE id = ?", {labels}).at(0);
  // Neither the title nor the fields were written, even though the edit would have changed both.
  EXPECT_EQ(row.at(0), "Labels field");
  EXPECT_EQ(boost::json::parse(row.at(1)), kLabels);
  EXPECT_EQ(stored(list), R"(["a","b"])");
  EXPECT_EQ(stored(bare), "a");

  // For a type without options nothing is decoded, so the same edit goes through.
  r = post(admin_, "/" + labels + "/edit", {{"Name", "Plain"}, {"Type", "text"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored(bare), "a");
}

TEST_F(ProjectMetadataApiTest, DeletesTakeTheValuesAndDatabaseFailuresAreFailures) {
  const std::string gone = define("text", nullptr, project_);
  const std::string keep = define("text", nullptr, project_);
  // Two values under the definition that will be deleted; their IDs are not needed.
  addOk(gone, "1");
  addOk(gone, "2");
  const std::string kept = addOk(keep, "3");
  // Deleting the definition takes its values with it, and the other definition's value stays.
  auto r = post(admin_, "/delete", {{"ID", gone}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"success\"\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE id = ?", {gone}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE metadata_id = ?", {gone}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE metadata_id = ?", {keep}), 1u);
  // An unknown ID still answers 200.
  EXPECT_EQ(post(admin_, "/delete", {{"ID", "no-such"}}).status, 200);  // no match: no error

  // The value delete of the store: only the item's value goes; zero rows is no error.
  orvalis::ProjectsStore& store = *env->app.Store.Projects;
  // Returns true although the item ID does not match, so nothing is deleted.
  EXPECT_TRUE(store.DeleteProjectMetadataEntry("other-item", kept));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE id = ?", {kept}), 1u);

  // With the values table away, both deletes fail in the database.
  ASSERT_TRUE(env->db.Pool()->Exec("RENAME TABLE metadata_item TO metadata_item_away"));
  const HttpResponse del = post(admin_, "/delete", {{"ID", keep}});
  const auto entryDeleted = store.DeleteProjectMetadataEntry("item-1", kept);
  // The table is restored before any EXPECT, so a failed check does not leave it renamed for the
  // counts that follow.
  ASSERT_TRUE(env->db.Pool()->Exec("RENAME TABLE metadata_item_away TO metadata_item"));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, "Failed to delete metadata\n");
  EXPECT_FALSE(entryDeleted);
  // The refused deletes left the value in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE id = ?", {kept}), 1u);

  // With the matching item "item-1" and the table back, the delete removes the row.
  EXPECT_TRUE(store.DeleteProjectMetadataEntry("item-1", kept));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_item WHERE id = ?", {kept}), 0u);
}

}  // namespace
