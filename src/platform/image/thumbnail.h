// Thumbnails of uploaded pictures, over libvips: decoded upright by their EXIF orientation,
// shrunk on load where the format allows, resized with a Lanczos kernel and encoded as PNG. A
// JPEG large enough to be shrunk by 8 is decoded here at that scale in pieces on several
// threads (jpeg_eighth.h) and handed to libvips as its own load would be.
// Only JPEG and PNG data is decoded, and the header is checked before any pixel is: pictures
// too large to decode safely get no thumbnail, and a large job hands its memory back to the
// system when it ends. Plus the small encode and decode helpers that
// tests and benchmarks use to make and inspect pictures.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::image {

// Pulls up to n bytes into buf: the count (0 at the end of the data) or the error's text.
using ReadFn = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t n)>;

struct ThumbnailOptions {
  int Width = 300;                         // of the thumbnail; the height keeps the proportions
  std::int64_t MaxPixels = 100'000'000;    // pictures with more pixels get no thumbnail
  int MaxHeight = 10'000;                  // nor do those whose thumbnail would be taller
  // Nor do those whose pixels would take more memory decoded (width x height x bands x bytes
  // per band, from the header): 512 MiB passes a 24-megapixel photo (72 MB) and refuses a
  // 100-megapixel picture at 16 bits per band (600 MB).
  std::int64_t MaxDecodedBytes = std::int64_t{512} << 20;
  // A large JPEG shrunk by 8 on load is decoded in pieces on several threads (jpeg_eighth.h);
  // false leaves every picture to libvips alone, as tests compare.
  bool DecodeJpegInPieces = true;
};

struct ThumbnailError {
  enum class Kind {
    Unsupported,  // not JPEG or PNG data
    TooLarge,     // refused by the header check
    Failed,       // unreadable, damaged, or the library failed
  };
  Kind kind = Kind::Failed;
  std::string text;
};

template <class T>
using ThumbnailResult = std::expected<T, ThumbnailError>;

// The PNG bytes of the thumbnail of the picture in an open file, read from its start. The
// descriptor stays the caller's (it is duplicated, and its offset moves).
ThumbnailResult<std::string> PngThumbnailFromFd(int fd, const ThumbnailOptions& options = {});
// The same from a stream that can only be read forward (an object of a store).
ThumbnailResult<std::string> PngThumbnailFromReader(ReadFn read,
                                                    const ThumbnailOptions& options = {});
// The same from bytes in memory.
ThumbnailResult<std::string> PngThumbnailFromBuffer(std::string_view bytes,
                                                    const ThumbnailOptions& options = {});

// The picture (JPEG, PNG, GIF's first frame, TIFF or BMP) decoded whole and encoded as PNG,
// after the header check of the options' pixel limits (Width and MaxHeight do not apply).
ThumbnailResult<std::string> ReencodeAsPng(std::string_view bytes,
                                           const ThumbnailOptions& options = {});

// Whether a file is a picture worth keeping as an account photo: JPEG, PNG, GIF or WebP data
// whose header libvips reads, with pixels and at most maxPixels of them. No pixel is decoded.
// The reason when it is not.
std::expected<void, std::string> CheckPictureFile(const std::string& path,
                                                  std::int64_t maxPixels = 100'000'000);
// The same check of bytes held in memory.
std::expected<void, std::string> CheckPicture(std::string_view bytes,
                                              std::int64_t maxPixels = 100'000'000);

// Lets a bounded number of thumbnails be made at once: each can take hundreds of MB while it
// is made, so more jobs wait their turn instead of adding up.
class ThumbnailJobs {
 public:
  explicit ThumbnailJobs(std::size_t jobs);
  ThumbnailJobs(const ThumbnailJobs&) = delete;
  ThumbnailJobs& operator=(const ThumbnailJobs&) = delete;

  // PngThumbnailFromFd and PngThumbnailFromReader, each once a job slot is free.
  ThumbnailResult<std::string> FromFd(int fd, const ThumbnailOptions& options);
  ThumbnailResult<std::string> FromReader(ReadFn read, const ThumbnailOptions& options);

  // The most jobs that have run at the same time so far.
  std::size_t MostAtOnce() const;

 private:
  class Slot;
  std::size_t limit_;
  std::size_t running_ = 0;
  std::size_t mostAtOnce_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
};

// A uniform picture as PNG at 8 or 16 bits per band (1 to 4 bands), for tests and benchmarks.
std::expected<std::string, std::string> EncodePlainPng(int width, int height, int bands,
                                                       int bitsPerBand);

// Pixels as rows of interleaved 8-bit samples (3 per pixel: RGB, 4: RGBA).
struct Picture {
  int Width = 0;
  int Height = 0;
  int Bands = 0;
  std::vector<std::uint8_t> Pixels;

  // The samples of the pixel at (x, y).
  const std::uint8_t* At(int x, int y) const {
    return Pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) +
                            static_cast<std::size_t>(x)) *
                               static_cast<std::size_t>(Bands);
  }
};

// Encodes 8-bit RGB or RGBA pixels as ".jpg" or ".png"; a JPEG gets an EXIF block carrying the
// orientation tag when exifOrientation is 1 to 8.
std::expected<std::string, std::string> EncodePicture(const Picture& picture,
                                                      std::string_view format,
                                                      int exifOrientation = 0);
// How EncodeJpeg codes a picture.
struct JpegCoding {
  int Quality = 95;
  bool HalfChroma = false;   // chroma at half the width and height (4:2:0); else full (4:4:4)
  bool Progressive = false;
  int RestartInterval = 0;   // MCUs between restart markers; 0 for none
};
// Encodes 8-bit grey or RGB pixels (1 or 3 bands) as JPEG.
std::expected<std::string, std::string> EncodeJpeg(const Picture& picture,
                                                   const JpegCoding& coding,
                                                   int exifOrientation = 0);
// Decodes a picture as it is stored (no rotation) into 8-bit samples; a JPEG shrunk on load
// by `jpegShrink` (1, 2, 4 or 8) as libvips shrinks it.
std::expected<Picture, std::string> DecodePicture(std::string_view bytes, int jpegShrink = 1);

}  // namespace platform::image
