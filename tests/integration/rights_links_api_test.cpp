// Public links over real HTTP as rights derived from their creator's: a recipient's link takes
// uploads only where he may edit, expires no later than his share and stops serving once he
// can no longer reach the item; any folder link serves only what still lies below its folder
// outside the trash; and the links of an account switched off stop serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/dates.h"
#include "support/rights_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpResponse;
using orvalis::testing::LocalDateInDays;

class RightsLinksApiTest : public orvalis::testing::RightsSuite {
 public:
  void SetUp() override {
    RightsSuite::SetUp();
    admin_ = person("Root", "system_admin");
  }

  HttpResponse deactivate(const Person& who) {
    return client_->Post("/api/users/deactivate-user/" + who.id(), "", admin_.auth);
  }

  // Starts an anonymous upload through the link; the answer.
  HttpResponse visitorStarts(const std::string& token, const std::string& name) {
    static const std::string boundary = "----ov-rights-visitor-3k";
    return orvalis::testing::HttpClient(env->Port())
        .Post("/api/public/upload/" + token + "?action=start",
              orvalis::testing::MultipartBody(boundary,
                                              {{"name", name}, {"type", "text/plain"}}, ""),
              {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  static std::size_t children(const File& folder) {
    return std::stoul(
        env->Rows("SELECT COUNT(*) FROM file_cache WHERE parent = ?", {folder.ID}).at(0).at(0));
  }

  Person admin_;
};

// A recipient who may share on but not edit makes a link asking for uploads: visitors still
// cannot write into the owner's folder. With the edit right the same link takes uploads.
TEST_F(RightsLinksApiTest, ARecipientsLinkTakesUploadsOnlyWhereHeMayEdit) {
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "editor" : "view-only re-sharer");
    const Person ann = person("Ann"), bob = person("Bob");
    const File inbox = env->AddItem(ann.user, env->root, "Inbox", true);
    ASSERT_EQ(share(ann, inbox.ID, {bob.id()}, "", true, edit).status, 200);
    const std::size_t before = children(inbox);

    const HttpResponse made = link(bob, inbox.ID, "", /*upload=*/true);
    if (made.status != 200) {
      EXPECT_FALSE(edit) << made.body;
      continue;  // refusing the link outright keeps visitors out as well
    }
    const std::string token(boost::json::parse(made.body).at("id").as_string());
    const HttpResponse started = visitorStarts(token, "dropped.txt");
    if (edit) {
      EXPECT_EQ(started.status, 200) << started.body;
    } else {
      EXPECT_NE(started.status, 200) << started.body;
      EXPECT_EQ(children(inbox), before);
      EXPECT_EQ(boost::json::parse(made.body).at("allowUpload"), false);
    }
  }
}

// Bob's share ends in five days: his links end then too, asked for no end or a later one; a
// link of his own file keeps what he asked.
TEST_F(RightsLinksApiTest, ARecipientsLinkExpiresNoLaterThanHisShare) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File folder = env->AddItem(ann.user, env->root, "Dated", true);
  const File a = env->AddItem(ann.user, folder, "a.txt", false, "aaa");
  const std::string ends = LocalDateInDays(5);
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, ends, true, false).status, 200);

  for (const std::string& asked : {std::string(), LocalDateInDays(30), LocalDateInDays(2)}) {
    SCOPED_TRACE("asked for \"" + asked + "\"");
    const HttpResponse made = link(bob, folder.ID, asked);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string top(boost::json::parse(made.body).at("id").as_string());
    const std::string want = asked.empty() || asked > ends ? ends : asked;
    EXPECT_EQ(boost::json::parse(made.body).at("expiration").as_string(), want);
    std::set<std::string> stored;
    for (const auto& r :
         env->Rows("SELECT expiration FROM external_share WHERE source = ?", {top})) {
      stored.insert(r[0]);
    }
    EXPECT_EQ(stored, std::set<std::string>{want}) << "every link of the tree";
    EXPECT_FALSE(childToken(top, a.ID).empty());
  }
  const File own = env->AddItem(bob.user, env->root, "mine.txt", false, "m");
  const HttpResponse mine = link(bob, own.ID, "");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(boost::json::parse(mine.body).at("expiration").as_string(), "");
}

