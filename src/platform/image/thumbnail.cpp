// Thumbnails over libvips. The library is loaded and started once per process, with the first
// picture (vips_calls.h), and its operation cache is off: every upload is a new picture, so
// cached operations would only hold memory.
#include "platform/image/thumbnail.h"

#include <malloc.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/image/jpeg_eighth.h"
#include "platform/image/vips_calls.h"
#include "platform/task_batch.h"
#include "platform/worker_pool.h"

namespace platform::image {
ORVALIS_VIPS_USE

namespace {

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GStrvFree {
  void operator()(gchar** p) const { g_strfreev(p); }
};

// The bytes a libvips save wrote, freed once copied.
std::string takeSaved(void* buf, std::size_t len) {
  std::unique_ptr<void, GFree> owned(buf);
  return std::string(static_cast<const char*>(buf), len);
}

// The loaders trusted with outside data: the record types that get thumbnails. Any other format
// libvips could sniff (PDF, SVG, ImageMagick's many) is never decoded here.
constexpr std::string_view kJpegLoader = "VipsForeignLoadJpegSource";
constexpr std::string_view kPngLoader = "VipsForeignLoadPngSource";

// libvips keeps one error buffer per process: take its text and clear it.
std::string takeVipsError(std::string_view fallback) {
  std::unique_ptr<char, GFree> text(vips_error_buffer_copy());
  std::string out = text ? text.get() : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

ThumbnailError failed(std::string text) {
  return ThumbnailError{ThumbnailError::Kind::Failed, std::move(text)};
}

std::expected<void, ThumbnailError> startVips() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    if (auto unloaded = vips_calls::Load()) {
      error = *unloaded;
      return;
    }
    if (vips_init("orvalis") != 0) {
      error = takeVipsError("libvips could not start");
      return;
    }
    vips_cache_set_max(0);
    // One thread per picture: a JPEG decodes on one thread whatever the pool, and handing a
    // picture this small after its shrink-on-load between threads costs more than it saves.
    // Pictures in parallel are the uploads', each on its own job.
    vips_concurrency_set(1);
  });
  if (!error.empty()) return std::unexpected(failed(error));
  return {};
}

VipsSource* asSource(VipsSourceCustom* custom) { return reinterpret_cast<VipsSource*>(custom); }

// Whether the data is JPEG or PNG, by the loader libvips would pick for it (into *picked).
std::expected<void, ThumbnailError> requireJpegOrPng(VipsSource* source,
                                                     const char** picked = nullptr) {
  const char* loader = vips_foreign_find_load_source(source);
  if (picked != nullptr) *picked = loader;
  if (loader == nullptr) {
    return std::unexpected(ThumbnailError{ThumbnailError::Kind::Unsupported,
                                          takeVipsError("not a picture libvips knows")});
  }
  const std::string_view name(loader);
  if (name != kJpegLoader && name != kPngLoader) {
    return std::unexpected(ThumbnailError{ThumbnailError::Kind::Unsupported,
                                          "not JPEG or PNG data (" + std::string(name) + ")"});
  }
  return {};
}

// The formats an account photo may be in: what every browser shows.
bool isPhotoLoader(std::string_view loader) {
  for (const std::string_view kind : {"Jpeg", "Png", "Gif", "Webp"}) {
    if (loader.find(kind) != std::string_view::npos) return true;
  }
  return false;
}

// Past this much decoded, a job gives the memory it leaves in malloc's free lists back.
constexpr std::int64_t kTrimAfterBytes = std::int64_t{64} << 20;

// Drops what libvips keeps per thread and, after a large picture, what malloc keeps: the
// worker threads live on, and so would hundreds of MB of freed pixels in their arenas.
void releaseMemory(std::int64_t decodedBytes) {
  vips_thread_shutdown();
  if (decodedBytes >= kTrimAfterBytes) malloc_trim(0);
}

