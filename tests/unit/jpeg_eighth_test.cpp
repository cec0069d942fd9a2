// JPEGs decoded at an eighth of their size in pieces: the pixels libvips's own shrink on load
// gives, whatever the number of pieces; other codings and damaged data are left to libvips.
#include "platform/image/jpeg_eighth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/thumbnail.h"
#include "platform/task_batch.h"
#include "platform/worker_pool.h"
#include "support/pictures.h"

namespace {

using platform::image::DecodeJpegEighth;
using platform::image::DecodePicture;
using platform::image::EighthDecoding;
using platform::image::EighthPicture;
using platform::image::EncodeJpeg;
using platform::image::JpegCoding;
using platform::image::Picture;
using orvalis::testing::DetailedPicture;
using orvalis::testing::JpegOf;
using orvalis::testing::LargestDifference;

// Views the string's bytes as unsigned without copying, so the span is valid only while the string
// lives unchanged.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds one pool and runner on first call and shares them with every test; function-local statics
// make that construction happen once.
const platform::TaskBatchRunner& helpers() {
  static platform::WorkerPool pool(
      platform::WorkerPool::Options{.threads = 3, .capacity = 64, .startOnDemand = true});
  static const platform::TaskBatchRunner runner(&pool, 3);
  return runner;
}

// Pieces however short, so small pictures are cut as large ones are.
EighthDecoding inPieces(std::size_t n) { return {.Pieces = n, .MinPieceBytes = 1}; }

// The libvips decode with 8 is the reference. Each piece count is checked against it, and also
// against the one-piece result, so splitting the work can never alter pixels, even in the inexact
// cases.
TEST(JpegEighthTest, GivesLibvipsPixelsInAnyNumberOfPieces) {
  struct Case {
    const char* name;
    int w;
    int h;
    int bands;
    JpegCoding coding;
    bool exact;
  };
  // Exact is false for exactly the cases that halve chroma; only those may differ from the
  // reference, by at most 2.
  const Case cases[] = {
      {"colour, full chroma", 803, 611, 3, {.Quality = 90}, true},
      {"grey", 640, 487, 1, {.Quality = 75}, true},
      {"colour, chroma halved both ways", 803, 611, 3, {.Quality = 80, .HalfChroma = true}, false},
      {"one MCU", 16, 16, 3, {.Quality = 95}, true},
      {"restart intervals", 803, 611, 3, {.Quality = 90, .RestartInterval = 5}, true},
      {"restart intervals, chroma halved", 803, 611, 3,
       {.Quality = 80, .HalfChroma = true, .RestartInterval = 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = JpegOf(DetailedPicture(c.w, c.h, c.bands, 7), c.coding);
    auto reference = DecodePicture(jpeg, 8);
    ASSERT_TRUE(reference) << reference.error();
    std::optional<EighthPicture> first;
    // The count 1 comes first, so the result with one piece is the one the later counts are
    // compared with.
    for (const std::size_t pieces : {1, 2, 5, 16}) {
      SCOPED_TRACE(pieces);
      auto eighth = DecodeJpegEighth(bytesOf(jpeg), inPieces(pieces), helpers());
      ASSERT_TRUE(eighth);
      ASSERT_EQ(eighth->Width, reference->Width);
      ASSERT_EQ(eighth->Height, reference->Height);
      ASSERT_EQ(eighth->Bands, reference->Bands);
      EXPECT_EQ(eighth->Exact, c.exact);
      if (c.exact) {
        EXPECT_EQ(eighth->Pixels, reference->Pixels);
      } else {
        // The chroma quarters are rounded differently: a sample one off, two after the colour
        // transform adds both chroma samples' errors.
        EXPECT_LE(LargestDifference(eighth->Pixels, reference->Pixels), 2);
      }
      if (first) {
        EXPECT_EQ(eighth->Pixels, first->Pixels) << "the pieces changed the pixels";
      } else {
        // Moves the first result in; from then on every count's pixels must match it byte for
        // byte.
        first = std::move(eighth);
      }
    }
  }
}

// The entropy-coded data of a JPEG: after the scan header, up to the end-of-image marker.
std::pair<std::size_t, std::size_t> entropyData(const std::string& jpeg) {
  // The two bytes after the scan marker are the segment length, big-endian, counting themselves
  // but not the marker. For a marker at 600 with length 12, the data starts at 614. The end
  // excludes the file's last two bytes, the end marker.
  const std::size_t sos = jpeg.find("\xFF\xDA");
  const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(jpeg[sos + 2]) << 8 |
                                               static_cast<std::uint8_t>(jpeg[sos + 3]));
  return {sos + 2 + length, jpeg.size() - 2};
}

// The plain JPEG is first shown to decode, so each refusal below comes from the change made to it.
TEST(JpegEighthTest, LeavesOtherCodingsAndDamagedDataToLibvips) {
  const Picture picture = DetailedPicture(200, 120, 3, 3);
  const std::string plain = JpegOf(picture, {});
  ASSERT_TRUE(DecodeJpegEighth(bytesOf(plain), inPieces(4), helpers()));
  const auto [from, to] = entropyData(plain);
  std::string noCodes = plain.substr(0, from);
  // Each pair is one stuffed 0xFF byte, so the scan becomes a run of one-bits.
  for (std::size_t i = from; i < to; i += 2) noCodes += std::string("\xFF\x00", 2);
  noCodes += "\xFF\xD9";
  std::string extra = plain;
  // Sixteen bytes go in just before the end marker, past the last MCU's data.
  extra.insert(to, std::string(16, '\x11'));
  std::string dataCut = plain.substr(0, from + (to - from) / 2) + "\xFF\xD9";
  const std::string restarts = JpegOf(picture, {.RestartInterval = 4});
  std::string outOfTurn = restarts;
  // Turns the first D1 marker after the data start into D2, breaking the restart markers' cyclic
  // order.
  outOfTurn[outOfTurn.find("\xFF\xD1", entropyData(restarts).first) + 1] = '\xD2';
  std::string unannounced = restarts;
  // Finds the restart-interval segment with its length of 4; the two following bytes, the
  // interval, are zeroed while the markers stay in the data.
  const std::size_t dri = unannounced.find("\xFF\xDD\x00\x04");
  ASSERT_NE(dri, std::string::npos);
  unannounced[dri + 4] = '\0';
  unannounced[dri + 5] = '\0';
  std::string missing = restarts;
  // Erases the first D7 marker from the data, leaving a gap in the sequence.
  missing.erase(missing.find("\xFF\xD7", entropyData(restarts).first), 2);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"progressive", JpegOf(picture, {.Progressive = true})},
      {"restart markers out of turn", outOfTurn},
      {"restart markers the header does not announce", unannounced},
      {"a restart marker missing", missing},
      {"cut short, no end marker", plain.substr(0, plain.size() / 2)},
      {"its data cut short", dataCut},
      {"bits that are no code", noCodes},
      {"bytes past the last MCU", extra},
      {"only the start marker", "\xFF\xD8"},
      {"not a JPEG", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
      {"nothing", ""},
  };
  // Each case must be refused both with one piece and with six.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeJpegEighth(bytesOf(c.bytes), inPieces(1), helpers()));
    EXPECT_FALSE(DecodeJpegEighth(bytesOf(c.bytes), inPieces(6), helpers()));
  }
}

// The frame header of a 64 by 64 grey picture is made to claim vastly more blocks than its scan
// holds, and the decoder must refuse it.
TEST(JpegEighthTest, AHeaderClaimingMoreBlocksThanItsDataHoldsIsRefused) {
  std::string jpeg = JpegOf(DetailedPicture(64, 64, 1, 5), {});
  // In the frame header, after the marker, come a two-byte length, one precision byte, then height
  // and width as two bytes each; sof + 5 and sof + 7 are their high bytes.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = '\xFF';  // 65 000 lines and more, where there are 64
  jpeg[sof + 7] = '\xFF';  // and as many columns
  EXPECT_FALSE(DecodeJpegEighth(bytesOf(jpeg), inPieces(4), helpers()));
}

}  // namespace