// Once Bob can no longer reach the folder, his link of it serves nothing: not the folder, not
// its children, not an upload.
TEST_F(RightsLinksApiTest, ARecipientsLinkStopsWhenHeLosesTheItem) {
  struct Case {
    const char* how;
    std::function<void(RightsLinksApiTest&, const Person& ann, const Person& bob,
                       const File& folder)>
        end;
  };
  const Case cases[] = {
      {"unshared",
       [](RightsLinksApiTest& t, const Person& ann, const Person& bob, const File& folder) {
         EXPECT_EQ(t.unshare(ann, folder.ID, bob.id()).status, 200);
       }},
      {"his share expired",
       [](RightsLinksApiTest&, const Person&, const Person& bob, const File&) {
         env->Rows("UPDATE file_share SET expiration = ? WHERE share_with = ?",
                   {LocalDateInDays(-1), bob.id()});
       }},
      {"his account deactivated",
       [](RightsLinksApiTest& t, const Person&, const Person& bob, const File&) {
         EXPECT_EQ(t.deactivate(bob).status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob");
    const File folder = env->AddItem(ann.user, env->root, "Drop", true);
    const File a = env->AddItem(ann.user, folder, "a.txt", false, "aaa");
    ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", true, true).status, 200);
    const std::string top = linkToken(bob, folder.ID, "", /*upload=*/true);
    const std::string child = childToken(top, a.ID);
    ASSERT_EQ(visit("/api/public/get/" + top).status, 200);
    ASSERT_EQ(publicDownload(child), 200);

    c.end(*this, ann, bob, folder);
    EXPECT_NE(visit("/api/public/get/" + top).status, 200);
    EXPECT_NE(visit("/api/public/get/" + child).status, 200);
    EXPECT_NE(publicDownload(child), 200);
    const std::size_t before = children(folder);
    EXPECT_NE(visitorStarts(top, "late.txt").status, 200);
    EXPECT_EQ(children(folder), before);
  }
}

// The owner moves a file out of the linked folder into a private one, or trashes it: the old
// link tree no longer lists or serves it. What stays below keeps being served.
TEST_F(RightsLinksApiTest, AFolderLinkServesOnlyWhatIsStillBelowItOutsideTheTrash) {
  struct Case {
    const char* how;
    std::function<void(RightsLinksApiTest&, const Person& ann, const File& gone)> takeAway;
  };
  const Case cases[] = {
      {"moved into a private folder",
       [](RightsLinksApiTest& t, const Person& ann, const File& gone) {
         const File secret = env->AddItem(ann.user, env->root, "Secret", true);
         EXPECT_EQ(t.move(ann, {gone.ID}, secret.ID).status, 200);
       }},
      {"trashed",
       [](RightsLinksApiTest& t, const Person& ann, const File& gone) {
         EXPECT_EQ(t.idsCall("trash", ann, {gone.ID}).status, 200);
         EXPECT_TRUE(trashed(gone.ID));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann");
    const File folder = env->AddItem(ann.user, env->root, "Public", true);
    const File stays = env->AddItem(ann.user, folder, "stays.txt", false, "s");
    const File gone = env->AddItem(ann.user, folder, "gone.txt", false, "g");
    const std::string top = linkToken(ann, folder.ID);
    const std::string goneToken = childToken(top, gone.ID);
    ASSERT_EQ(publicDownload(goneToken), 200);

    c.takeAway(*this, ann, gone);
    const auto shown = publicChildren(top);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "gone.txt"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "stays.txt"), 1);
    EXPECT_NE(publicDownload(goneToken), 200);
    EXPECT_NE(visit("/api/public/get/" + goneToken).status, 200);
    EXPECT_EQ(publicDownload(childToken(top, stays.ID)), 200);
  }
}

TEST_F(RightsLinksApiTest, TheLinksOfADeactivatedOwnerStopServing) {
  const Person ann = person("Ann");
  const File folder = env->AddItem(ann.user, env->root, "Open", true);
  const File a = env->AddItem(ann.user, folder, "a.txt", false, "aaa");
  const File single = env->AddItem(ann.user, env->root, "single.txt", false, "s");
  const std::string top = linkToken(ann, folder.ID);
  const std::string child = childToken(top, a.ID);
  const std::string alone = linkToken(ann, single.ID);
  ASSERT_EQ(publicDownload(child), 200);
  ASSERT_EQ(publicDownload(alone), 200);

  ASSERT_EQ(deactivate(ann).status, 200);
  for (const std::string& token : {top, child, alone}) {
    EXPECT_NE(visit("/api/public/get/" + token).status, 200);
    EXPECT_NE(publicDownload(token), 200);
  }
}

}  // namespace
