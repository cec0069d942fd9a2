// Name search over real HTTP: own items first (trashed ones too), then items shared with the
// caller by a current share; ended shares and other users' items are not found, and "%" and
// "_" in the text are wildcards bound as a parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <boost/json.hpp>

#include "support/api_env.h"
#include "support/api_suite.h"

namespace {

using orvalis::File;
using orvalis::User;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

std::string dayOffset(int days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class SearchApiTest : public orvalis::testing::ApiSuite {
 protected:
  // The names found, in answer order; the status must be 200.
  std::vector<std::string> search(const std::string& text, const HeaderList& auth) {
    const HttpResponse r =
        client_->Post("/api/search", boost::json::serialize(boost::json::object{{"name", text}}),
                      auth);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    const boost::json::value parsed = boost::json::parse(r.body);
    for (const auto& f : parsed.as_array()) {
      names.emplace_back(f.at("name").as_string());
    }
    return names;
  }
};

TEST_F(SearchApiTest, FindsOwnItemsThenCurrentSharesOnly) {
  const User ann = env->AddUser("Ann");
  const User bob = env->AddUser("Bob");
  const HeaderList annAuth = env->SignIn(ann);
  env->AddItem(ann, env->root, "annual-report.pdf", false, "r");
  const File trashed = env->AddItem(ann, env->root, "old-report.txt", false, "o");
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET trash = 1 WHERE id = ?", {trashed.ID}));
  const File notes = env->AddItem(bob, env->root, "rep-notes.txt", false, "n");
  const File ended = env->AddItem(bob, env->root, "rep-ended.txt", false, "e");
  const File today = env->AddItem(bob, env->root, "rep-today.txt", false, "t");
  env->AddItem(bob, env->root, "rep-private.txt", false, "p");
  env->ShareRow(notes, ann, env->root.ID, dayOffset(3));
  env->ShareRow(ended, ann, env->root.ID, dayOffset(-1));
  env->ShareRow(today, ann, env->root.ID, dayOffset(0));

  // Own rows come first, each group in the database's order.
  const std::vector<std::string> expected{"annual-report.pdf", "old-report.txt", "rep-notes.txt"};
  for (const std::string text : {"rep", ""}) {  // "" lists every own item and current share
    std::vector<std::string> found = search(text, annAuth);
    ASSERT_EQ(found.size(), 3u) << text;
    std::sort(found.begin(), found.begin() + 2);
    EXPECT_EQ(found, expected) << text;
  }
}

TEST_F(SearchApiTest, WildcardsInTheTextKeepTheirMeaning) {
  const User cy = env->AddUser("Cy");
  const HeaderList auth = env->SignIn(cy);
  env->AddItem(cy, env->root, "budget-2024.xlsx", false, "b");
  env->AddItem(cy, env->root, "it's \"quoted\"; DROP.txt", false, "q");

  EXPECT_EQ(search("bu_get", auth), std::vector<std::string>{"budget-2024.xlsx"});
  EXPECT_EQ(search("get%xlsx", auth), std::vector<std::string>{"budget-2024.xlsx"});
  EXPECT_EQ(search("\"quoted\"; DROP", auth),
            std::vector<std::string>{"it's \"quoted\"; DROP.txt"});
  EXPECT_TRUE(search("nothing-like-this", auth).empty());
}

TEST_F(SearchApiTest, ABodyThatIsNotJsonIsABadRequest) {
  const HeaderList auth = env->SignIn(env->AddUser("Dee"));
  const HttpResponse r = client_->Post("/api/search", "name=rep", auth);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad request\n");
  EXPECT_EQ(client_->Post("/api/search", "{\"Name\":\"x\"}").status, 401);
}

}  // namespace
