// Thumbnails: upright by EXIF orientation, 300 px wide with the proportions kept, PNG data,
// from a file, a forward-only stream and memory; JPEG and PNG only; the header check refuses
// pictures too large before any pixel is decoded.
#include "platform/image/thumbnail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/pictures.h"
#include "support/temp_dir.h"

namespace {

using platform::image::DecodePicture;
using platform::image::EncodePicture;
using platform::image::Picture;
using platform::image::ThumbnailError;
using platform::image::ThumbnailOptions;
using platform::image::ThumbnailResult;
using orvalis::testing::DetailedPicture;
using orvalis::testing::JpegOf;
using orvalis::testing::LargestDifference;

constexpr std::array<std::uint8_t, 3> kRed{220, 20, 20};
constexpr std::array<std::uint8_t, 3> kBlue{20, 20, 220};

// w x h RGB, red in the stored top-left quadrant, blue elsewhere: every rotation looks different.
Picture cornerPicture(int w, int h) {
  Picture p{w, h, 3, {}};
  p.Pixels.reserve(static_cast<std::size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto& c = (x < w / 2 && y < h / 2) ? kRed : kBlue;
      p.Pixels.insert(p.Pixels.end(), c.begin(), c.end());
    }
  }
  return p;
}

bool isRed(const Picture& p, int x, int y) {
  const std::uint8_t* px = p.At(x, y);
  return px[0] > 150 && px[2] < 100;
}

std::string encoded(const Picture& p, std::string_view format, int orientation = 0) {
  auto bytes = EncodePicture(p, format, orientation);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "";
}

// A reader over bytes handing out at most 1000 bytes per call, like a network stream.
platform::image::ReadFn chunkedReader(std::string bytes) {
  return [bytes = std::move(bytes), at = std::size_t{0}](char* buf,
                                                         std::size_t n) mutable
         -> std::expected<std::size_t, std::string> {
    const std::size_t k = std::min({n, std::size_t{1000}, bytes.size() - at});
    std::copy_n(bytes.data() + at, k, buf);
    at += k;
    return k;
  };
}

class ThumbnailTest : public ::testing::Test {
 public:
  // Each way in to the thumbnailer, over the same bytes.
  ThumbnailResult<std::string> viaFile(const std::string& bytes, const ThumbnailOptions& o = {}) {
    const auto path = dir_.path() / "picture";
    orvalis::testing::WriteFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = platform::image::PngThumbnailFromFd(fd, o);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor must stay open";
    ::close(fd);
    return result;
  }
  ThumbnailResult<std::string> viaReader(const std::string& bytes,
                                         const ThumbnailOptions& o = {}) {
    return platform::image::PngThumbnailFromReader(chunkedReader(bytes), o);
  }
  ThumbnailResult<std::string> viaBuffer(const std::string& bytes,
                                         const ThumbnailOptions& o = {}) {
    return platform::image::PngThumbnailFromBuffer(bytes, o);
  }

 protected:
  orvalis::testing::TempDir dir_{"ov-thumb"};
};

using Way = ThumbnailResult<std::string> (ThumbnailTest::*)(const std::string&,
                                                             const ThumbnailOptions&);
const std::array<std::pair<const char*, Way>, 3> kWays{{{"file", &ThumbnailTest::viaFile},
                                                         {"reader", &ThumbnailTest::viaReader},
                                                         {"buffer", &ThumbnailTest::viaBuffer}}};

