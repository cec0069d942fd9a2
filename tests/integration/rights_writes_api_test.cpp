// Writing into what others own, over real HTTP: a view-only recipient reads only; a new item of
// a shared folder gives each recipient his own right on the folder, never the creator's; and a
// trashed item is out of everybody's reach but its owner's trash, back only where he may write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/dates.h"
#include "support/rights_suite.h"

namespace {

using namespace orvalis;
using orvalis::testing::HttpResponse;
using orvalis::testing::LocalDateInDays;

class RightsWritesApiTest : public orvalis::testing::RightsSuite {
 public:
  static std::size_t children(const File& folder) {
    return std::stoul(
        env->Rows("SELECT COUNT(*) FROM file_cache WHERE parent = ?", {folder.ID}).at(0).at(0));
  }
  static std::string nameOf(const std::string& id) {
    return env->Rows("SELECT name FROM file_cache WHERE id = ?", {id}).at(0).at(0);
  }

  // An anonymous upload of one part through the link; the new file's ID ("" on failure).
  std::string visitorUploads(const std::string& token, const std::string& name,
                             const std::string& bytes) {
    static const std::string boundary = "----ov-rights-visitor-9w";
    orvalis::testing::HttpClient visitor(env->Port());
    auto post = [&](const std::string& query, const orvalis::testing::FormFields& fields,
                    const std::optional<std::string>& file) {
      return visitor.Post("/api/public/upload/" + token + query,
                          orvalis::testing::MultipartBody(boundary, fields, file),
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    };
    const HttpResponse started =
        post("?action=start", {{"name", name}, {"type", "text/plain"}}, "");
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return "";
    const std::string id(boost::json::parse(started.body).as_string());
    EXPECT_EQ(post("", {{"id", id}, {"part", orvalis::testing::PartName(0)}}, bytes).status, 200);
    const HttpResponse done =
        post("?action=finish", {{"id", id}, {"full_size", std::to_string(bytes.size())}}, {});
    EXPECT_EQ(done.status, 200) << done.body;
    return done.status == 200 ? id : "";
  }
};

// Each write into Ann's shared folder, by a recipient who may share on but not edit, and by one
// who may edit.
TEST_F(RightsWritesApiTest, WritingIntoASharedFolderTakesTheEditRight) {
  struct Case {
    const char* route;
    std::function<HttpResponse(RightsWritesApiTest&, const Person& as, const File& folder,
                               const File& theirs, const File& annsFile)>
        write;
    bool adds;  // a child of the folder on success
  };
  const Case cases[] = {
      {"create-folder",
       [](RightsWritesApiTest& t, const Person& as, const File& folder, const File&,
          const File&) { return t.createFolder(as, "New", folder.ID); },
       true},
      {"create-document",
       [](RightsWritesApiTest& t, const Person& as, const File& folder, const File&,
          const File&) { return t.createDocument(as, "Note", folder.ID); },
       true},
      {"upload",
       [](RightsWritesApiTest& t, const Person& as, const File& folder, const File&,
          const File&) { return t.upload(as, folder.ID, "up.txt", "bytes"); },
       true},
      {"move an own file in",
       [](RightsWritesApiTest& t, const Person& as, const File& folder, const File& theirs,
          const File&) { return t.move(as, {theirs.ID}, folder.ID); },
       true},
      {"rename the owner's file",
       [](RightsWritesApiTest& t, const Person& as, const File&, const File&,
          const File& annsFile) { return t.rename(as, annsFile.ID, "renamed.txt"); },
       false},
  };
  for (const Case& c : cases) {
    for (const bool edit : {false, true}) {
      SCOPED_TRACE(std::string(c.route) + (edit ? " by an editor" : " by a view-only recipient"));
      const Person ann = person("Ann"), bob = person("Bob");
      const File folder = env->AddItem(ann.user, env->root, "Shared", true);
      const File annsFile = env->AddItem(ann.user, folder, "ann.txt", false, "a");
      const File theirs = env->AddItem(bob.user, env->root, "bob.txt", false, "b");
      ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", /*reshare=*/true, edit).status, 200);
      const std::size_t before = children(folder);

      const HttpResponse res = c.write(*this, bob, folder, theirs, annsFile);
      if (edit) {
        EXPECT_EQ(res.status, 200) << res.body;
        continue;
      }
      EXPECT_EQ(res.status, 403) << res.body;
      EXPECT_EQ(children(folder), before);
      EXPECT_EQ(nameOf(annsFile.ID), "ann.txt");
    }
  }
}

// Bob starts an upload into Ann's folder while he may edit there; once his share turns view-only,
// neither the part nor the finish goes through and no file appears.
TEST_F(RightsWritesApiTest, AnUploadStopsWhenTheEditRightEnds) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File folder = env->AddItem(ann.user, env->root, "Inbox", true);
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", false, true).status, 200);
  const HttpResponse started = uploadStart(bob, folder.ID, "late.txt");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id(boost::json::parse(started.body).as_string());

