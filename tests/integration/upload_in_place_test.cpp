// Large upload parts on a local node, over real HTTP: parts that arrive in order are written into
// the object they are joined to while the body arrives, so the finish is a rename; parts out of
// order, sent again or on several connections at once still end with the right bytes; a part
// refused or cut off mid-body leaves the joined object as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "app/upload_steps.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/raw_conn.h"
#include "support/upload_form.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;
using namespace orvalis::testing;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kBoundary = "----ov-upload-in-place-9Rt";

// Larger than the form's memory: such a part is written where it goes as it arrives.
std::string bigPart(unsigned seed) { return PatternedBytes(3 * kMiB / 2, seed); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class UploadInPlaceTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv());
    doRolePermissionsMigration(env->app);
  }
  void SetUp() override { ASSERT_NE(env, nullptr); }

  static FormFields partFields(const std::string& id, int i, std::int64_t total) {
    return {{"path", env->root.ID}, {"id", id}, {"part", PartName(i)},
            {"full_size", std::to_string(total)}};
  }
  static HttpResponse post(HttpClient& client, const HeaderList& auth, const std::string& query,
                           const FormFields& fields, const std::optional<std::string>& file) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client.Post("/api/files/upload" + query, MultipartBody(kBoundary, fields, file),
                       headers);
  }
  std::string start(const HeaderList& auth) {
    auto res = post(client_, auth, "?action=start",
                    {{"path", env->root.ID}, {"name", "big.bin"}, {"type", "application/octet-stream"}},
                    "");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(boost::json::parse(res.body).as_string()) : "";
  }
  HttpResponse part(const HeaderList& auth, const std::string& id, int i, const std::string& bytes,
                    std::int64_t total = 0) {
    return post(client_, auth, "", partFields(id, i, total), bytes);
  }
  HttpResponse finish(const HeaderList& auth, const std::string& id, std::int64_t total) {
    return post(client_, auth, "?action=finish",
                {{"path", env->root.ID}, {"id", id}, {"full_size", std::to_string(total)}}, "x");
  }
  // Finishes the upload and checks the file has exactly `bytes` and nothing stays staged.
  void expectFinished(const HeaderList& auth, const std::string& id, const std::string& bytes) {
    const auto done = finish(auth, id, static_cast<std::int64_t>(bytes.size()));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(boost::json::parse(done.body).at("size").to_number<std::int64_t>(),
              static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(slurp(fs::path(env->nodeDir) / id) == bytes);
    EXPECT_FALSE(fs::exists(staged(id)));
  }
  static fs::path staged(const std::string& id) { return fs::path(env->nodeDir) / "tmp" / id; }
  // The names in the upload's parts folder.
  static std::vector<std::string> stagedNames(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staged(id))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  HttpClient client_{env->Port()};
};

TEST_F(UploadInPlaceTest, PartsInOrderGoIntoPlaceAndTheFinishCopiesNothing) {
  const auto auth = env->SignIn(env->AddUser("Ann"));
  const std::string id = start(auth);
  const std::vector<std::string> parts = {bigPart(1), bigPart(2), bigPart(3)};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(part(auth, id, i, parts[i]).status, 200);
  EXPECT_EQ(stagedNames(id),
            (std::vector<std::string>{".in-place-0", ".in-place-1572864", ".in-place-3145728",
                                      ".joined"}));
  const ino_t joined = inodeOf(staged(id) / ".joined");
  // A small last part is staged under its key and appended.
  ASSERT_EQ(part(auth, id, 3, "tail").status, 200);
  EXPECT_TRUE(fs::exists(staged(id) / (id + PartName(3))));
  expectFinished(auth, id, parts[0] + parts[1] + parts[2] + "tail");
  EXPECT_EQ(inodeOf(fs::path(env->nodeDir) / id), joined);
}