// Checks an image opened for its header only: the pixel count, the decoded size and the
// thumbnail's height are decided before any pixel is decoded, so a small file claiming a huge
// picture is refused cheaply. `decodedBytes` gets the decoded size once it is known.
std::expected<void, ThumbnailError> checkImage(VipsImage* header, const ThumbnailOptions& o,
                                               std::int64_t& decodedBytes) {
  std::int64_t width = vips_image_get_width(header);
  std::int64_t height = vips_image_get_height(header);
  if (width <= 0 || height <= 0) return std::unexpected(failed("a picture without pixels"));
  if (width * height > o.MaxPixels) {
    return std::unexpected(ThumbnailError{
        ThumbnailError::Kind::TooLarge,
        "the picture has " + std::to_string(width * height) + " pixels, more than " +
            std::to_string(o.MaxPixels)});
  }
  const std::int64_t bands = vips_image_get_bands(header);
  const std::int64_t bandBytes =
      static_cast<std::int64_t>(vips_format_sizeof(vips_image_get_format(header)));
  decodedBytes = width * height * bands * bandBytes;  // no overflow: pixels are capped above
  if (decodedBytes > o.MaxDecodedBytes) {
    return std::unexpected(ThumbnailError{
        ThumbnailError::Kind::TooLarge,
        "the picture would take " + std::to_string(decodedBytes) +
            " bytes decoded, more than " + std::to_string(o.MaxDecodedBytes)});
  }
  if (vips_image_get_orientation_swap(header)) std::swap(width, height);
  const double thumbHeight = std::round(static_cast<double>(height) * o.Width /
                                        static_cast<double>(width));
  if (thumbHeight > o.MaxHeight) {
    return std::unexpected(ThumbnailError{
        ThumbnailError::Kind::TooLarge,
        "the thumbnail would be " + std::to_string(static_cast<std::int64_t>(thumbHeight)) +
            " pixels tall, more than " + std::to_string(o.MaxHeight)});
  }
  return {};
}

