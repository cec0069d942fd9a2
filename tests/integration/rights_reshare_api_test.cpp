// Re-sharing by a recipient over real HTTP: a folder passed on covers only what the re-sharer
// still reaches below it, each item with at most the re-sharer's own rights on that item; what
// he passed on ends with his own share; and he may end only the shares he made.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "support/dates.h"
#include "support/rights_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpResponse;
using orvalis::testing::LocalDateInDays;

class RightsReshareApiTest : public orvalis::testing::RightsSuite {
 public:
  // Ann's folder "Team" holding a.txt and "Private" with b.txt, shared with Bob, who may
  // share it on and edit it; then Ann takes "Private" (and b.txt below it) back from Bob.
  struct Tree {
    File folder, a, hidden, b;
  };
  Tree sharedWithoutPrivate(const Person& ann, const Person& bob) {
    Tree t;
    t.folder = env->AddItem(ann.user, env->root, "Team", true);
    t.a = env->AddItem(ann.user, t.folder, "a.txt", false, "aaa");
    t.hidden = env->AddItem(ann.user, t.folder, "Private", true);
    t.b = env->AddItem(ann.user, t.hidden, "b.txt", false, "bbb");
    EXPECT_EQ(share(ann, t.folder.ID, {bob.id()}, "", true, true).status, 200);
    EXPECT_EQ(unshare(ann, t.hidden.ID, bob.id()).status, 200);
    EXPECT_EQ(download(bob, t.b.ID), 404) << "the fixture must take b.txt from Bob";
    EXPECT_EQ(download(bob, t.a.ID), 200);
    return t;
  }
};

