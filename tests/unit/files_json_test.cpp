// The JSON forms of the file records and the literal LIKE patterns of subtree reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/file.h"
#include "domain/file_details.h"
#include "platform/json/json_writer.h"
#include "store/sqlstore/file_store.h"

namespace {

using namespace orvalis;

// Stored details (Path, the stored Name, Trash) are not written. The output's "name" is the
// DisplayName. Unset flags come out false, and an empty children or metadata list comes out as
// null.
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

// Value and Fields are JSON values and are written as such, a number and an array here, not as
// quoted strings.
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
  // Empty sharedUsers and sharedLinks still come out as [], unlike metadata on a File, which comes
  // out as null.
  EXPECT_EQ(platform::json::Serialize(ToJson(d)),
            R"({"id":"f1","type":"inode/directory","owner":"Ann Lee","modified":2,"created":1,)"
            R"("sharedUsers":[],"sharedLinks":[]})");

  SharedUsers u;
  u.ID = "u2";
  u.Owner = true;
  u.Name = "Bo";
  // FileID has no key in the user object. Unset strings come out as "" and unset flags as false.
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

// The escapes every answer has always had: "<", ">", "&", the line separators and control
// characters as \u escapes, invalid UTF-8 replaced, valid sequences copied as they are.
TEST(FilesJsonTest, QuoteEscapesAsEver) {
  // Rows cover the escaping rules. DEL (0x7f) stays raw while bytes below 0x20 are escaped. U+2028
  // and U+2029 are escaped but U+2027 is not. Each byte of an invalid sequence becomes its own
  // U+FFFD, so the three-byte surrogate gives three. The NUL row builds its string with an
  // explicit length so the NUL is kept.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      {"x\xff", R"("x\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},            // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {std::string("n\0l", 3), R"("n\u0000l")"},
      // Runs longer than a word, with bytes to escape or check at various offsets in one.
      {"0123456789<abcdefgh>ijklmno&pqrstuvw\"xyz",
       R"("0123456789\u003cabcdefgh\u003eijklmno\u0026pqrstuvw\"xyz")"},
      {"abcdefghij\x1fklmnopqrs\x7ftuvwxyz\xc3\xa9",
       "\"abcdefghij\\u001fklmnopqrs\x7ftuvwxyz\xc3\xa9\""},
      {"abcdefgh\xe2\x80\xa8" "abcdefgh\xff" "abcdefg", R"("abcdefgh\u2028abcdefgh\ufffdabcdefg")"},
  };
  // Quote supplies the surrounding double quotes itself.
  for (const auto& c : cases) EXPECT_EQ(platform::json::Quote(c.in), c.out) << c.in;
}

// A listing written straight from the records reads exactly as its tree would.
TEST(FilesJsonTest, ListingTextMatchesTheTreeForm) {
  EXPECT_EQ(ToJsonText(std::vector<File>{}), "[]");
  // The first file stresses escaping, a negative size and both int64 extremes. The second sets the
  // boolean flags. The third holds two copies of an entry whose value nests an object, a null and
  // an array.
  std::vector<File> files(3);
  files[0].ID = "a<1>";
  files[0].DisplayName = "R\xc3\xa9sum\xc3\xa9 \"final\" & co\xe2\x80\xa8\xff.txt";
  files[0].Size = -1;
  files[0].Created = INT64_MIN;
  files[0].Modified = INT64_MAX;
  files[1].IsFolder = true;
  files[1].Favourite = true;
  files[1].Shared = true;
  FileMetadataEntry e;
  e.ID = "m1";
  e.Title = "T\tab";
  e.Value = boost::json::object{{"k", 1.5}, {"n", nullptr}, {"l", boost::json::array{1, "x"}}};
  e.Fields = "";
  files[2].Metadata = {e, e};
  // ToJsonText writes the text directly from the records, and must match byte for byte the tree
  // that ToJson builds once serialized.
  EXPECT_EQ(ToJsonText(files), platform::json::Serialize(ToJson(files)));

  // Written in pieces, "[" + pieces joined by "," + "]" is the same text, however it is cut.
  for (std::size_t cut = 1; cut < files.size(); ++cut) {
    // For each cut from 1 to size minus 1, head and tail are written separately and joined with
    // one comma. ToJsonItems therefore writes neither brackets nor a leading or trailing comma.
    const std::vector<File> head(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<File> tail(files.begin() + static_cast<std::ptrdiff_t>(cut), files.end());
    EXPECT_EQ("[" + ToJsonItems(head) + "," + ToJsonItems(tail) + "]", ToJsonText(files)) << cut;
  }
  EXPECT_EQ("[" + ToJsonItems(files) + "]", ToJsonText(files));
}

// EscapeLike puts a backslash before "_", "%" and the backslash itself, so a path used in a LIKE
// pattern matches only its own text.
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
