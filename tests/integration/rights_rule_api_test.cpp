// The access rule where rights derive from the tree and from other grants, over real HTTP: the
// owner of a folder holds every right on what collaborators add to it; a re-sharer's grants end
// with his own, also on items added after he passed the folder on; an item moved out of a
// shared folder leaves its grants; narrowing a folder's share narrows what it gave below; a
// link update is capped as the link was; the zip and the details of a re-sharer's recipient
// end with the re-sharer's right.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/dates.h"
#include "support/rights_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpResponse;
using orvalis::testing::LocalDateInDays;

class RightsRuleApiTest : public orvalis::testing::RightsSuite {
 public:
  // The entry of `userID` in the details of `itemID` as `as` sees them; null when absent.
  boost::json::value detailsEntry(const Person& as, const std::string& itemID,
                                  const std::string& userID) {
    const HttpResponse res = client_->Get("/api/files/details/" + itemID, as.auth);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return nullptr;
    const boost::json::value shown = boost::json::parse(res.body);
    const auto& users = shown.at("sharedUsers");
    if (!users.is_array()) return nullptr;
    for (const auto& u : users.as_array()) {
      if (u.at("id").as_string() == userID) return u;
    }
    return nullptr;
  }
  // The names inside the zip of a folder as `as` downloads it; empty when refused.
  std::string zipOf(const Person& as, const std::string& folderID) {
    const HttpResponse res = client_->Get("/api/files/download/" + folderID, as.auth);
    return res.status == 200 ? res.body : "";
  }
};

// Ann's folder, where Bob (who may edit) adds a folder of his own with a document in it.
TEST_F(RightsRuleApiTest, TheFoldersOwnerHoldsEveryRightOnWhatCollaboratorsAdd) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File team = env->AddItem(ann.user, env->root, "Team", true);
  ASSERT_EQ(share(ann, team.ID, {bob.id()}, "", false, true).status, 200);
  const std::string sub = idOf(createFolder(bob, "Bobs", team.ID));
  ASSERT_FALSE(sub.empty());
  const std::string doc = idOf(createDocument(bob, "notes", sub));
  ASSERT_FALSE(doc.empty());

  // She reads, writes in his folder, renames and shares what he made.
  EXPECT_EQ(download(ann, doc), 200);
  EXPECT_EQ(createDocument(ann, "hers", sub).status, 200);
  EXPECT_EQ(rename(ann, doc, "renamed.txt").status, 200);
  EXPECT_EQ(share(ann, team.ID, {cy.id()}).status, 200);
  EXPECT_EQ(download(cy, doc), 200) << "her share of the folder carries what Bob added";

  // Her link of the folder shows his folder to a visitor.
  const std::string token = linkToken(ann, team.ID);
  ASSERT_FALSE(token.empty());
  const auto names = publicChildren(token);
  EXPECT_NE(std::ranges::find(names, "Bobs"), names.end());

  // She moves her folder with everything in it.
  const File archive = env->AddItem(ann.user, env->root, "Archive", true);
  ASSERT_EQ(move(ann, {team.ID}, archive.ID).status, 200);
  EXPECT_EQ(download(ann, doc), 200);
  EXPECT_EQ(download(bob, doc), 200) << "Bob still owns what he made";
}

// Bob may share Ann's folder on, and passes it to Cy; items added afterwards reach Cy only
// while Bob's own grant (with re-share) holds.
TEST_F(RightsRuleApiTest, AReSharersRecipientLosesLaterItemsWithTheReSharersRight) {
  struct Case {
    const char* how;
    bool unshare;  // else Bob keeps his share without re-share
  };
  for (const Case c : {Case{"Bob unshared", true}, Case{"Bob loses re-share", false}}) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
    const File team = env->AddItem(ann.user, env->root, "Team", true);
    ASSERT_EQ(share(ann, team.ID, {bob.id()}, "", true, true).status, 200);
    ASSERT_EQ(share(bob, team.ID, {cy.id()}).status, 200);
    const std::string later = idOf(createDocument(ann, "later", team.ID));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(download(cy, later), 200);

    if (c.unshare) {
      ASSERT_EQ(unshare(ann, team.ID, bob.id()).status, 200);
    } else {
      ASSERT_EQ(updateShare(ann, team.ID, bob.id(), "", false, true).status, 200);
    }
    EXPECT_EQ(download(cy, later), 404);
    EXPECT_EQ(download(cy, team.ID), 404);
  }
}