std::expected<ImagePtr, ThumbnailError> checkHeader(VipsSource* source,
                                                    const ThumbnailOptions& o,
                                                    std::int64_t& decodedBytes) {
  ImagePtr header(
      vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return std::unexpected(failed(takeVipsError("cannot read the header")));
  if (auto checked = checkImage(header.get(), o, decodedBytes); !checked) {
    return std::unexpected(checked.error());
  }
  return header;
}

std::expected<std::string, std::string> pngBytes(VipsImage* image) {
  void* buf = nullptr;
  std::size_t len = 0;
  // strip: no EXIF (camera, place) or profile travels into thumbnails.
  if (vips_pngsave_buffer(image, &buf, &len, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot encode PNG"));
  }
  return takeSaved(buf, len);
}

// A large JPEG is decoded in as many pieces as there are cores, up to 8.
std::size_t decodePieces() {
  static const std::size_t pieces =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return pieces;
}

// The threads that decode those pieces beside the job's own thread; none on a machine of one
// core. They end a second after their last picture.
const platform::TaskBatchRunner& pieceDecoders() {
  static const std::size_t helpers = decodePieces() - 1;
  static platform::WorkerPool pool(platform::WorkerPool::Options{
      .threads = std::max<std::size_t>(helpers, 1),
      .capacity = 4 * std::max<std::size_t>(helpers, 1),
      .startOnDemand = true,
      .warm = 0,
      .idleExit = std::chrono::seconds(1)});
  static const platform::TaskBatchRunner runner(helpers == 0 ? nullptr : &pool, helpers);
  return runner;
}

// libvips shrinks a JPEG by 8 while loading it when the thumbnail is at most a sixteenth of
// the picture's upright width (it leaves its resize at least a factor of 2).
constexpr double kShrinksByEightFrom = 16.0;
// The fields that make an image's pixels and are not its metadata.
constexpr std::array<std::string_view, 11> kImageFields = {
    "width", "height", "bands", "format", "coding", "interpretation",
    "xoffset", "yoffset", "xres", "yres", "filename"};

bool shrinksByEight(VipsImage* header, const ThumbnailOptions& o) {
  const int across = vips_image_get_orientation_swap(header) ? vips_image_get_height(header)
                                                             : vips_image_get_width(header);
  return static_cast<double>(across) / o.Width >= kShrinksByEightFrom;
}

// What libvips's own load would carry besides the pixels: EXIF (the orientation among it),
// the colour profile, the resolution.
ImagePtr withMetadataOf(VipsImage* pixels, VipsImage* loaded) {
  VipsImage* raw = nullptr;
  if (vips_copy(pixels, &raw, "interpretation", vips_image_get_interpretation(loaded), "xres",
                vips_image_get_xres(loaded), "yres", vips_image_get_yres(loaded), nullptr) != 0) {
    return nullptr;
  }
  ImagePtr out(raw);
  const std::unique_ptr<gchar*, GStrvFree> names(vips_image_get_fields(loaded));
  for (gchar** name = names.get(); name != nullptr && *name != nullptr; ++name) {
    if (std::ranges::find(kImageFields, std::string_view(*name)) != kImageFields.end()) continue;
    GValue value{};
    if (vips_image_get(loaded, *name, &value) != 0) return nullptr;
    vips_image_set(out.get(), *name, &value);
    g_value_unset(&value);
  }
  return out;
}

// The JPEG decoded at an eighth of its size on several threads (jpeg_eighth.h) in place of
// libvips's load with its shrink, then handed to libvips for the rest of the thumbnail as its
// own load would be. Null where that decoder leaves the picture to libvips: data not mapped
// in memory, a coding it does not take, damage; libvips then decodes it as before.
ImagePtr eighthScaleThumbnail(VipsSource* source, const ThumbnailOptions& o) {
  // libvips's error text is dropped: the picture goes to libvips's own way, which says its own.
  const auto declined = [] {
    (void)takeVipsError("");
    return ImagePtr();
  };
  if (!vips_source_is_mappable(source)) return nullptr;
  std::size_t length = 0;
  const void* mapped = vips_source_map(source, &length);
  if (mapped == nullptr) return declined();
  const std::optional<EighthPicture> eighth = DecodeJpegEighth(
      std::span(static_cast<const std::uint8_t*>(mapped), length),
      EighthDecoding{.Pieces = decodePieces()}, pieceDecoders());
  if (!eighth) return nullptr;
  const ImagePtr loaded(vips_image_new_from_source(source, "", "shrink", 8, "access",
                                                   VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!loaded || vips_image_get_width(loaded.get()) != eighth->Width ||
      vips_image_get_height(loaded.get()) != eighth->Height ||
      vips_image_get_bands(loaded.get()) != eighth->Bands) {
    return declined();
  }
  const ImagePtr pixels(vips_image_new_from_memory_copy(
      eighth->Pixels.data(), eighth->Pixels.size(), eighth->Width, eighth->Height, eighth->Bands,
      VIPS_FORMAT_UCHAR));
  if (!pixels) return declined();
  const ImagePtr tagged = withMetadataOf(pixels.get(), loaded.get());
  VipsImage* raw = nullptr;
  if (!tagged ||
      vips_thumbnail_image(tagged.get(), &raw, o.Width, "height", VIPS_MAX_COORD, nullptr) != 0) {
    return declined();
  }
  return ImagePtr(raw);
}

ThumbnailResult<std::string> makeThumbnail(VipsSource* source, const ThumbnailOptions& o,
                                           std::int64_t& decodedBytes) {
  const char* loader = nullptr;
  if (auto kind = requireJpegOrPng(source, &loader); !kind) return std::unexpected(kind.error());
  auto header = checkHeader(source, o, decodedBytes);
  if (!header) return std::unexpected(header.error());
  ImagePtr thumb;
  if (o.DecodeJpegInPieces && std::string_view(loader) == kJpegLoader &&
      shrinksByEight(header->get(), o)) {
    thumb = eighthScaleThumbnail(source, o);
  }
  // The height is left free (VIPS_MAX_COORD) so the width alone sets the scale: libvips would
  // otherwise fit the picture into a square box. It turns the picture upright by its EXIF
  // orientation and resizes with its Lanczos kernel after shrinking on load.
  VipsImage* raw = nullptr;
  if (!thumb) {
    if (vips_thumbnail_source(source, &raw, o.Width, "height", VIPS_MAX_COORD, nullptr) != 0) {
      return std::unexpected(failed(takeVipsError("cannot make the thumbnail")));
    }
    thumb.reset(raw);
  }
  auto png = pngBytes(thumb.get());
  if (!png) return std::unexpected(failed(png.error()));
  return std::move(*png);
}

ThumbnailResult<std::string> thumbnailOf(VipsSource* source, const ThumbnailOptions& o) {
  std::int64_t decodedBytes = 0;
  auto result = makeThumbnail(source, o, decodedBytes);
  releaseMemory(decodedBytes);
  return result;
}

// The state behind a forward-only custom source: what was read ahead, the reader, and its
// first failure.
struct PullState {
  std::string ahead;
  std::size_t aheadAt = 0;
  ReadFn read;
  std::string error;
};

gint64 pullBytes(VipsSourceCustom* /*source*/, void* buffer, gint64 length, void* user) {
  auto* state = static_cast<PullState*>(user);
  if (state->aheadAt < state->ahead.size()) {
    const std::size_t n =
        std::min(static_cast<std::size_t>(length), state->ahead.size() - state->aheadAt);
    std::memcpy(buffer, state->ahead.data() + state->aheadAt, n);
    state->aheadAt += n;
    return static_cast<gint64>(n);
  }
  auto n = state->read(static_cast<char*>(buffer), static_cast<std::size_t>(length));
  if (!n) {
    if (state->error.empty()) state->error = n.error();
    return -1;
  }
  return static_cast<gint64>(*n);
}

// A picture up to this size is read whole before it is decoded, so a large JPEG can be decoded
// in pieces from memory; a larger one streams into libvips.
constexpr std::size_t kReadWholeUpTo = std::size_t{32} << 20;

// Reads from the stream into state.ahead until it ends or holds more than kReadWholeUpTo;
// whether it ended. False with state.error set when the stream failed.
std::expected<bool, std::string> readAhead(PullState& state) {
  constexpr std::size_t kStep = 256 * 1024;
  for (;;) {
    const std::size_t at = state.ahead.size();
    if (at > kReadWholeUpTo) return false;
    state.ahead.resize(at + kStep);
    auto n = state.read(state.ahead.data() + at, kStep);
    if (!n) return std::unexpected(n.error());
    state.ahead.resize(at + *n);
    if (*n == 0) return true;
  }
}

std::expected<SourcePtr, ThumbnailError> memorySource(std::string_view bytes) {
  VipsSource* s = vips_source_new_from_memory(bytes.data(), bytes.size());
  if (s == nullptr) return std::unexpected(failed(takeVipsError("cannot read the bytes")));
  return SourcePtr(s);
}

}  // namespace

ThumbnailResult<std::string> PngThumbnailFromFd(int fd, const ThumbnailOptions& options) {
  if (auto started = startVips(); !started) return std::unexpected(started.error());
  // libvips duplicates the descriptor and seeks on its copy, rewinding between header and
  // pixels; the caller's descriptor is never closed here.
  SourcePtr source(vips_source_new_from_descriptor(fd));
  if (!source) return std::unexpected(failed(takeVipsError("cannot read the file")));
  return thumbnailOf(source.get(), options);
}

ThumbnailResult<std::string> PngThumbnailFromReader(ReadFn read,
                                                    const ThumbnailOptions& options) {
  if (auto started = startVips(); !started) return std::unexpected(started.error());
  PullState state{{}, 0, std::move(read), {}};
  auto whole = readAhead(state);
  if (!whole) return std::unexpected(failed(whole.error()));
  if (*whole) return PngThumbnailFromBuffer(state.ahead, options);
  VipsSourceCustom* custom = vips_source_custom_new();
  if (custom == nullptr) return std::unexpected(failed(takeVipsError("cannot make a source")));
  SourcePtr source(asSource(custom));
  // Without a seek handler libvips treats the source as a pipe: it keeps the bytes read while
  // the header is examined, so the thumbnail can start again from the first byte.
  g_signal_connect_data(custom, "read", reinterpret_cast<GCallback>(&pullBytes), &state, nullptr,
                        static_cast<GConnectFlags>(0));
  auto result = thumbnailOf(source.get(), options);
  if (!result && !state.error.empty()) result.error().text = state.error;
  return result;
}

ThumbnailResult<std::string> PngThumbnailFromBuffer(std::string_view bytes,
                                                    const ThumbnailOptions& options) {
  if (auto started = startVips(); !started) return std::unexpected(started.error());
  auto source = memorySource(bytes);
  if (!source) return std::unexpected(source.error());
  return thumbnailOf(source->get(), options);
}

namespace {

// The formats a brand image may arrive in. BMP comes through ImageMagick, which libvips offers
// from a buffer only; ImageMagick reads many formats, so only bytes with a BMP file header reach
// it (bmpBytes).
bool brandLoaderAllowed(std::string_view loader) {
  if (loader == kJpegLoader || loader == kPngLoader) return true;
  if (loader.starts_with("VipsForeignLoadNsgif") || loader.starts_with("VipsForeignLoadGif") ||
      loader == "VipsForeignLoadTiffSource") {
    return true;
  }
  return false;
}

constexpr std::string_view kMagickBufferLoader = "VipsForeignLoadMagickBuffer";

// A BMP file header: "BM", then an info header of one of the sizes the format defines.
bool bmpBytes(std::string_view bytes) {
  if (bytes.size() < 26 || !bytes.starts_with("BM")) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const std::uint32_t infoSize = byte(14) | (byte(15) << 8) | (byte(16) << 16) | (byte(17) << 24);
  for (const std::uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    if (infoSize == known) return true;
  }
  return false;
}

ThumbnailResult<std::string> reencodeBmp(std::string_view bytes, const ThumbnailOptions& o,
                                         std::int64_t& decodedBytes) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr || std::string_view(loader) != kMagickBufferLoader) {
    return std::unexpected(ThumbnailError{ThumbnailError::Kind::Unsupported,
                                          takeVipsError("no BMP loader (ImageMagick) in libvips")});
  }
  ImagePtr image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!image) return std::unexpected(failed(takeVipsError("cannot read the header")));
  ThumbnailOptions limits = o;
  limits.MaxHeight = VIPS_MAX_COORD;
  if (auto header = checkImage(image.get(), limits, decodedBytes); !header) {
    return std::unexpected(header.error());
  }
  auto png = pngBytes(image.get());
  if (!png) return std::unexpected(failed(png.error()));
  return std::move(*png);
}