TEST_F(ThumbnailTest, JpegWithOrientationSixIsTurnedUprightAndMade300Wide) {
  // Stored 400 x 200 with orientation 6 (turn 90 degrees clockwise to view): 200 x 400 upright,
  // the stored top-left corner at the top right.
  const std::string jpeg = encoded(cornerPicture(400, 200), ".jpg", 6);
  for (const auto& [name, way] : kWays) {
    SCOPED_TRACE(name);
    auto thumb = (this->*way)(jpeg, {});
    ASSERT_TRUE(thumb) << thumb.error().text;
    ASSERT_EQ(thumb->substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto pic = DecodePicture(*thumb);
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(pic->Width, 300);
    EXPECT_EQ(pic->Height, 600);
    EXPECT_TRUE(isRed(*pic, 225, 150));
    EXPECT_FALSE(isRed(*pic, 75, 150));
    EXPECT_FALSE(isRed(*pic, 225, 450));
    EXPECT_FALSE(isRed(*pic, 75, 450));
  }
}

TEST_F(ThumbnailTest, SmallPngIsScaledUpTo300WideKeepingItsProportions) {
  auto thumb = viaBuffer(encoded(cornerPicture(100, 50), ".png"));
  ASSERT_TRUE(thumb) << thumb.error().text;
  auto pic = DecodePicture(*thumb);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->Width, 300);
  EXPECT_EQ(pic->Height, 150);
  EXPECT_TRUE(isRed(*pic, 60, 30));  // not turned: PNG has no orientation here
  EXPECT_FALSE(isRed(*pic, 240, 30));
}

// The CRC of a PNG chunk (type and data), as the format defines it.
std::uint32_t pngCrc(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  for (const char ch : bytes) {
    c ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xffffffffu;
}

void putBigEndian(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// A small PNG whose header claims w x h RGB at `bits` per band: only a decoder that trusts it
// would allocate that much.
std::string pngClaiming(std::uint32_t w, std::uint32_t h, char bits = 8) {
  std::string png = encoded(cornerPicture(4, 4), ".png");
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, bit depth, 4 more bytes, CRC.
  putBigEndian(png, 16, w);
  putBigEndian(png, 20, h);
  png[24] = bits;
  putBigEndian(png, 29, pngCrc(std::string_view(png).substr(12, 17)));
  return png;
}

TEST_F(ThumbnailTest, RefusesWhatItMustNotDecode) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  const std::string jpeg = encoded(cornerPicture(400, 200), ".jpg");
  struct Case {
    const char* name;
    std::string bytes;
    ThumbnailOptions options;
    ThumbnailError::Kind kind;
  };
  const Case cases[] = {
      {"400 megapixels claimed by a tiny file", pngClaiming(20000, 20000), {},
       ThumbnailError::Kind::TooLarge},
      {"more pixels than the limit", jpeg, {300, 400 * 200 - 1, 10000},
       ThumbnailError::Kind::TooLarge},
      {"100 megapixels at 16 bits per band: 600 MB decoded", pngClaiming(10000, 10000, 16), {},
       ThumbnailError::Kind::TooLarge},
      {"more bytes decoded than the limit", jpeg, {300, 100'000'000, 10000, 400 * 200 * 3 - 1},
       ThumbnailError::Kind::TooLarge},
      {"a thumbnail taller than the limit", encoded(cornerPicture(10, 400), ".png"), {},
       ThumbnailError::Kind::TooLarge},
      {"GIF data", gif, {}, ThumbnailError::Kind::Unsupported},
      {"no picture at all", "plain text, not a picture", {}, ThumbnailError::Kind::Unsupported},
      {"empty", "", {}, ThumbnailError::Kind::Unsupported},
  };
  for (const auto& c : cases) {
    for (const auto& [name, way] : kWays) {
      SCOPED_TRACE(std::string(c.name) + " via " + name);
      auto thumb = (this->*way)(c.bytes, c.options);
      ASSERT_FALSE(thumb);
      EXPECT_EQ(thumb.error().kind, c.kind) << thumb.error().text;
    }
  }
}

// A 24-bit BMP, bottom-up rows padded to four bytes: red on the top row, blue below. Its header
// may claim other dimensions than the pixels it holds.
std::string bmp(int w, int h, int claimedW = 0, int claimedH = 0) {
  const int rowBytes = (w * 3 + 3) / 4 * 4;
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(rowBytes * h);
  std::string out = "BM";
  const auto le32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto le16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  le32(54 + pixelBytes);
  le32(0);
  le32(54);
  le32(40);
  le32(static_cast<std::uint32_t>(claimedW ? claimedW : w));
  le32(static_cast<std::uint32_t>(claimedH ? claimedH : h));
  le16(1);
  le16(24);
  le32(0);
  le32(pixelBytes);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const auto& c = y == 0 ? kRed : kBlue;
      out.push_back(static_cast<char>(c[2]));  // stored as blue, green, red
      out.push_back(static_cast<char>(c[1]));
      out.push_back(static_cast<char>(c[0]));
    }
    out.append(static_cast<std::size_t>(rowBytes - w * 3), '\0');
  }
  return out;
}

