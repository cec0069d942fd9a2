// The JSON forms of the file records and the literal LIKE patterns of subtree reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/file.h"
#include "domain/file_details.h"
#include "platform/json/json_writer.h"
#include "store/sqlstore/file_store.h"

namespace {

using namespace orvalis;

TEST(FilesJsonTest, FileWritesEveryKeyInOrderAndHidesLocation) {
  File f;
  f.ID = "f1";
  f.Owner = "u1";
  f.Parent = "p1";
  f.Storage = "n1";
  f.Path = "/secret/path";
  f.Name = "stored-name";
  f.DisplayName = "Report.docx";
  f.Shared = true;
  f.Size = 42;
  f.Type = "text/plain";
  f.Expiration = "2030-01-02";
  f.AllowReShare = true;
  f.Created = 10;
  f.Modified = 20;
  f.Trash = true;
  EXPECT_EQ(platform::json::Serialize(ToJson(f)),
            R"({"id":"f1","owner":"u1","parentDir":"p1","storage":"n1","name":"Report.docx",)"
            R"("shared":true,"children":null,"size":42,"type":"text/plain","metadata":null,)"
            R"("isFolder":false,"favourite":false,"expiration":"2030-01-02","allowReshare":true,)"
            R"("allowEdit":false,"allowEditMeta":false,"created":10,"modified":20})");
}

TEST(FilesJsonTest, MetadataEntriesKeepTheirDecodedValues) {
  File f;
  FileMetadataEntry e;
  e.ID = "m1";
  e.Title = "Stage";
  e.Type = "number";
  e.FileID = "f1";
  e.MetadataID = "d1";
  e.Value = 5;
  e.Fields = boost::json::array{"a", "b"};
  e.Created = 1;
  e.Updated = 1;
  f.Metadata.push_back(e);
  const auto v = ToJson(f);
  EXPECT_EQ(platform::json::Serialize(v.at("metadata")),
            R"([{"id":"m1","title":"Stage","type":"number","file_id":"f1","metadata_id":"d1",)"
            R"("value":5,"fields":["a","b"],"created":1,"updated":1}])");
}

TEST(FilesJsonTest, DetailsAlwaysListLinksAndUsers) {
  FileDetails d;
  d.ID = "f1";
  d.Type = "inode/directory";
  d.Owner = "Ann Lee";
  d.Modified = 2;
  d.Created = 1;
  EXPECT_EQ(platform::json::Serialize(ToJson(d)),
            R"({"id":"f1","type":"inode/directory","owner":"Ann Lee","modified":2,"created":1,)"
            R"("sharedUsers":[],"sharedLinks":[]})");

  SharedUsers u;
  u.ID = "u2";
  u.Owner = true;
  u.Name = "Bo";
  u.FileID = 7;  // never written
  SharedLinks l;
  l.ID = "tok";
  l.FullName = "Ann Lee";
  l.ShareTime = 3;
  l.Message = "<hi>";
  d.SharedUsers.push_back(u);
  d.SharedLinks.push_back(l);
  EXPECT_EQ(platform::json::Serialize(ToJson(d).at("sharedUsers")),
            R"([{"id":"u2","owner":true,"name":"Bo","lastname":"","email":"","photo":"",)"
            R"("expiration":"","allowReshare":false,"allowEdit":false,"allowEditMeta":false}])");
  EXPECT_EQ(platform::json::Serialize(ToJson(d).at("sharedLinks")),
            R"([{"id":"tok","name":"Ann Lee","shareTime":3,"expiration":"",)"
            R"("passwordProtected":false,"allowDownload":false,"allowUpload":false,)"
            R"("message":"\u003chi\u003e"}])");
}

TEST(FilesJsonTest, LikePatternsMatchOnlyThemselves) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/d/a", "/d/a"},
      {"/d/a_b", "/d/a\\_b"},
      {"/d/50%", "/d/50\\%"},
      {"/d/back\\slash", "/d/back\\\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlstore::EscapeLike(c.in), c.out) << c.in;
}

}  // namespace
