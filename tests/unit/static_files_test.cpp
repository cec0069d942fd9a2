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

}  // namespace
