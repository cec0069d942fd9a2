// The file tree server's kept small files: a kept file answers as the file itself would, and a
// file that was written, touched back to its old time, or replaced is read again; ranges,
// conditional requests and large files keep their own ways.
#include "platform/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using platform::http::FileServer;
using platform::http::Request;
using platform::http::Response;

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The body as a client gets it, whether kept bytes or a range of the file.
std::string bodyOf(const Response& res) {
  if (res.Kind() == Response::BodyKind::Text) return std::string(res.Text());
  std::string out;
  for (const auto& part : res.Parts()) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
      continue;
    }
    const auto& range = std::get<platform::http::FileRange>(part);
    std::string bytes(range.length, '\0');
    EXPECT_EQ(::pread(range.file->Fd(), bytes.data(), bytes.size(),
                      static_cast<off_t>(range.offset)),
              static_cast<ssize_t>(range.length));
    out += bytes;
  }
  return out;
}

Response get(const FileServer& fs, const std::string& path, platform::http::Headers h = {}) {
  auto req = Request::Make("GET", path, std::move(h));
  EXPECT_TRUE(req);
  return fs.Serve(*req);
}

TEST(StaticFilesTest, AKeptFileAnswersAsTheFileAndFollowsItsChanges) {
  orvalis::testing::TempDir dir;
  const auto file = dir.path() / "app.css";
  writeFile(file, "body { color: red; }");
  FileServer fs(dir.str());

  const Response first = get(fs, "/app.css");
  const Response kept = get(fs, "/app.css");
  EXPECT_EQ(kept.Kind(), Response::BodyKind::Text);  // from memory, not the file
  EXPECT_EQ(kept.Status(), first.Status());
  EXPECT_EQ(bodyOf(kept), "body { color: red; }");
  EXPECT_EQ(kept.Header().Fields(), first.Header().Fields());

  // Written in place with the same length and touched back to its old time: the change time
  // still tells.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  writeFile(file, "body { color: tan; }");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(bodyOf(get(fs, "/app.css")), "body { color: tan; }");

  // Replaced by another file under the same name.
  writeFile(dir.path() / "next.css", "p {}");
  std::filesystem::rename(dir.path() / "next.css", file);
  EXPECT_EQ(bodyOf(get(fs, "/app.css")), "p {}");
  EXPECT_EQ(bodyOf(get(fs, "/app.css")), "p {}");

  // Gone: no kept copy answers for it.
  std::filesystem::remove(file);
  EXPECT_EQ(get(fs, "/app.css").Status(), 404);
}

// Each thread keeps its own view of the kept files: one that saw the file before another
// thread kept its new version still answers with the new bytes.
TEST(StaticFilesTest, AThreadThatKeptAnOldVersionAnswersWithTheNewOne) {
  orvalis::testing::TempDir dir;
  const auto file = dir.path() / "app.js";
  writeFile(file, "let a = 1;");
  FileServer fs(dir.str());
  get(fs, "/app.js");
  EXPECT_EQ(get(fs, "/app.js").Kind(), Response::BodyKind::Text);

  writeFile(dir.path() / "next.js", "let b = 22;");
  std::filesystem::rename(dir.path() / "next.js", file);
  std::string other;
  std::thread([&] {
    get(fs, "/app.js");  // the other thread reads the new file and keeps it
    other = bodyOf(get(fs, "/app.js"));
  }).join();
  EXPECT_EQ(other, "let b = 22;");
  const Response again = get(fs, "/app.js");
  EXPECT_EQ(again.Kind(), Response::BodyKind::Text);  // the other thread's copy, from memory
  EXPECT_EQ(bodyOf(again), "let b = 22;");
}

TEST(StaticFilesTest, RangesConditionsAndLargeFilesKeepTheirWays) {
  orvalis::testing::TempDir dir;
  writeFile(dir.path() / "a.txt", "0123456789");
  writeFile(dir.path() / "big.txt", std::string(64 * 1024, 'b'));
  FileServer fs(dir.str());
  get(fs, "/a.txt");  // kept from here on

  platform::http::Headers range;
  range.Set("Range", "bytes=2-4");
  const Response part = get(fs, "/a.txt", range);
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(bodyOf(part), "234");

  const Response kept = get(fs, "/a.txt");
  platform::http::Headers since;
  since.Set("If-Modified-Since", std::string(kept.Header().Value("Last-Modified")));
  const Response notModified = get(fs, "/a.txt", since);
  EXPECT_EQ(notModified.Status(), 304);
  EXPECT_EQ(bodyOf(notModified), "");

  get(fs, "/big.txt");
  const Response big = get(fs, "/big.txt");
  EXPECT_EQ(big.Kind(), Response::BodyKind::Parts);  // too large to keep: the file itself
  EXPECT_EQ(bodyOf(big).size(), 64u * 1024);
}

// Two saves within one second keep one Last-Modified date: the entity tag still tells the
// versions apart, and a client holding the old tag gets the new bytes, whatever its date says.
TEST(StaticFilesTest, EntityTagsFollowEverySaveAndWinOverTheDate) {
  orvalis::testing::TempDir dir;
  const auto file = dir.path() / "doc.txt";
  writeFile(file, "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const auto at = [&](long nanos) {
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  at(100);
  FileServer fs(dir.str());
  const Response first = get(fs, "/doc.txt");
  const std::string tag(first.Header().Value("ETag"));
  const std::string date(first.Header().Value("Last-Modified"));
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(get(fs, "/doc.txt").Header().Value("ETag"), tag);  // the kept copy says the same

  struct Case {
    const char* name;
    const char* value;
    int status;
  };
  const std::string weak = "W/" + tag;
  const std::string listed = "\"other\", " + tag;
  const Case same[] = {
      {"If-None-Match", tag.c_str(), 304},
      {"If-None-Match", weak.c_str(), 304},
      {"If-None-Match", listed.c_str(), 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-Match", tag.c_str(), 200},
      {"If-Match", weak.c_str(), 412},
      {"If-Match", "\"other\"", 412},
  };
  for (const auto& c : same) {
    platform::http::Headers h;
    h.Set(c.name, c.value);
    const Response res = get(fs, "/doc.txt", h);
    EXPECT_EQ(res.Status(), c.status) << c.name << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(res.Header().Value("ETag"), tag);
    }
  }

  // Saved again within the same second, same length.
  writeFile(file, "again");
  at(900);
  platform::http::Headers both;
  both.Set("If-None-Match", tag);
  both.Set("If-Modified-Since", date);
  const Response changed = get(fs, "/doc.txt", both);
  EXPECT_EQ(changed.Status(), 200);
  EXPECT_EQ(bodyOf(changed), "again");
  EXPECT_EQ(changed.Header().Value("Last-Modified"), date);
  EXPECT_NE(changed.Header().Value("ETag"), tag);

  // A range of the old version is not a range of the new one.
  platform::http::Headers range;
  range.Set("Range", "bytes=0-1");
  range.Set("If-Range", tag);
  EXPECT_EQ(bodyOf(get(fs, "/doc.txt", range)), "again");
  range.Set("If-Range", std::string(changed.Header().Value("ETag")));
  EXPECT_EQ(bodyOf(get(fs, "/doc.txt", range)), "ag");

  // The single-file service (downloads) follows the same rules.
  auto req = Request::Make("GET", "/doc.txt", both);
  ASSERT_TRUE(req);
  Response w;
  platform::http::ServeFile(*req, w, file.string());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Value("ETag"), changed.Header().Value("ETag"));
}

}  // namespace