  ASSERT_EQ(updateShare(ann, folder.ID, bob.id(), "", false, false).status, 200);
  EXPECT_EQ(uploadPart(bob, folder.ID, id, "bytes").status, 403);
  EXPECT_EQ(uploadFinish(bob, folder.ID, id, 5).status, 403);
  const auto sizes = env->Rows("SELECT size FROM file_cache WHERE id = ?", {id});
  ASSERT_EQ(sizes.size(), 1u) << "the pending record stays for the sweep";
  EXPECT_EQ(sizes[0][0], "0");
  EXPECT_TRUE(env->Rows("SELECT 1 FROM upload_parts WHERE upload_id = ?", {id}).empty());
}

// Bob may edit until next week, Cy may only read, Dan's share ran out yesterday. Whoever adds an
// item, and however, each of them gets his own row on the folder again, the owner a plain row.
TEST_F(RightsWritesApiTest, ANewItemGivesEachRecipientHisOwnRightOnTheFolder) {
  struct Case {
    const char* how;
    bool byOwner;
    std::function<std::string(RightsWritesApiTest&, const Person& as, const File& folder)> add;
  };
  const Case cases[] = {
      {"document created by the editor", false,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         return idOf(t.createDocument(as, "Plan", folder.ID));
       }},
      {"folder created by the editor", false,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         return idOf(t.createFolder(as, "Drafts", folder.ID));
       }},
      {"file uploaded by the editor", false,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         return idOf(t.upload(as, folder.ID, "up.txt", "uploaded"));
       }},
      {"own file moved in by the editor", false,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         const File own = env->AddItem(as.user, env->root, "moved.txt", false, "m");
         EXPECT_EQ(t.move(as, {own.ID}, folder.ID).status, 200);
         return own.ID;
       }},
      {"document created by the owner", true,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         return idOf(t.createDocument(as, "Minutes", folder.ID));
       }},
      // The file is the owner's, as if he had uploaded it himself.
      {"file uploaded by a visitor through the owner's link", true,
       [](RightsWritesApiTest& t, const Person& as, const File& folder) {
         return t.visitorUploads(t.linkToken(as, folder.ID, "", /*upload=*/true), "drop.txt",
                                 "dropped");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy"), dan = person("Dan");
    const File folder = env->AddItem(ann.user, env->root, "Team", true);
    const std::string nextWeek = LocalDateInDays(7), yesterday = LocalDateInDays(-1);
    ASSERT_EQ(share(ann, folder.ID, {bob.id()}, nextWeek, true, true).status, 200);
    ASSERT_EQ(share(ann, folder.ID, {cy.id()}).status, 200);
    env->ShareRow(folder, dan.user, env->root.ID, yesterday);

    const std::string item = c.add(*this, c.byOwner ? ann : bob, folder);
    ASSERT_FALSE(item.empty());
    auto rows = userRows(item);
    if (c.byOwner) {
      EXPECT_EQ(rows[bob.id()], nextWeek + "|110");
      EXPECT_EQ(rows.count(ann.id()), 0u);
    } else {
      EXPECT_EQ(rows[ann.id()], "|000") << "the owner's row";
      EXPECT_EQ(rows.count(bob.id()), 0u);
    }
    EXPECT_EQ(rows[cy.id()], "|000") << "Cy may only read, and without end";
    if (rows.count(dan.id()) != 0) {
      EXPECT_EQ(rows[dan.id()], yesterday + "|000");
    }
    EXPECT_EQ(download(dan, item), 404) << "Dan's share has run out";
    EXPECT_EQ(rename(cy, item, "cy-renamed").status, 403);
  }
}

