// The streamed zip writer: archives that the real unzip (and bsdtar, reading as a stream, where
// it is installed) accept, entries in order with their bytes, deflated or stored by their first
// block, the same bytes with or without the pool, and failures that leave the archive cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/archive/zip_writer.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using orvalis::testing::PatternedBytes;
using platform::archive::ByteSource;
using platform::archive::DeflatePool;
using platform::archive::SourcePtr;
using platform::archive::ZipEntry;
using platform::archive::ZipOptions;
using platform::archive::ZipWriter;
using orvalis::testing::RunProcess;

std::string text(std::size_t n) {
  std::string s;
  for (int line = 0; s.size() < n; ++line) {
    s += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  }
  s.resize(n);
  return s;
}

// Hands out its bytes a few at a time, as a network read would; fails instead at `failAt`.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string bytes, std::size_t failAt) : bytes_(std::move(bytes)), failAt_(failAt) {}
  std::expected<std::size_t, std::string> Read(char* into, std::size_t n) override {
    if (at_ >= failAt_) return std::unexpected(std::string("read failed"));
    n = std::min({n, bytes_.size() - at_, std::size_t{7777}});
    std::copy_n(bytes_.data() + at_, n, into);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t failAt_;
  std::size_t at_ = 0;
};

class StringSink final : public platform::archive::ByteSink {
 public:
  explicit StringSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool Write(std::string_view bytes) override {
    if (out.size() + bytes.size() > limit_) return false;
    out.append(bytes);
    return true;
  }
  std::string out;

 private:
  std::size_t limit_;
};

struct Item {
  std::string name;
  std::string bytes;
  std::size_t failAt = SIZE_MAX;
};

std::vector<ZipEntry> entriesOf(const std::vector<Item>& items) {
  std::vector<ZipEntry> out;
  for (const Item& i : items) {
    out.push_back({i.name, [i]() -> std::expected<SourcePtr, std::string> {
                     return std::make_unique<StringSource>(i.bytes, i.failAt);
                   }});
  }
  return out;
}

// Small blocks, so that a few KiB cross many of them.
const ZipOptions kSmallBlocks{.firstBlock = 4096, .block = 10000, .lookAhead = 3};

std::expected<std::string, std::string> zip(const std::vector<Item>& items,
                                            std::shared_ptr<DeflatePool> pool,
                                            ZipOptions options = kSmallBlocks) {
  StringSink sink;
  ZipWriter w(sink, entriesOf(items), std::move(pool), options);
  if (auto done = w.Write(); !done) return std::unexpected(done.error());
  return sink.out;
}

orvalis::testing::ProcessResult run(std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), {"/usr/bin/env", "LC_ALL=C.UTF-8"});
  return RunProcess(args, dir);
}

class ZipWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeflatePool> pool_ = std::make_shared<DeflatePool>(4);
  orvalis::testing::TempDir dir_{"ov-zipw"};
};