// Brand images may be BMP: re-encoded as PNG with the same header limits; thumbnails still take
// JPEG and PNG only.
TEST_F(ThumbnailTest, BmpIsReencodedAsPngWithinTheLimits) {
  auto png = platform::image::ReencodeAsPng(bmp(5, 3));
  ASSERT_TRUE(png) << png.error().text;
  auto pic = DecodePicture(*png);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->Width, 5);
  EXPECT_EQ(pic->Height, 3);
  EXPECT_EQ(pic->At(0, 0)[0], kRed[0]);
  EXPECT_EQ(pic->At(4, 2)[2], kBlue[2]);

  auto huge = platform::image::ReencodeAsPng(bmp(2, 2, 30000, 30000));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().kind, ThumbnailError::Kind::Unsupported) << huge.error().text;
  ThumbnailOptions small;
  small.MaxPixels = 14;
  auto over = platform::image::ReencodeAsPng(bmp(5, 3), small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ThumbnailError::Kind::TooLarge) << over.error().text;

  auto thumb = viaBuffer(bmp(5, 3));
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().kind, ThumbnailError::Kind::Unsupported) << thumb.error().text;
}

TEST_F(ThumbnailTest, DamagedDataAndFailingStreamsFailCleanly) {
  const std::string jpeg = encoded(cornerPicture(400, 200), ".jpg");
  auto cut = viaBuffer(jpeg.substr(0, 100));  // ends inside the tables, before the frame header
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ThumbnailError::Kind::Failed) << cut.error().text;

  auto broken = platform::image::PngThumbnailFromReader(
      [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
        return std::unexpected(std::string("connection reset"));
      });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "connection reset");
}

TEST_F(ThumbnailTest, LargeJpegsDecodedInPiecesGiveLibvipsOwnThumbnails) {
  const struct {
    const char* name;
    std::string jpeg;
    bool exact;
  } cases[] = {
      {"a sixteenth of its width: shrunk by 8 on load", JpegOf(DetailedPicture(4800, 320, 3, 11), {}),
       true},
      {"just wider than that: libvips shrinks it by 4", JpegOf(DetailedPicture(4799, 320, 3, 11), {}),
       true},
      {"4800 wide once turned upright", JpegOf(DetailedPicture(320, 4800, 3, 11), {}, 6), true},
      {"grey", JpegOf(DetailedPicture(4800, 240, 1, 11), {.Quality = 80}), true},
      {"chroma halved both ways",
       JpegOf(DetailedPicture(4800, 320, 3, 11), {.Quality = 80, .HalfChroma = true}), false},
      {"restart intervals", JpegOf(DetailedPicture(4800, 320, 3, 11), {.RestartInterval = 16}), true},
  };
  ThumbnailOptions libvipsAlone;
  libvipsAlone.DecodeJpegInPieces = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reference = viaBuffer(c.jpeg, libvipsAlone);
    ASSERT_TRUE(reference) << reference.error().text;
    auto referencePixels = DecodePicture(*reference);
    ASSERT_TRUE(referencePixels) << referencePixels.error();
    for (const auto& [name, way] : kWays) {
      SCOPED_TRACE(name);
      auto thumb = (this->*way)(c.jpeg, {});
      ASSERT_TRUE(thumb) << thumb.error().text;
      if (c.exact) {
        EXPECT_EQ(*thumb, *reference);
        continue;
      }
      auto pixels = DecodePicture(*thumb);
      ASSERT_TRUE(pixels) << pixels.error();
      ASSERT_EQ(pixels->Width, referencePixels->Width);
      ASSERT_EQ(pixels->Height, referencePixels->Height);
      EXPECT_LE(LargestDifference(pixels->Pixels, referencePixels->Pixels), 3);
    }
  }
}

