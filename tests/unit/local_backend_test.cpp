// The local directory backend on a temporary directory: where keys land and which are refused,
// replace-on-write, composition of upload parts, copies, removal, and serving with ranges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/stale_temps.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "shared/filestore/file_backend.h"
#include "shared/filestore/local_file_backend.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace orvalis;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Gives some bytes, then fails: the shape of a client that drops mid-upload.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string head) : head_(std::move(head)) {}
  ReadResult Read(char* buf, std::size_t n) override {
    if (sent_) return std::unexpected(std::string("connection reset"));
    sent_ = true;
    const std::size_t take = std::min(n, head_.size());
    std::copy_n(head_.data(), take, buf);
    return take;
  }

 private:
  std::string head_;
  bool sent_ = false;
};

// The bytes of a response body, whether text or file ranges.
std::string bodyOf(const platform::http::Response& w) {
  if (w.Kind() == platform::http::Response::BodyKind::Text) return std::string(w.Text());
  std::string out;
  if (w.Kind() != platform::http::Response::BodyKind::Parts) return out;
  for (const auto& part : w.Parts()) {
    if (const auto* text = std::get_if<std::string>(&part)) {
      out += *text;
      continue;
    }
    const auto& range = std::get<platform::http::FileRange>(part);
    std::string chunk(range.length, '\0');
    const auto got =
        ::pread(range.file->Fd(), chunk.data(), chunk.size(), static_cast<off_t>(range.offset));
    out.append(chunk.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return out;
}

platform::http::Request request(std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::http::Headers h;
  for (const auto& [name, value] : headers) h.Set(name, value);
  return platform::http::Request::Make("GET", "/api/files/download/x", std::move(h)).value();
}

class LocalBackendTest : public ::testing::Test {
 protected:
  orvalis::testing::TempDir tmp_{"ov-local"};
  fs::path root_ = tmp_.path() / "data" / "files";
  LocalFileBackend backend_{root_.string()};

  void SetUp() override { fs::create_directories(root_); }

  FileResult<void> write(std::string_view key, const std::string& bytes) {
    StringReader r(bytes);
    return backend_.WriteFile(key, r, static_cast<std::int64_t>(bytes.size()));
  }
};

}  // namespace

TEST(FileBackendFactoryTest, PicksTheDriver) {
  auto ftp = NewFileBackend({"ftp", "data", "", "", "", "", false});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "no valid filestorage driver found");

  auto local = NewFileBackend({"local", "does/not/exist/yet", "", "", "", "", false});
  ASSERT_TRUE(local);  // the directory is neither checked nor created
  EXPECT_FALSE(fs::exists("does"));

  // An endpoint with a scheme cannot be used; no request is made to find out.
  auto s3 = NewFileBackend({"s3", "data", "k", "s", "b", "http://127.0.0.1:9", false});
  ASSERT_FALSE(s3);
  EXPECT_NE(s3.error().find("endpoint"), std::string::npos);
  EXPECT_TRUE(NewFileBackend({"s3", "data", "k", "s", "b", "127.0.0.1:9", false}));
}