TEST_F(RightsRuleApiTest, AnItemMovedOutOfASharedFolderLeavesItsRecipients) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File team = env->AddItem(ann.user, env->root, "Team", true);
  const File mine = env->AddItem(ann.user, env->root, "Mine", true);
  const std::string doc = idOf(createDocument(ann, "plan", team.ID));
  const std::string sub = idOf(createFolder(ann, "Sub", team.ID));
  const std::string deep = idOf(createDocument(ann, "deep", sub));
  ASSERT_FALSE(doc.empty() || sub.empty() || deep.empty());
  ASSERT_EQ(share(ann, team.ID, {bob.id()}).status, 200);
  EXPECT_EQ(download(bob, doc), 200);
  EXPECT_EQ(download(bob, deep), 200);

  ASSERT_EQ(move(ann, {doc, sub}, mine.ID).status, 200);
  EXPECT_EQ(download(bob, doc), 404);
  EXPECT_EQ(download(bob, sub), 404);
  EXPECT_EQ(download(bob, deep), 404);

  // Back in, the items take the folder's grant again.
  ASSERT_EQ(move(ann, {doc, sub}, team.ID).status, 200);
  EXPECT_EQ(download(bob, doc), 200);
  EXPECT_EQ(download(bob, deep), 200);
}

TEST_F(RightsRuleApiTest, NarrowingAFoldersShareNarrowsTheItemsBelow) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File team = env->AddItem(ann.user, env->root, "Team", true);
  const std::string doc = idOf(createDocument(ann, "plan", team.ID));
  ASSERT_FALSE(doc.empty());
  ASSERT_EQ(share(ann, team.ID, {bob.id()}, "", true, true).status, 200);
  EXPECT_EQ(rename(bob, doc, "bobs.txt").status, 200);

  ASSERT_EQ(updateShare(ann, team.ID, bob.id(), "", false, false).status, 200);
  EXPECT_EQ(rename(bob, doc, "again.txt").status, 403);
  EXPECT_EQ(createDocument(bob, "more", team.ID).status, 403);
  EXPECT_EQ(userRows(doc)[bob.id()], "|000");

  // Widening gives it back below.
  ASSERT_EQ(updateShare(ann, team.ID, bob.id(), "", false, true).status, 200);
  EXPECT_EQ(rename(bob, doc, "again.txt").status, 200);
}

TEST_F(RightsRuleApiTest, ARepeatedShareWithOtherRightsChangesTheGrant) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File doc = env->AddItem(ann.user, env->root, "doc.txt", false, "x");
  ASSERT_EQ(share(ann, doc.ID, {bob.id()}).status, 200);
  EXPECT_EQ(rename(bob, doc.ID, "bobs.txt").status, 403);
  ASSERT_EQ(share(ann, doc.ID, {bob.id()}, "", false, true).status, 200);
  EXPECT_EQ(rename(bob, doc.ID, "bobs.txt").status, 200);
}

// Cy holds the item from Ann and, separately, from Bob: ending one grant leaves the other.
TEST_F(RightsRuleApiTest, AnOwnersShareAndAReShareAreTwoGrants) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File doc = env->AddItem(ann.user, env->root, "doc.txt", false, "x");
  ASSERT_EQ(share(ann, doc.ID, {bob.id()}, "", true, false).status, 200);
  ASSERT_EQ(share(ann, doc.ID, {cy.id()}).status, 200);
  ASSERT_EQ(share(bob, doc.ID, {cy.id()}).status, 200);
  ASSERT_EQ(unshare(bob, doc.ID, cy.id()).status, 200);
  EXPECT_EQ(download(cy, doc.ID), 200) << "Ann's own share of it stays";
}