TEST_F(ThumbnailTest, ADamagedLargeJpegFaresAsWithLibvipsAlone) {
  const std::string jpeg = JpegOf(DetailedPicture(4800, 320, 3, 11), {});
  ThumbnailOptions libvipsAlone;
  libvipsAlone.DecodeJpegInPieces = false;
  for (const std::string& damaged :
       {jpeg.substr(0, jpeg.size() * 2 / 3), jpeg.substr(0, jpeg.size() - 2)}) {
    auto reference = viaBuffer(damaged, libvipsAlone);
    auto thumb = viaBuffer(damaged);
    ASSERT_EQ(thumb.has_value(), reference.has_value());
    if (reference) {
      EXPECT_EQ(*thumb, *reference);
    } else {
      EXPECT_EQ(thumb.error().kind, reference.error().kind);
    }
  }
}

TEST_F(ThumbnailTest, AStreamLongerThanWhatIsReadWholeStreamsFromItsFirstByte) {
  // Bytes after the end-of-image marker are never decoded; they make the stream long.
  const std::string jpeg = encoded(cornerPicture(400, 200), ".jpg");
  auto reference = viaBuffer(jpeg);
  ASSERT_TRUE(reference) << reference.error().text;
  auto thumb = viaReader(jpeg + std::string(std::size_t{33} << 20, '\0'));
  ASSERT_TRUE(thumb) << thumb.error().text;
  EXPECT_EQ(*thumb, *reference);
}

TEST_F(ThumbnailTest, PicturesWithinTheDecodedCapPassTheHeaderCheck) {
  // Only the header is real, so these may fail later, while decoding; they must not be
  // refused as too large.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"24 megapixels at 8 bits per band (72 MB)", pngClaiming(6000, 4000)},
  };
  for (const auto& c : cases) {
    auto thumb = viaBuffer(c.bytes);
    if (!thumb) {
      EXPECT_EQ(thumb.error().kind, ThumbnailError::Kind::Failed) << c.name << ": "
                                                                   << thumb.error().text;
    }
  }
  auto deep = platform::image::EncodePlainPng(20, 10, 3, 16);
  ASSERT_TRUE(deep) << deep.error();
  auto made = viaBuffer(*deep, {300, 1000, 1000, 20 * 10 * 3 * 2});
  ASSERT_TRUE(made) << made.error().text;
  auto pic = DecodePicture(*made);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->Width, 300);
  EXPECT_EQ(pic->Height, 150);
}

TEST_F(ThumbnailTest, JobsRunAFewAtATime) {
  const std::string png = encoded(cornerPicture(400, 200), ".png");
  platform::image::ThumbnailJobs jobs(2);
  std::atomic<int> reading{0};
  std::atomic<int> mostReading{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      // A slow stream: each job stays inside its slot long enough for the others to queue.
      auto inner = chunkedReader(png);
      bool first = true;
      auto slow = [&, inner](char* buf, std::size_t n) mutable {
        if (first) {
          first = false;
          const int now = ++reading;
          int seen = mostReading.load();
          while (now > seen && !mostReading.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          --reading;
        }
        return inner(buf, n);
      };
      auto thumb = jobs.FromReader(slow, {});
      EXPECT_TRUE(thumb) << thumb.error().text;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LE(mostReading.load(), 2);
  EXPECT_LE(jobs.MostAtOnce(), 2u);
  EXPECT_GE(jobs.MostAtOnce(), 1u);
}

}  // namespace