TEST_F(ZipWriterTest, ArchivesHoldEveryEntryInOrderDeflatedOrStoredByTheirFirstBlock) {
  const std::vector<Item> items{
      {"Docs/text.txt", text(100000)},          // many blocks, deflated
      {"Docs/noise.bin", PatternedBytes(50000, 1)},      // stored
      {"Docs/empty", ""},                       // stored, no data
      {"Docs/exact.txt", text(4096 + 10000)},   // ends on a block's end
      {"Docs/Ünïcødé ✓.txt", "utf8 name"},      // too small to shrink: stored
      {"Docs/a.txt", text(5000)},
  };
  auto archive = zip(items, pool_);
  ASSERT_TRUE(archive) << archive.error();
  orvalis::testing::WriteFile(dir_.path() / "a.zip", *archive);

  const auto tested = run({"unzip", "-t", "a.zip"}, dir_.str());
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  const auto listed = run({"zipinfo", "-1", "a.zip"}, dir_.str());
  std::string names;
  for (const Item& i : items) names += i.name + "\n";
  EXPECT_EQ(listed.out, names);
  // zipinfo's method column: "defN" deflated, "stor" stored.
  const auto methods = run({"zipinfo", "-s", "a.zip"}, dir_.str());
  const std::vector<std::string> expected{"defN", "stor", "stor", "defN", "stor", "defN"};
  std::size_t at = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    at = methods.out.find(items[k].name, at);
    ASSERT_NE(at, std::string::npos) << items[k].name;
    const std::size_t lineStart = methods.out.rfind('\n', at) + 1;
    EXPECT_NE(methods.out.substr(lineStart, at - lineStart).find(expected[k]), std::string::npos)
        << methods.out.substr(lineStart, at - lineStart + items[k].name.size());
  }
  for (const Item& i : items) {
    EXPECT_TRUE(run({"unzip", "-p", "a.zip", i.name}, dir_.str()).out == i.bytes) << i.name;
  }
  // Read as a stream, the data descriptors alone must end each entry.
  if (std::filesystem::exists("/usr/bin/bsdtar")) {
    const auto streamed = run({"sh", "-c", "bsdtar -xOf - < a.zip | wc -c"}, dir_.str());
    std::size_t total = 0;
    for (const Item& i : items) total += i.bytes.size();
    EXPECT_EQ(streamed.out, std::to_string(total) + "\n") << streamed.err;
  }
}

TEST_F(ZipWriterTest, ThePoolChangesNoByteAndTheDefaultsShrinkText) {
  const std::vector<Item> items{{"t.txt", text(3'000'000)}, {"n.bin", PatternedBytes(200000, 2)},
                                {"s.txt", text(300)}};
  auto pooled = zip(items, pool_);
  auto alone = zip(items, nullptr);
  ASSERT_TRUE(pooled && alone);
  EXPECT_TRUE(*pooled == *alone);

  auto big = zip(items, pool_, ZipOptions{});
  ASSERT_TRUE(big);
  EXPECT_LT(big->size(), 3'000'000u / 10 + 200000 + 2000);
  orvalis::testing::WriteFile(dir_.path() / "b.zip", *big);
  const auto tested = run({"unzip", "-t", "b.zip"}, dir_.str());
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

TEST_F(ZipWriterTest, AnEmptyArchiveIsItsEndRecordAlone) {
  auto archive = zip({}, pool_);
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, std::string("PK\x05\x06") + std::string(18, '\0'));
}

TEST_F(ZipWriterTest, FailuresLeaveTheArchiveCutShort) {
  // The first entry's first block is read by Start, before anything is written.
  {
    StringSink sink;
    ZipWriter w(sink, entriesOf({{"a", text(100), 0}}), pool_, kSmallBlocks);
    EXPECT_FALSE(w.Start());
    EXPECT_FALSE(w.Write());
    EXPECT_TRUE(sink.out.empty());
  }
  const std::vector<Item> failing{{"a.txt", text(50000)}, {"b.txt", text(50000), 20000}};
  auto broken = zip(failing, pool_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "read failed");

  auto opened = entriesOf({{"a.txt", text(50000)}});
  opened.push_back({"gone", []() -> std::expected<SourcePtr, std::string> {
                      return std::unexpected(std::string("no such object"));
                    }});
  StringSink sink;
  ZipWriter w(sink, std::move(opened), pool_, kSmallBlocks);
  auto done = w.Write();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no such object");
  // What was read before the failure went out; the archive ends there, with no end record.
  EXPECT_NE(sink.out.find("a.txt"), std::string::npos);
  EXPECT_EQ(sink.out.find("PK\x05\x06"), std::string::npos);

  StringSink refusing(1000);
  ZipWriter cut(refusing, entriesOf({{"a.txt", PatternedBytes(5000, 3)}}), pool_, kSmallBlocks);
  EXPECT_FALSE(cut.Write());
}

}  // namespace