ThumbnailResult<std::string> reencode(VipsSource* source, const ThumbnailOptions& o, std::int64_t& decodedBytes) {
  const char* loader = vips_foreign_find_load_source(source);
  if (loader == nullptr || !brandLoaderAllowed(loader)) {
    return std::unexpected(ThumbnailError{ThumbnailError::Kind::Unsupported,
                                          takeVipsError("not a supported picture")});
  }
  ThumbnailOptions limits = o;
  limits.MaxHeight = VIPS_MAX_COORD;  // no thumbnail is made: only the pixel limits apply
  if (auto header = checkHeader(source, limits, decodedBytes); !header) {
    return std::unexpected(header.error());
  }
  ImagePtr image(vips_image_new_from_source(source, "", nullptr));
  if (!image) return std::unexpected(failed(takeVipsError("cannot decode the picture")));
  auto png = pngBytes(image.get());
  if (!png) return std::unexpected(failed(png.error()));
  return std::move(*png);
}

}  // namespace

ThumbnailResult<std::string> ReencodeAsPng(std::string_view bytes,
                                           const ThumbnailOptions& options) {
  if (auto started = startVips(); !started) return std::unexpected(started.error());
  std::int64_t decodedBytes = 0;
  if (bmpBytes(bytes)) {
    auto result = reencodeBmp(bytes, options, decodedBytes);
    releaseMemory(decodedBytes);
    return result;
  }
  auto source = memorySource(bytes);
  if (!source) return std::unexpected(source.error());
  auto result = reencode(source->get(), options, decodedBytes);
  releaseMemory(decodedBytes);
  return result;
}