TEST_F(LocalBackendTest, KeysLandBelowTheDirectoryAndNeverOutside) {
  struct Case {
    std::string key;
    std::string place;  // relative to the node's directory; empty: refused
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"/tmp/id/id-part-00", "tmp/id/id-part-00"},  // a leading "/" is not absolute
      {"tmp//id/./x", "tmp/id/x"},
      {"thumbnails/../abc2", "abc2"},
      {"/../../abc3", "abc3"},  // ".." at the top stays at the top
      {"../x", ""},
      {"a/../../x", ""},
      {"..", ""},
      {"", ""},
      {".", ""},
      {std::string("a\0b", 3), ""},
  };
  fs::create_directories(root_ / "tmp" / "id");
  for (const auto& c : cases) {
    auto done = write(c.key, "bytes");
    if (c.place.empty()) {
      ASSERT_FALSE(done) << c.key;
      EXPECT_EQ(done.error().kind, FileError::Kind::Invalid) << c.key;
      EXPECT_FALSE(backend_.FileExists(c.key));
      EXPECT_FALSE(backend_.ReadFile(c.key));
      EXPECT_FALSE(backend_.RemoveFile(c.key));
    } else {
      ASSERT_TRUE(done) << c.key << ": " << done.error().text;
      EXPECT_EQ(slurp(root_ / c.place), "bytes") << c.key;
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "x"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  StringReader r("evil");
  EXPECT_FALSE(backend_.AppendFile(r, "../../outside"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside"));
}

TEST_F(LocalBackendTest, WriteFileReplacesWholeOrNotAtAll) {
  ASSERT_TRUE(write("f", "old content"));
  ASSERT_TRUE(write("f", ""));
  EXPECT_EQ(fs::file_size(root_ / "f"), 0u);  // an empty stream leaves an empty file

  ASSERT_TRUE(write("f", "old content"));
  FailingReader broken("new");
  auto failed = backend_.WriteFile("f", broken, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "failed to read bytes from file: connection reset");
  EXPECT_EQ(slurp(root_ / "f"), "old content");

  const std::string big = pattern(3 * 1024 * 1024 + 17, 'a');
  ASSERT_TRUE(write("f", big));
  EXPECT_EQ(slurp(root_ / "f"), big);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto missingDir = write("no/such/dir/f", "x");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().text, "failed to create file: open " +
                                         (root_ / "no/such/dir/f").string() +
                                         ": no such file or directory");
}

TEST_F(LocalBackendTest, WriteFileFromAnOpenFileCopiesInTheKernel) {
  const std::string big = pattern(5 * 1024 * 1024 + 3, 'k');
  put(tmp_.path() / "src", big);
  const int fd = ::open((tmp_.path() / "src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdReader reader(fd, true, "src");
  char first[10];
  ASSERT_EQ(reader.Read(first, sizeof first).value(), 10u);  // the copy starts where reading left
  ASSERT_TRUE(backend_.WriteFile("f", reader, -1));
  EXPECT_EQ(slurp(root_ / "f"), big.substr(10));
}

TEST_F(LocalBackendTest, ComposeJoinsPartsInByteOrderAndRemovesThem) {
  const std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const fs::path parts = root_ / "tmp" / id;
  const std::string big = pattern(2 * 1024 * 1024 + 5, 'p');
  put(parts / (id + "-part-00"), "zero|");
  put(parts / (id + "-part-01"), big);
  put(parts / (id + "-part-02"), "|two");
  put(parts / id, "left by an earlier failed attempt");
  ASSERT_TRUE(backend_.ComposeFile(id));
  EXPECT_EQ(slurp(root_ / id), "zero|" + big + "|two");
  EXPECT_FALSE(fs::exists(parts));

  // Plain byte order of the names: "10" comes before "2".
  put(root_ / "tmp" / "u" / "u10", "ten");
  put(root_ / "tmp" / "u" / "u2", "two");
  ASSERT_TRUE(backend_.ComposeFile("u"));
  EXPECT_EQ(slurp(root_ / "u"), "tentwo");
}

TEST_F(LocalBackendTest, ComposeFailuresChangeNothing) {
  put(root_ / "gone", "existing");
  auto missing = backend_.ComposeFile("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileError::Kind::NotFound);
  EXPECT_EQ(slurp(root_ / "gone"), "existing");

  for (const std::string bad : {"../x", "a/b", "..", ""}) {
    auto refused = backend_.ComposeFile(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, FileError::Kind::Invalid) << bad;
  }

  // A part that cannot be read keeps every part where it was.
  put(root_ / "tmp" / "v" / "v-part-00", "a");
  fs::create_directories(root_ / "tmp" / "v" / "v-part-01");
  ASSERT_FALSE(backend_.ComposeFile("v"));
  EXPECT_TRUE(fs::exists(root_ / "tmp" / "v" / "v-part-00"));
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "v" / "v"));
  EXPECT_FALSE(fs::exists(root_ / "v"));
}

TEST_F(LocalBackendTest, CopyFromReaderLeavesNoTemporaryFiles) {
  ASSERT_TRUE(write("dst", "old"));
  StringReader r(pattern(300 * 1024, 'c'));
  ASSERT_TRUE(backend_.CopyFileFromReader("dst", r, 300 * 1024));
  EXPECT_EQ(slurp(root_ / "dst"), pattern(300 * 1024, 'c'));

  FailingReader broken("partial");
  auto failed = backend_.CopyFileFromReader("dst", broken, 1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "connection reset");
  EXPECT_EQ(slurp(root_ / "dst"), pattern(300 * 1024, 'c'));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(LocalBackendTest, SmallOperations) {
  EXPECT_FALSE(backend_.FileExists("f"));
  auto noSize = backend_.FileSize("f");
  ASSERT_FALSE(noSize);
  EXPECT_EQ(noSize.error().kind, FileError::Kind::NotFound);
  EXPECT_EQ(noSize.error().text, "stat " + (root_ / "f").string() + ": no such file or directory");
  auto noFile = backend_.ReadFile("f");
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().text, "open " + (root_ / "f").string() + ": no such file or directory");
  auto noRemove = backend_.RemoveFile("f");
  ASSERT_FALSE(noRemove);
  EXPECT_TRUE(noRemove.error().text.starts_with("failed to remove file: "))
      << noRemove.error().text;

  ASSERT_TRUE(write("f", "12345"));
  EXPECT_TRUE(backend_.FileExists("f"));
  EXPECT_EQ(backend_.FileSize("f").value(), 5);
  auto stream = backend_.ReadFile("f");
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadWholeStream(**stream).value(), "12345");

  ASSERT_TRUE(backend_.CreateFile("f"));  // empties it
  EXPECT_EQ(backend_.FileSize("f").value(), 0);
  ASSERT_TRUE(backend_.RemoveFile("f"));
  EXPECT_FALSE(fs::exists(root_ / "f"));

  ASSERT_TRUE(backend_.CreateDirectory("/tmp/a/b"));
  ASSERT_TRUE(backend_.CreateDirectory("/tmp/a/b"));  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "tmp/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(write("plain", "x"));
  auto onFile = backend_.CreateDirectory("plain/sub");
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(onFile.error().text.starts_with("failed to create directory: mkdir "))
      << onFile.error().text;

  StringReader more("-more");
  ASSERT_TRUE(backend_.AppendFile(more, "log"));
  StringReader again("-again");
  ASSERT_TRUE(backend_.AppendFile(again, "log"));
  EXPECT_EQ(slurp(root_ / "log"), "-more-again");
  FailingReader broken("+half");
  EXPECT_FALSE(backend_.AppendFile(broken, "log"));  // a broken stream is reported
}

TEST_F(LocalBackendTest, ServeFileAnswersWithRangesAndConditions) {
  const std::string pdf = "%PDF-1.4 " + pattern(2000, 'q');
  ASSERT_TRUE(write("doc", pdf));

  platform::http::Response whole;
  whole.Header().Set("Content-Disposition", "attachment; filename=my file.pdf");
  ASSERT_TRUE(backend_.ServeFile("doc", "attachment; filename=my file.pdf", request(), whole));
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(bodyOf(whole), pdf);
  EXPECT_EQ(whole.Header().Value("Content-Type"), "application/pdf");  // sniffed: no extension
  EXPECT_EQ(whole.Header().Value("Content-Disposition"), "attachment; filename=my file.pdf");
  const std::string modified(whole.Header().Value("Last-Modified"));
  EXPECT_FALSE(modified.empty());

  platform::http::Response ranged;
  ASSERT_TRUE(backend_.ServeFile("doc", "", request({{"Range", "bytes=0-9"}}), ranged));
  EXPECT_EQ(ranged.Status(), 206);
  EXPECT_EQ(bodyOf(ranged), pdf.substr(0, 10));
  EXPECT_EQ(ranged.Header().Value("Content-Range"), "bytes 0-9/" + std::to_string(pdf.size()));

  platform::http::Response unchanged;
  ASSERT_TRUE(backend_.ServeFile("doc", "", request({{"If-Modified-Since", modified}}), unchanged));
  EXPECT_EQ(unchanged.Status(), 304);

  for (const std::string key : {"missing", "tmp", "../../etc/passwd"}) {
    fs::create_directories(root_ / "tmp");
    platform::http::Response none;
    ASSERT_TRUE(backend_.ServeFile(key, "", request(), none)) << key;  // never an error
    EXPECT_EQ(none.Status(), 404) << key;
  }
}

// A join that died part-way is taken up where it stopped: the part being appended when it died
// (renamed to record where its bytes begin) is cut back and appended whole, once.
TEST_F(LocalBackendTest, AnInterruptedJoinResumesWithoutDoublingAPart) {
  const fs::path parts = root_ / "tmp" / "w";
  put(parts / ".joined", "abcd" "ef");  // the first part, then half of the second
  put(parts / ".appending-4", "efgh");
  put(parts / "w-part-02", "ij");
  ASSERT_TRUE(backend_.ComposeStaged("w"));
  EXPECT_EQ(backend_.StagedSize("w").value_or(-1), 10);
  ASSERT_TRUE(backend_.ComposeStaged("w"));  // nothing left to join: the same object
  ASSERT_TRUE(backend_.PublishStaged("w"));
  ASSERT_TRUE(backend_.RemoveStaged("w"));
  EXPECT_EQ(slurp(root_ / "w"), "abcdefghij");
  EXPECT_FALSE(fs::exists(parts));
}

// Parts written into the joined object in order, with a writer that died mid-part: its marker
// (no lock held) is cut back by the next writer and by the finish, and blocks neither; a part
// out of order is declined, and a dropped write leaves the object as it was.
TEST_F(LocalBackendTest, PartsInPlaceSurviveADeadWriterAndKeepTheirOrder) {
  const fs::path parts = root_ / "tmp" / "p";
  fs::create_directories(parts);
  auto write = [this](const char* part, const std::string& bytes, bool accept) {
    auto target = backend_.BeginPartInPlace("p", part);
    if (!target) return false;
    EXPECT_EQ(::write(target->Fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    if (accept) {
      EXPECT_TRUE(target->Accept());
    }
    return true;
  };
  ASSERT_TRUE(write("-part-00", "abcd", true));
  EXPECT_FALSE(write("-part-00", "xxxx", true));  // not after the last: staged as usual
  ASSERT_TRUE(write("-part-01", "zzzz", false));  // dropped: cut back
  EXPECT_EQ(slurp(parts / ".joined"), "abcd");

  put(parts / ".writing-4", "-part-01");  // a writer that died after two bytes
  std::ofstream(parts / ".joined", std::ios::binary | std::ios::app) << "ef";
  ASSERT_TRUE(write("-part-01", "efgh", true));
  EXPECT_EQ(slurp(parts / ".joined"), "abcdefgh");

  put(parts / ".writing-8", "-part-02");
  std::ofstream(parts / ".joined", std::ios::binary | std::ios::app) << "i";
  ASSERT_TRUE(backend_.ComposeStaged("p"));
  EXPECT_EQ(backend_.StagedSize("p").value_or(-1), 8);
  EXPECT_FALSE(fs::exists(parts / ".writing-8"));
  EXPECT_FALSE(write("-part-02", "ij", true));  // finishing began: no more parts in place
  ASSERT_TRUE(backend_.PublishStaged("p"));
  EXPECT_EQ(slurp(root_ / "p"), "abcdefgh");
}

// A part staged under its key that sorts before a part in place: the finish splits the parts in
// place back out and joins them all in order; one sent again under its key wins.
TEST_F(LocalBackendTest, PartsInPlaceAreSplitOutForAnEarlierPart) {
  const fs::path parts = root_ / "tmp" / "q";
  fs::create_directories(parts);
  for (const auto& [part, bytes] : {std::pair{"-part-01", "efgh"}, {"-part-02", "ijkl"}}) {
    auto target = backend_.BeginPartInPlace("q", part);
    ASSERT_TRUE(target);
    ASSERT_EQ(::write(target->Fd(), bytes, 4), 4);
    ASSERT_TRUE(target->Accept());
  }
  put(parts / "q-part-00", "abcd");
  put(parts / "q-part-02", "IJKL");
  ASSERT_TRUE(backend_.ComposeStaged("q"));
  ASSERT_TRUE(backend_.PublishStaged("q"));
  EXPECT_EQ(slurp(root_ / "q"), "abcdefghIJKL");
}

// A process killed inside a form request leaves its spooled file behind; nothing else would
// ever remove it. Those of a writer that is gone go at once, any other only once it is old.
TEST_F(LocalBackendTest, RemoveAbandonedTakesSpoolsOfDeadWritersAndOldOnes) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const fs::path spool = root_ / "tmp";
  const std::string mine = platform::fs::SpoolPrefix(platform::http::kFormSpoolBase);
  const std::string host = mine.substr(mine.find('@') + 1);  // "host-"
  const std::string deadName = "ovform-" + std::to_string(dead) + "@" + host + "aaaaaa";
  const std::string liveName = mine + "bbbbbb";
  const std::string otherHostFresh = "ovform-1@elsewhere-cccccc";
  const std::string otherHostOld = "ovform-1@elsewhere-dddddd";
  const std::string unrelated = "notaspool";
  for (const auto& name : {deadName, liveName, otherHostFresh, otherHostOld, unrelated}) {
    put(spool / name, "x");
  }
  fs::last_write_time(spool / otherHostOld,
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  EXPECT_EQ(backend_.RemoveAbandoned(std::chrono::hours(1)), 2u);
  EXPECT_FALSE(fs::exists(spool / deadName));
  EXPECT_FALSE(fs::exists(spool / otherHostOld));
  for (const auto& name : {liveName, otherHostFresh, unrelated}) {
    EXPECT_TRUE(fs::exists(spool / name)) << name;
  }
}