// Whatever order the parts come in, and however often one is sent, the file is the parts in
// the order of their names, each as last sent.
TEST_F(UploadInPlaceTest, PartsOutOfOrderSentAgainOrAtOnceEndWithTheirBytes) {
  struct Send {
    int index;
    unsigned seed;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    bool atOnce;
  };
  const Case cases[] = {
      {"out of order", {{1, 11}, {0, 10}, {2, 12}}, false},
      {"a middle one sent again", {{0, 20}, {1, 21}, {2, 22}, {1, 23}}, false},
      {"the last one sent again", {{0, 30}, {1, 31}, {1, 32}}, false},
      {"four connections", {{0, 40}, {1, 41}, {2, 42}, {3, 43}, {4, 44}, {5, 45}}, true},
  };
  const auto auth = env->SignIn(env->AddUser("Ann"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start(auth);
    std::map<int, std::string> last;
    for (const Send& s : c.sends) last[s.index] = bigPart(s.seed);
    if (c.atOnce) {
      std::vector<std::thread> senders;
      for (int conn = 0; conn < 4; ++conn) {
        senders.emplace_back([&, conn] {
          HttpClient client(env->Port());
          for (std::size_t k = conn; k < c.sends.size(); k += 4) {
            const Send& s = c.sends[k];
            EXPECT_EQ(post(client, auth, "", partFields(id, s.index, 0), bigPart(s.seed)).status,
                      200);
          }
        });
      }
      for (auto& t : senders) t.join();
    } else {
      for (const Send& s : c.sends) ASSERT_EQ(part(auth, id, s.index, bigPart(s.seed)).status, 200);
    }
    std::string all;
    for (const auto& [index, bytes] : last) all += bytes;
    expectFinished(auth, id, all);
  }
}

// A part the handler refuses after its bytes went into place (over the quota), and one sent to
// another user's upload, leave the joined object as it was; the upload still finishes.
TEST_F(UploadInPlaceTest, ARefusedPartLeavesTheJoinedObjectAsItWas) {
  const User ann = env->AddUser("Ann", "Tester", "system_user", "1 GB");
  const auto auth = env->SignIn(ann);
  const auto bob = env->SignIn(env->AddUser("Bob"));
  const File big = env->AddItem(ann, env->root, "big.bin");
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET size = ? WHERE id = ?",
                                   {(std::int64_t{1} << 30) - 4 * std::int64_t{kMiB}, big.ID}));
  const std::string id = start(auth);
  const std::string first = bigPart(50);
  ASSERT_EQ(part(auth, id, 0, first).status, 200);
  ASSERT_EQ(part(auth, id, 1, bigPart(51)).status, 200);
  const std::string joined = slurp(staged(id) / ".joined");
  const auto names = stagedNames(id);

  const auto over = part(auth, id, 2, bigPart(52));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "No space left\n");
  const auto others = part(bob, id, 2, bigPart(53));
  EXPECT_EQ(others.status, 404) << others.body;
  EXPECT_TRUE(slurp(staged(id) / ".joined") == joined);
  EXPECT_EQ(stagedNames(id), names);
  expectFinished(auth, id, joined);
}

// The head of a part request on a raw connection: the declared length, or a chunked body.
std::string partHead(const HeaderList& auth, std::optional<std::size_t> length) {
  std::string head = "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : auth) head += name + ": " + value + "\r\n";
  head += "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n\r\n"
                 : std::string("Transfer-Encoding: chunked\r\n\r\n");
  return head;
}

std::string chunk(std::string_view bytes) {
  std::ostringstream out;
  out << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
  return out.str();
}

// The quota is tested from the head: a part whose declared length does not fit is refused
// before its body is sent, and parts in flight together hold the room they declared, so a
// second one that would pass the quota beside the first is refused while the first arrives.
TEST_F(UploadInPlaceTest, PartsInFlightTogetherStayWithinTheRoom) {
  const User ann = env->AddUser("Ann", "Tester", "system_user", "1 GB");
  const auto auth = env->SignIn(ann);
  const File big = env->AddItem(ann, env->root, "big.bin");
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET size = ? WHERE id = ?",
                                   {(std::int64_t{1} << 30) - 5 * std::int64_t{kMiB}, big.ID}));
  const std::string id = start(auth);

  EXPECT_EQ(StatusOfHead(env->Port(), partHead(auth, 6 * kMiB)), 507);
  EXPECT_FALSE(fs::exists(staged(id)));

  const std::string firstBody = MultipartBody(kBoundary, partFields(id, 0, 0), bigPart(70));
  RawConn first(env->Port());
  ASSERT_TRUE(first.Send(partHead(auth, firstBody.size())));
  ASSERT_TRUE(first.Send(firstBody.substr(0, kMiB)));
  // The first holds 1.5 MiB of the 5 left: a second and a third of 1.5 MiB fit, a fourth not.
  const std::string body = MultipartBody(kBoundary, partFields(id, 1, 0), bigPart(71));
  RawConn second(env->Port());
  ASSERT_TRUE(second.Send(partHead(auth, body.size())));
  RawConn third(env->Port());
  ASSERT_TRUE(third.Send(partHead(auth, body.size())));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both admitted, bodies pending
  EXPECT_EQ(StatusOfHead(env->Port(), partHead(auth, body.size())), 507);
  second.Close();
  third.Close();

  ASSERT_TRUE(first.Send(firstBody.substr(kMiB)));
  EXPECT_EQ(first.Read().status, 200);
  // Recorded, the first part counts as staged; the holds of all three are gone.
  EXPECT_TRUE(WaitUntil([&] { return upload::ReservedRoom(ann.ID) == 0; }));
  EXPECT_EQ(part(auth, id, 1, bigPart(72)).status, 200);
  EXPECT_EQ(StatusOfHead(env->Port(), partHead(auth, 3 * kMiB)), 507);  // 2 MiB are left
  EXPECT_EQ(upload::ReservedRoom(ann.ID), 0);
}