TEST_F(RightsRuleApiTest, ARecipientsLinkUpdateIsCappedByHisRight) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File doc = env->AddItem(ann.user, env->root, "doc.txt", false, "x");
  const std::string until = LocalDateInDays(7);
  ASSERT_EQ(share(ann, doc.ID, {bob.id()}, until, true, false).status, 200);
  const std::string token = linkToken(bob, doc.ID);
  ASSERT_FALSE(token.empty());

  const HttpResponse res = client_->Post(
      "/api/link/update",
      boost::json::serialize(boost::json::object{{"Token", token},
                                                 {"Expiration", LocalDateInDays(30)},
                                                 {"PasswordProtected", false},
                                                 {"Password", ""},
                                                 {"Message", "m"},
                                                 {"AllowDownload", true},
                                                 {"AllowUpload", true}}),
      bob.auth);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto rows = env->Rows(
      "SELECT expiration, allow_upload FROM external_share WHERE share_token = ?", {token});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], until);
  EXPECT_EQ(rows[0][1], "0") << "Bob may not edit, so his link takes no uploads";
}

// Bob may share Ann's folder on and edit it; he passes it to Cy with the edit right. Ann then
// takes Bob's edit right, and one item below, away from him.
TEST_F(RightsRuleApiTest, TheZipAndDetailsOfAReSharersRecipientEndWithHisRight) {
  const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
  const File team = env->AddItem(ann.user, env->root, "Team", true);
  const File kept = env->AddItem(ann.user, team, "kept.txt", false, "kept-bytes");
  const File taken = env->AddItem(ann.user, team, "taken.txt", false, "taken-bytes");
  ASSERT_EQ(share(ann, team.ID, {bob.id()}, "", true, true).status, 200);
  ASSERT_EQ(share(bob, team.ID, {cy.id()}, "", false, true).status, 200);
  EXPECT_NE(zipOf(cy, team.ID).find("taken.txt"), std::string::npos);

  ASSERT_EQ(updateShare(ann, team.ID, bob.id(), "", true, false).status, 200);
  ASSERT_EQ(unshare(ann, taken.ID, bob.id()).status, 200);

  const std::string zip = zipOf(cy, team.ID);
  EXPECT_NE(zip.find("kept.txt"), std::string::npos);
  EXPECT_EQ(zip.find("taken.txt"), std::string::npos);
  EXPECT_EQ(download(cy, taken.ID), 404);
  const boost::json::value entry = detailsEntry(cy, team.ID, cy.id());
  ASSERT_TRUE(entry.is_object());
  EXPECT_FALSE(entry.at("allowEdit").as_bool());
}

}  // namespace

namespace {

using namespace orvalis;

class RightsRestoreApiTest : public orvalis::testing::RightsSuite {};

// Ann put plan.txt in the trash, then its folder: restoring the file brings the folder back
// with it, as the folder is hers.
TEST_F(RightsRestoreApiTest, RestoringIntoOnesOwnTrashedFolderBringsTheFolderBack) {
  const Person ann = person("Ann");
  const File folder = env->AddItem(ann.user, env->root, "Plans", true);
  const File plan = env->AddItem(ann.user, folder, "plan.txt", false, "p");
  ASSERT_EQ(idsCall("trash", ann, {plan.ID}).status, 200);
  ASSERT_EQ(idsCall("trash", ann, {folder.ID}).status, 200);
  ASSERT_TRUE(trashed(folder.ID));

  EXPECT_EQ(idsCall("restore", ann, {plan.ID}).status, 200);
  EXPECT_FALSE(trashed(plan.ID));
  EXPECT_FALSE(trashed(folder.ID));
  EXPECT_EQ(download(ann, plan.ID), 200);
}

}  // namespace

namespace {

using namespace orvalis;

class PublicHeadApiTest : public orvalis::testing::RightsSuite {};

// A HEAD fetches no bytes, so the owner hears of no download.
TEST_F(PublicHeadApiTest, AHeadOfAPublicDownloadReportsNothing) {
  const Person ann = person("Ann");
  const File doc = env->AddItem(ann.user, env->root, "doc.txt", false, "bytes");
  const std::string token = linkToken(ann, doc.ID);
  ASSERT_FALSE(token.empty());
  auto reports = [&] {
    return env->Rows("SELECT COUNT(*) FROM activity WHERE item_id = ? AND type = ?",
                     {doc.ID, "file_download"})[0][0];
  };
  const auto head =
      orvalis::testing::HttpClient(env->Port()).Send("HEAD", "/api/public/download/" + token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(reports(), "0");
  EXPECT_EQ(publicDownload(token), 200);
  EXPECT_EQ(reports(), "1");
}

}  // namespace
