// The streamed zip writer: archives that real readers accept, those that read the central
// directory (unzip, Python's zipfile, 7z) and those that read as a stream (Java's
// ZipInputStream, bsdtar from a pipe); entries in order with their bytes, deflated or stored by
// their first block, Zip64 only where needed, the same bytes with or without the pool, and
// failures that leave the archive cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <zlib.h>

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
    out.push_back({i.name,
                   [i]() -> std::expected<SourcePtr, std::string> {
                     return std::make_unique<StringSource>(i.bytes, i.failAt);
                   },
                   i.bytes.size()});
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
  return RunProcess(args, dir, std::chrono::seconds(300));
}

// Zeros, as many as asked for, without holding them: an entry past 4 GiB.
class ZeroSource final : public ByteSource {
 public:
  explicit ZeroSource(std::uint64_t size) : left_(size) {}
  std::expected<std::size_t, std::string> Read(char* into, std::size_t n) override {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::fill_n(into, n, '\0');
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
};

// Writes straight to a file, so that a large archive is never held.
class FileSink final : public platform::archive::ByteSink {
 public:
  explicit FileSink(const std::filesystem::path& p) : f_(std::fopen(p.c_str(), "wb")) {}
  ~FileSink() override {
    if (f_ != nullptr) std::fclose(f_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool Write(std::string_view bytes) override {
    return f_ != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
  }

 private:
  std::FILE* f_;
};

std::string readerScript(const std::string& name) {
  return std::string(ORVALIS_SOURCE_DIR) + "/tests/unit/zip_readers/" + name;
}

// What the reader programs print for the entries: name, size and checksum per line.
std::string listingOf(const std::vector<Item>& items) {
  std::string out;
  char crc[16];
  for (const Item& i : items) {
    const auto sum = crc32_z(0, reinterpret_cast<const Bytef*>(i.bytes.data()), i.bytes.size());
    std::snprintf(crc, sizeof crc, "%lx", static_cast<unsigned long>(sum));
    out += i.name + "\t" + std::to_string(i.bytes.size()) + "\t" + crc + "\n";
  }
  return out;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  // Every reader must take `zip` (a file in dir_) whole; the two that print a listing must
  // print `listing`. `firstTwo`: only Java, which reads the entries' own records, and Python,
  // which reads the central directory.
  void expectReadersTake(const std::string& zip, const std::string& listing,
                         bool firstTwo = false) {
    const auto java = run({"sh", "-c", "java " + readerScript("StreamRead.java") + " < " + zip},
                          dir_.str());
    EXPECT_EQ(java.status, 0) << java.err;
    EXPECT_TRUE(java.out == listing) << "java read:\n" << java.out.substr(0, 4000);
    const auto python = run({"python3", readerScript("read_zip.py"), zip}, dir_.str());
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_TRUE(python.out == listing) << "zipfile read:\n" << python.out.substr(0, 4000);
    if (firstTwo) return;
    const auto unzip = run({"unzip", "-tq", zip}, dir_.str());
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    const auto sevenZip = run({"7z", "t", zip}, dir_.str());
    EXPECT_EQ(sevenZip.status, 0) << sevenZip.out << sevenZip.err;
    EXPECT_NE(sevenZip.out.find("Everything is Ok"), std::string::npos) << sevenZip.out;
    // bsdtar from a pipe cannot seek to the central directory: the headers and descriptors
    // alone must carry it through, and it checks every entry's checksum as it extracts.
    const auto bsdtar = run({"sh", "-c", "bsdtar -xOf - < " + zip + " | wc -c"}, dir_.str());
    EXPECT_TRUE(bsdtar.err.empty()) << bsdtar.err;
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < listing.size();) {
      const std::size_t tab = listing.find('\t', at);
      total += std::stoull(listing.substr(tab + 1));
      at = listing.find('\n', at) + 1;
    }
    EXPECT_EQ(bsdtar.out, std::to_string(total) + "\n");
  }

  std::shared_ptr<DeflatePool> pool_ = std::make_shared<DeflatePool>(4);
  orvalis::testing::TempDir dir_{"ov-zipw"};
};

TEST_F(ZipWriterTest, StreamingAndDirectoryReadersTakeEveryKindOfEntry) {
  const std::vector<Item> items{
      {"Docs/empty.txt", ""},
      {"Docs/random.bin", PatternedBytes(3'500'000, 4)},   // stored Deflate blocks, descriptor
      {"Docs/small-random.bin", PatternedBytes(1000, 5)},  // stored, sizes in its header
      {"Docs/text.txt", text(2'500'000)},         // deflated, descriptor
      {"Docs/small.txt", text(3000)},             // deflated, sizes in its header
      {"Docs/sub/deeper/nested.txt", text(100)},
      {"Docs/Ünïcødé ✓ 文件.txt", "a name beyond ASCII"},
      {"Docs/first-block.bin", PatternedBytes(4096, 6)},           // ends with the first block
      {"Docs/block-end.bin", PatternedBytes(4096 + 10000, 7)},     // ends with a later block
      {"Docs/block-end.txt", text(64 * 1024 + 1024 * 1024)},
      {"Docs/empty-again", ""},
  };
  // Small blocks cross every block boundary; the defaults cut stored Deflate blocks inside one.
  for (const ZipOptions& options : {kSmallBlocks, ZipOptions{}}) {
    SCOPED_TRACE(options.block);
    auto archive = zip(items, pool_, options);
    ASSERT_TRUE(archive) << archive.error();
    orvalis::testing::WriteFile(dir_.path() / "a.zip", *archive);
    // Below 4 GiB nothing needs Zip64: no Zip64 field or end record at all.
    EXPECT_EQ(archive->find(std::string("\x01\x00\x10\x00", 4)), std::string::npos);
    EXPECT_EQ(archive->find("PK\x06\x06"), std::string::npos);
    expectReadersTake("a.zip", listingOf(items));
  }
}

TEST_F(ZipWriterTest, MoreThanSixtyFiveThousandEntriesEndInZip64Records) {
  std::vector<Item> items;
  for (int i = 0; i < 70000; ++i) items.push_back({"many/" + std::to_string(i), std::to_string(i)});
  auto archive = zip(items, pool_, ZipOptions{});
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_NE(archive->find("PK\x06\x06"), std::string::npos);
  orvalis::testing::WriteFile(dir_.path() / "many.zip", *archive);
  expectReadersTake("many.zip", listingOf(items));
}

// The one slow case: 4 GiB of zeros, deflated to a few MiB, and read back by a reader of each
// kind: the descriptor's sizes must be 8 bytes wide both by the local header's Zip64 field and
// by the sizes themselves.
TEST_F(ZipWriterTest, AnEntryPastFourGiBCarriesZip64SizesThatEveryReaderTakes) {
  constexpr std::uint64_t kBig = (std::uint64_t{1} << 32) + 12345;
  std::vector<ZipEntry> entries;
  entries.push_back({"big/zeros.bin",
                     [size = kBig]() -> std::expected<SourcePtr, std::string> {
                       return std::make_unique<ZeroSource>(size);
                     },
                     kBig});
  entries.push_back(std::move(entriesOf({{"big/after.txt", text(5000)}}).front()));
  {
    FileSink sink(dir_.path() / "big.zip");
    ZipWriter w(sink, std::move(entries), pool_);
    auto done = w.Write();
    ASSERT_TRUE(done) << done.error();
  }
  std::string listing;
  {  // the checksum of the zeros, a MiB's combined 4096 times and then the rest's
    std::vector<Bytef> zeros(1 << 20);
    const uLong mib = crc32_z(0, zeros.data(), zeros.size());
    uLong crc = 0;
    for (int i = 0; i < 4096; ++i) crc = crc32_combine(crc, mib, zeros.size());
    crc = crc32_combine(crc, crc32_z(0, zeros.data(), 12345), 12345);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", crc);
    listing = "big/zeros.bin\t" + std::to_string(kBig) + "\t" + hex + "\n";
  }
  listing += listingOf({{"big/after.txt", text(5000)}});
  expectReadersTake("big.zip", listing, true);
}

TEST_F(ZipWriterTest, ArchivesHoldEveryEntryInOrderDeflatedOrStoredByTheirFirstBlock) {
  const std::vector<Item> items{
      {"Docs/text.txt", text(100000)},          // many blocks, deflated
      {"Docs/noise.bin", PatternedBytes(50000, 1)},  // stored Deflate blocks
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
  // An incompressible entry of more than one block is Deflate all the same, in stored blocks.
  const std::vector<std::string> expected{"defN", "defN", "stor", "defN", "stor", "defN"};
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

// Bytes that spread evenly are stored only when Deflate cannot shrink them: random bytes
// repeated are deflated all the same. Held until their first block decides, an entry's later
// blocks come out the same with or without the pool.
TEST_F(ZipWriterTest, EvenlySpreadBytesAreStoredOnlyWhenDeflateCannotShrinkThem) {
  std::string repeated;
  while (repeated.size() < 400000) repeated += PatternedBytes(8192, 3);
  const std::vector<Item> items{{"r/repeated.bin", repeated},
                                {"r/noise.bin", PatternedBytes(400000, 4)},
                                {"r/half.bin", PatternedBytes(40000, 5) + std::string(40000, 'x')}};
  auto pooled = zip(items, pool_, ZipOptions{});
  auto alone = zip(items, nullptr, ZipOptions{});
  ASSERT_TRUE(pooled && alone);
  EXPECT_TRUE(*pooled == *alone);
  // The noise in stored blocks, a few bytes per 64 KiB; the repeats and the run of "x" shrunk.
  EXPECT_LT(pooled->size(), 400000u + 40000 + 20000 + 2000);
  orvalis::testing::WriteFile(dir_.path() / "r.zip", *pooled);
  expectReadersTake("r.zip", listingOf(items));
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

  // A record that promised more than 4 GiB got Zip64 fields that its few bytes cannot match.
  auto promised = entriesOf({{"a.txt", text(50000)}, {"b.txt", text(10)}});
  promised[0].size = std::uint64_t{5} << 30;
  StringSink lied;
  ZipWriter w2(lied, std::move(promised), pool_, kSmallBlocks);
  auto broke = w2.Write();
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error(), "zip entry a.txt: 50000 bytes, not the size its record gives");
  EXPECT_EQ(lied.out.find("b.txt"), std::string::npos);
}

}  // namespace