// Ann trashes a file of her folder shared with Bob, and a file shared with him by itself: he can
// neither open, rename nor list either, nor reach them through her link.
TEST_F(RightsWritesApiTest, ATrashedItemIsOutOfEveryRecipientsReach) {
  const Person ann = person("Ann"), bob = person("Bob");
  const File folder = env->AddItem(ann.user, env->root, "Kept", true);
  const File inside = env->AddItem(ann.user, folder, "inside.txt", false, "i");
  const File alone = env->AddItem(ann.user, env->root, "alone.txt", false, "a");
  ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", false, true).status, 200);
  ASSERT_EQ(share(ann, alone.ID, {bob.id()}, "", false, true).status, 200);
  const std::string top = linkToken(ann, folder.ID);
  const std::string insideToken = childToken(top, inside.ID);
  ASSERT_EQ(download(bob, inside.ID), 200);

  ASSERT_EQ(idsCall("trash", ann, {inside.ID, alone.ID}).status, 200);
  ASSERT_TRUE(trashed(inside.ID) && trashed(alone.ID));
  for (const File* f : {&inside, &alone}) {
    SCOPED_TRACE(f->Name);
    EXPECT_EQ(download(bob, f->ID), 404);
    EXPECT_EQ(client_->Get("/api/files/details/" + f->ID, bob.auth).status, 404);
    EXPECT_NE(rename(bob, f->ID, "back.txt").status, 200);
    EXPECT_EQ(nameOf(f->ID), f->Name);
  }
  const HttpResponse shared = client_->Get("/api/files/get-shared", bob.auth);
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body.find(alone.ID), std::string::npos) << shared.body;
  const HttpResponse listed = client_->Get("/api/files/load-files/" + folder.ID, bob.auth);
  EXPECT_EQ(listed.body.find(inside.ID), std::string::npos) << listed.body;
  EXPECT_NE(publicDownload(insideToken), 200);

  // Ann's trash view still holds both.
  const HttpResponse deleted = client_->Get("/api/files/deleted", ann.auth);
  EXPECT_NE(deleted.body.find(inside.ID), std::string::npos);
  EXPECT_NE(deleted.body.find(alone.ID), std::string::npos);
}

// Bob's file lay in Ann's folder. Once he may no longer write there, restoring it is refused and
// it stays in his trash; a file of his own drive comes back as before.
TEST_F(RightsWritesApiTest, RestoreNeedsTheRightToWriteWhereTheItemWas) {
  struct Case {
    const char* how;
    std::function<void(RightsWritesApiTest&, const Person& ann, const Person& bob,
                       const File& folder)>
        lose;
  };
  const Case cases[] = {
      {"unshared",
       [](RightsWritesApiTest& t, const Person& ann, const Person& bob, const File& folder) {
         EXPECT_EQ(t.unshare(ann, folder.ID, bob.id()).status, 200);
       }},
      {"made view-only",
       [](RightsWritesApiTest& t, const Person& ann, const Person& bob, const File& folder) {
         EXPECT_EQ(t.updateShare(ann, folder.ID, bob.id(), "", false, false).status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Person ann = person("Ann"), bob = person("Bob");
    const File folder = env->AddItem(ann.user, env->root, "Joint", true);
    ASSERT_EQ(share(ann, folder.ID, {bob.id()}, "", false, true).status, 200);
    const std::string doc = idOf(createDocument(bob, "Mine", folder.ID));
    ASSERT_FALSE(doc.empty());
    ASSERT_EQ(idsCall("trash", bob, {doc}).status, 200);
    ASSERT_TRUE(trashed(doc));

    c.lose(*this, ann, bob, folder);
    const HttpResponse res = idsCall("restore", bob, {doc});
    EXPECT_NE(res.status, 200) << res.body;
    EXPECT_TRUE(trashed(doc));
    EXPECT_NE(client_->Get("/api/files/deleted", bob.auth).body.find(doc), std::string::npos);
  }

  const Person bob = person("Bob");
  const File own = env->AddItem(bob.user, env->root, "own.txt", false, "o");
  ASSERT_EQ(idsCall("trash", bob, {own.ID}).status, 200);
  EXPECT_EQ(idsCall("restore", bob, {own.ID}).status, 200);
  EXPECT_FALSE(trashed(own.ID));
}

}  // namespace