// Holds one job slot for its lifetime.
class ThumbnailJobs::Slot {
 public:
  explicit Slot(ThumbnailJobs& jobs) : jobs_(jobs) {
    std::unique_lock lock(jobs_.mutex_);
    jobs_.freed_.wait(lock, [this] { return jobs_.running_ < jobs_.limit_; });
    ++jobs_.running_;
    jobs_.mostAtOnce_ = std::max(jobs_.mostAtOnce_, jobs_.running_);
  }
  ~Slot() {
    {
      const std::lock_guard lock(jobs_.mutex_);
      --jobs_.running_;
    }
    jobs_.freed_.notify_one();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  ThumbnailJobs& jobs_;
};

ThumbnailJobs::ThumbnailJobs(std::size_t jobs) : limit_(std::max<std::size_t>(jobs, 1)) {}

ThumbnailResult<std::string> ThumbnailJobs::FromFd(int fd, const ThumbnailOptions& options) {
  const Slot slot(*this);
  return PngThumbnailFromFd(fd, options);
}

ThumbnailResult<std::string> ThumbnailJobs::FromReader(ReadFn read,
                                                       const ThumbnailOptions& options) {
  const Slot slot(*this);
  return PngThumbnailFromReader(std::move(read), options);
}

std::size_t ThumbnailJobs::MostAtOnce() const {
  const std::lock_guard lock(mutex_);
  return mostAtOnce_;
}

std::expected<std::string, std::string> EncodePlainPng(int width, int height, int bands,
                                                       int bitsPerBand) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  if (width <= 0 || height <= 0 || bands < 1 || bands > 4 ||
      (bitsPerBand != 8 && bitsPerBand != 16)) {
    return std::unexpected(std::string("no such plain picture"));
  }
  VipsImage* raw = nullptr;
  if (vips_black(&raw, width, height, "bands", bands, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot make the pixels"));
  }
  ImagePtr image(raw);
  const bool deep = bitsPerBand == 16;
  const bool colour = bands >= 3;
  const VipsInterpretation interpretation =
      colour ? (deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
             : (deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  raw = nullptr;
  const int cast = deep ? vips_cast_ushort(image.get(), &raw, nullptr)
                        : vips_cast_uchar(image.get(), &raw, nullptr);
  if (cast != 0) return std::unexpected(takeVipsError("cannot convert the pixels"));
  ImagePtr typed(raw);
  raw = nullptr;
  if (vips_copy(typed.get(), &raw, "interpretation", interpretation, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot copy the pixels"));
  }
  ImagePtr tagged(raw);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_pngsave_buffer(tagged.get(), &buf, &len, "bitdepth", bitsPerBand, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot encode PNG"));
  }
  return takeSaved(buf, len);
}

namespace {

// The picture's pixels as an image, grey or sRGB by its bands (one of `allowed`), tagged with
// the EXIF orientation when that is 1 to 8.
std::expected<ImagePtr, std::string> imageOf(const Picture& picture,
                                             std::initializer_list<int> allowed,
                                             int exifOrientation) {
  const std::size_t expected = static_cast<std::size_t>(picture.Width) *
                               static_cast<std::size_t>(picture.Height) *
                               static_cast<std::size_t>(picture.Bands);
  if (picture.Width <= 0 || picture.Height <= 0 ||
      std::ranges::find(allowed, picture.Bands) == allowed.end() ||
      picture.Pixels.size() != expected) {
    return std::unexpected(std::string("pixels do not match the picture's size"));
  }
  ImagePtr pixels(vips_image_new_from_memory_copy(picture.Pixels.data(), picture.Pixels.size(),
                                                  picture.Width, picture.Height, picture.Bands,
                                                  VIPS_FORMAT_UCHAR));
  if (!pixels) return std::unexpected(takeVipsError("cannot take the pixels"));
  VipsImage* raw = nullptr;
  const VipsInterpretation interpretation =
      picture.Bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(pixels.get(), &raw, "interpretation", interpretation, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot copy the pixels"));
  }
  ImagePtr image(raw);
  if (exifOrientation >= 1 && exifOrientation <= 8) {
    vips_image_set_int(image.get(), VIPS_META_ORIENTATION, exifOrientation);
  }
  return image;
}

}  // namespace

std::expected<std::string, std::string> EncodePicture(const Picture& picture,
                                                      std::string_view format,
                                                      int exifOrientation) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  auto image = imageOf(picture, {3, 4}, exifOrientation);
  if (!image) return std::unexpected(image.error());
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = -1;
  if (format == ".jpg") {
    rc = vips_jpegsave_buffer(image->get(), &buf, &len, "Q", 95, nullptr);
  } else if (format == ".png") {
    rc = vips_pngsave_buffer(image->get(), &buf, &len, nullptr);
  } else {
    return std::unexpected("unknown picture format " + std::string(format));
  }
  if (rc != 0) return std::unexpected(takeVipsError("cannot encode the picture"));
  return takeSaved(buf, len);
}

std::expected<std::string, std::string> EncodeJpeg(const Picture& picture,
                                                   const JpegCoding& coding,
                                                   int exifOrientation) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  auto image = imageOf(picture, {1, 3}, exifOrientation);
  if (!image) return std::unexpected(image.error());
  void* buf = nullptr;
  std::size_t len = 0;
  const VipsForeignSubsample subsample =
      coding.HalfChroma ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF;
  if (vips_jpegsave_buffer(image->get(), &buf, &len, "Q", coding.Quality, "subsample_mode",
                           subsample, "interlace", coding.Progressive ? TRUE : FALSE,
                           "restart_interval", coding.RestartInterval, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot encode the picture"));
  }
  return takeSaved(buf, len);
}

std::expected<Picture, std::string> DecodePicture(std::string_view bytes, int jpegShrink) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  auto source = memorySource(bytes);
  if (!source) return std::unexpected(source.error().text);
  if (auto kind = requireJpegOrPng(source->get()); !kind) return std::unexpected(kind.error().text);
  ImagePtr loaded(jpegShrink == 1
                      ? vips_image_new_from_source(source->get(), "", nullptr)
                      : vips_image_new_from_source(source->get(), "", "shrink", jpegShrink,
                                                   nullptr));
  if (!loaded) return std::unexpected(takeVipsError("cannot decode the picture"));
  VipsImage* raw = nullptr;
  if (vips_cast_uchar(loaded.get(), &raw, nullptr) != 0) {
    return std::unexpected(takeVipsError("cannot convert the picture"));
  }
  ImagePtr image(raw);
  std::size_t size = 0;
  std::unique_ptr<void, GFree> memory(vips_image_write_to_memory(image.get(), &size));
  if (!memory) return std::unexpected(takeVipsError("cannot decode the picture"));
  Picture out;
  out.Width = vips_image_get_width(image.get());
  out.Height = vips_image_get_height(image.get());
  out.Bands = vips_image_get_bands(image.get());
  const auto* first = static_cast<const std::uint8_t*>(memory.get());
  out.Pixels.assign(first, first + size);
  return out;
}

namespace {

std::expected<void, std::string> checkPictureSource(const SourcePtr& source,
                                                    std::int64_t maxPixels) {
  const char* loader = vips_foreign_find_load_source(source.get());
  if (loader == nullptr) return std::unexpected(takeVipsError("not a picture libvips knows"));
  if (!isPhotoLoader(loader)) return std::unexpected("not a photo format (" + std::string(loader) + ")");
  ImagePtr header(
      vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return std::unexpected(takeVipsError("cannot read the header"));
  const std::int64_t width = vips_image_get_width(header.get());
  const std::int64_t height = vips_image_get_height(header.get());
  if (width <= 0 || height <= 0) return std::unexpected("a picture without pixels");
  if (width * height > maxPixels) return std::unexpected("the picture has too many pixels");
  return {};
}

}  // namespace

std::expected<void, std::string> CheckPictureFile(const std::string& path,
                                                  std::int64_t maxPixels) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  SourcePtr source(vips_source_new_from_file(path.c_str()));
  if (!source) return std::unexpected(takeVipsError("cannot open the file"));
  return checkPictureSource(source, maxPixels);
}

std::expected<void, std::string> CheckPicture(std::string_view bytes, std::int64_t maxPixels) {
  if (auto started = startVips(); !started) return std::unexpected(started.error().text);
  // The source reads the caller's bytes in place: they outlive it.
  SourcePtr source(vips_source_new_from_memory(bytes.data(), bytes.size()));
  if (!source) return std::unexpected(takeVipsError("cannot read the bytes"));
  return checkPictureSource(source, maxPixels);
}

}  // namespace platform::image