// A body of unknown length holds all the room that is left, and the part written in place
// stops there: the bytes past the room never reach the node.
TEST_F(UploadInPlaceTest, AChunkedPartStopsWritingWhereTheRoomEnds) {
  const User ann = env->AddUser("Ann", "Tester", "system_user", "1 GB");
  const auto auth = env->SignIn(ann);
  const File big = env->AddItem(ann, env->root, "big.bin");
  ASSERT_TRUE(env->db.Pool()->Exec("UPDATE file_cache SET size = ? WHERE id = ?",
                                   {(std::int64_t{1} << 30) - 3 * std::int64_t{kMiB}, big.ID}));
  const std::string id = start(auth);
  ASSERT_EQ(part(auth, id, 0, bigPart(80)).status, 200);  // 1.5 MiB left

  const std::string body = MultipartBody(kBoundary, partFields(id, 1, 0), PatternedBytes(8 * kMiB, 81));
  RawConn conn(env->Port());
  ASSERT_TRUE(conn.Send(partHead(auth, std::nullopt)));
  for (std::size_t at = 0; at < body.size(); at += 256 * 1024) {
    ASSERT_TRUE(conn.Send(chunk(std::string_view(body).substr(at, 256 * 1024))));
  }
  // All of it sent: the place the part went to holds no more than the room.
  const fs::path place = staged(id) / ".in-place-1572864";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::error_code ec;
  const auto written = fs::file_size(place, ec);
  if (!ec) {
    EXPECT_LE(written, 3 * kMiB / 2);
  }
  ASSERT_TRUE(conn.Send("0\r\n\r\n"));
  const auto answer = conn.Read();
  EXPECT_EQ(answer.status, 507) << answer.body;
  EXPECT_EQ(stagedNames(id), (std::vector<std::string>{".in-place-0", ".joined"}));
  EXPECT_EQ(fs::file_size(staged(id) / ".joined"), 3 * kMiB / 2);
  EXPECT_EQ(part(auth, id, 1, "tail").status, 200);
}

TEST_F(UploadInPlaceTest, ABodyCutOffMidPartLeavesNothingExtra) {
  const auto auth = env->SignIn(env->AddUser("Ann"));
  const std::string id = start(auth);
  const std::string first = bigPart(60);
  ASSERT_EQ(part(auth, id, 0, first).status, 200);

  // Two full pieces of the body reach the parser (the second one past the form's memory), the
  // third never comes whole.
  const std::string body =
      MultipartBody(kBoundary, partFields(id, 1, 0), PatternedBytes(3 * kMiB, 61));
  std::string request = "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : auth) request += name + ": " + value + "\r\n";
  request += "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  SendAndHangUp(env->Port(), request + body.substr(0, body.size() - kMiB / 2));

  // The server writes the part into place until it sees the connection gone, then cuts back.
  const std::vector<std::string> before = {".in-place-0", ".joined"};
  auto writing = [&id] { return stagedNames(id).size() > 2; };
  WaitUntil(writing, std::chrono::seconds(2));
  WaitUntil([&] { return stagedNames(id) == before; });
  EXPECT_EQ(stagedNames(id), before);
  EXPECT_EQ(fs::file_size(staged(id) / ".joined"), first.size());
  const std::string second = bigPart(62);
  ASSERT_EQ(part(auth, id, 1, second).status, 200);
  expectFinished(auth, id, first + second);
}

}  // namespace