// Whichever way Bob passes the folder on, the item Ann took back from him stays out of it.
TEST_F(RightsReshareApiTest, AnItemTakenBackStaysOutOfEveryReShareOfItsFolder) {
  struct Case {
    const char* how;
    std::function<void(RightsReshareApiTest&, const Person& bob, const Tree&)> passOn;
  };
  const Case cases[] = {
      {"to himself",
       [](RightsReshareApiTest& t, const Person& bob, const Tree& tree) {
         EXPECT_EQ(t.share(bob, tree.folder.ID, {bob.id()}, "", true, true).status, 200);
         EXPECT_EQ(t.download(bob, tree.b.ID), 404);
         EXPECT_EQ(userRows(tree.b.ID).count(bob.id()), 0u);
         EXPECT_EQ(userRows(tree.hidden.ID).count(bob.id()), 0u);
       }},
      {"to another user",
       [](RightsReshareApiTest& t, const Person& bob, const Tree& tree) {
         const Person cy = t.person("Cy");
         EXPECT_EQ(t.share(bob, tree.folder.ID, {cy.id()}, "", false, false).status, 200);
         EXPECT_EQ(t.download(cy, tree.a.ID), 200);
         EXPECT_EQ(t.download(cy, tree.b.ID), 404);
         EXPECT_EQ(userRows(tree.b.ID).count(cy.id()), 0u);
         EXPECT_EQ(userRows(tree.hidden.ID).count(cy.id()), 0u);
       }},
      {"as a public link",
       [](RightsReshareApiTest& t, const Person& bob, const Tree& tree) {
         const std::string top = t.linkToken(bob, tree.folder.ID);
         ASSERT_FALSE(top.empty());
         EXPECT_FALSE(childToken(top, tree.a.ID).empty());
         EXPECT_EQ(childToken(top, tree.hidden.ID), "");
         EXPECT_EQ(childToken(top, tree.b.ID), "");
         const auto shown = t.publicChildren(top);
         EXPECT_EQ(std::count(shown.begin(), shown.end(), "Private"), 0);
         EXPECT_EQ(std::count(shown.begin(), shown.end(), "a.txt"), 1);
         const std::string leaked = childToken(top, tree.b.ID);
         if (!leaked.empty()) {
           EXPECT_NE(t.publicDownload(leaked), 200);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob");
    const Tree tree = sharedWithoutPrivate(ann, bob);
    c.passOn(*this, bob, tree);
  }
}

// Bob's rights differ item by item below the folder; what he passes on follows each item's
// own row: no flag he lacks there, no expiry later than his there, nothing where he may not
// share on.
TEST_F(RightsReshareApiTest, AReShareTakesTheReSharersOwnRightsOnEachItem) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File folder = env->AddItem(ann.user, env->root, "Mixed", true);
  const File viewOnly = env->AddItem(ann.user, folder, "view.txt", false, "v");
  const File dated = env->AddItem(ann.user, folder, "dated.txt", false, "d");
  const File keep = env->AddItem(ann.user, folder, "keep.txt", false, "k");
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", true, true).status, 200);
  const std::string soon = LocalDateInDays(3);
  ASSERT_EQ(updateShare(ann, viewOnly.ID, bob.id(), "", true, false).status, 200);
  ASSERT_EQ(updateShare(ann, dated.ID, bob.id(), soon, true, true).status, 200);
  ASSERT_EQ(updateShare(ann, keep.ID, bob.id(), "", false, true).status, 200);

  ASSERT_EQ(share(bob, folder.ID, {cy.id()}, "", true, true).status, 200);
  EXPECT_EQ(userRows(folder.ID)[cy.id()], "|110");
  EXPECT_EQ(userRows(viewOnly.ID)[cy.id()], "|100") << "Bob may not edit view.txt";
  EXPECT_EQ(userRows(dated.ID)[cy.id()], soon + "|110") << "Bob's own row on it ends then";
  EXPECT_EQ(userRows(keep.ID).count(cy.id()), 0u) << "Bob may not share keep.txt on";
  EXPECT_EQ(download(cy, keep.ID), 404);
}

// What Bob passed on rests on his own share: when Ann ends it or lets it run out, Cy loses
// the folder and what lies below it.
TEST_F(RightsReshareApiTest, AReShareEndsWithTheShareItCameFrom) {
  struct Case {
    const char* how;
    std::function<void(RightsReshareApiTest&, const Person& ann, const Person& bob,
                       const File& folder)>
        end;
  };
  const Case cases[] = {
      {"Ann unshares Bob",
       [](RightsReshareApiTest& t, const Person& ann, const Person& bob, const File& folder) {
         EXPECT_EQ(t.unshare(ann, folder.ID, bob.id()).status, 200);
       }},
      {"Bob's share runs out",
       [](RightsReshareApiTest&, const Person& ann, const Person& bob, const File&) {
         // Every row Ann wrote for Bob ran out yesterday, as a share dated then would have.
         env->Rows("UPDATE file_share SET expiration = ? WHERE share_with = ? AND initiator = ?",
                   {LocalDateInDays(-1), bob.id(), ann.user.Username});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
    const File folder = env->AddItem(ann.user, env->root, "Shared", true);
    const File a = env->AddItem(ann.user, folder, "a.txt", false, "aaa");
    ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", true, false).status, 200);
    ASSERT_EQ(share(bob, folder.ID, {cy.id()}).status, 200);
    ASSERT_EQ(download(cy, a.ID), 200);

    c.end(*this, ann, bob, folder);
    ASSERT_EQ(download(bob, a.ID), 404) << "the fixture must end Bob's own right";
    EXPECT_EQ(download(cy, a.ID), 404);
    EXPECT_EQ(client_->Get("/api/files/load-files/" + folder.ID, cy.auth).status, 404);
  }
}

// Once what Bob passed on has lost its source, or Ann trashes an item, Cy's listings drop it:
// the shared view and the name search show only what he may still open.
TEST_F(RightsReshareApiTest, ListingsShowOnlyWhatTheRecipientStillReaches) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File folder = env->AddItem(ann.user, env->root, "Quartzfold", true);
  const File single = env->AddItem(ann.user, env->root, "quartzsingle.txt", false, "s");
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", true, false).status, 200);
  ASSERT_EQ(share(bob, folder.ID, {cy.id()}).status, 200);
  ASSERT_EQ(share(ann, single.ID, {cy.id()}).status, 200);
  auto listed = [&](const std::string& id) {
    const HttpResponse shared = client_->Get("/api/files/get-shared", cy.auth);
    const HttpResponse found = client_->Post(
        "/api/search", boost::json::serialize(boost::json::object{{"name", "quartz"}}),
        cy.auth);
    return std::pair{shared.body.find(id) != std::string::npos,
                     found.body.find(id) != std::string::npos};
  };
  ASSERT_TRUE(listed(folder.ID).first);
  ASSERT_EQ(listed(single.ID), std::pair(true, true));

  ASSERT_EQ(unshare(ann, folder.ID, bob.id()).status, 200);
  ASSERT_EQ(idsCall("trash", ann, {single.ID}).status, 200);
  EXPECT_EQ(listed(folder.ID), std::pair(false, false));
  EXPECT_EQ(listed(single.ID), std::pair(false, false));
}

// A re-sharer ends the shares he made, never those of the owner or of other re-sharers.
TEST_F(RightsReshareApiTest, AReSharerEndsOnlyTheSharesHeMade) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy"), dan = person("Dan");
  const File folder = env->AddItem(ann.user, env->root, "Board", true);
  const File a = env->AddItem(ann.user, folder, "a.txt", false, "aaa");
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", true, false).status, 200);
  ASSERT_EQ(share(ann, folder.ID, {cy.id()}).status, 200);
  ASSERT_EQ(share(bob, folder.ID, {dan.id()}).status, 200);

  const HttpResponse refused = unshare(bob, folder.ID, cy.id());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(download(cy, a.ID), 200);
  EXPECT_EQ(userRows(folder.ID).count(cy.id()), 1u);
  EXPECT_EQ(userRows(a.ID).count(cy.id()), 1u);

  // His own grant he may take back (this already holds), and the owner may end any.
  EXPECT_EQ(unshare(bob, folder.ID, dan.id()).status, 200);
  EXPECT_EQ(download(dan, a.ID), 404);
  EXPECT_EQ(unshare(ann, folder.ID, cy.id()).status, 200);
  EXPECT_EQ(download(cy, a.ID), 404);
}

}  // namespace
