// The eighth-size decoder's pixels (jpeg_eighth.h): the layout of an MCU, what each block's
// values make of its component's pixels, and the colour conversion.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/image/detail/jpeg_frame.h"

namespace platform::image::detail {
namespace {

// Where each coefficient, by its index in the data, sits in its block: row (vertical
// frequency) * 8 + column.
constexpr std::array<int, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Each quarter of a block is the mean of its 4x4 samples of the block's inverse DCT; a
// coefficient adds its dequantised value times the mean of its two cosines over the quarter.
QuarterWeights quarterWeights(const std::array<std::uint16_t, 64>& quant) {
  const double pi = std::acos(-1.0);
  std::array<std::array<double, 2>, 8> mean{};  // per frequency, over the first and last 4
  // For u = 1 the first half's cosines are about 0.981, 0.831, 0.556 and 0.195, so their mean is
  // about 0.641. The last half gives about -0.641, and for u = 0 both halves give 1.
  for (std::size_t u = 0; u < 8; ++u) {
    for (std::size_t half = 0; half < 2; ++half) {
      double sum = 0;
      for (std::size_t x = 4 * half; x < 4 * half + 4; ++x) {
        sum += std::cos(static_cast<double>((2 * x + 1) * u) * pi / 16);
      }
      mean[u][half] = sum / 4;
    }
  }
  QuarterWeights w{};
  // Each weight is a coefficient's share of a quarter's mean, taken as the integer nearest to it
  // times 2^kWeightBits, so that a sum of weighted values can be rounded once when it is shifted
  // back down.
  for (std::size_t k = 0; k < w.size(); ++k) {
    // Any k past 63 takes coefficient 63's cosines and quantiser.
    const std::size_t at = std::min<std::size_t>(k, 63);
    const auto natural = static_cast<std::size_t>(kNatural[at]);
    const std::size_t u = natural % 8;
    const std::size_t v = natural / 8;
    const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1;
    const double cv = v == 0 ? 1 / std::sqrt(2.0) : 1;
    // q % 2 chooses the left or right half and q / 2 the top or bottom half, so q runs top-left,
    // top-right, bottom-left, bottom-right. blockPixels writes the quarters in that same order.
    for (std::size_t q = 0; q < 4; ++q) {
      // For k = 0, cu = cv = 1/sqrt(2) and both means are 1, so each quarter weighs 0.25 * 0.5 *
      // quant = quant / 8.
      const double weight = 0.25 * cu * cv * mean[u][q % 2] * mean[v][q / 2] * quant[at];
      w[k][q] = static_cast<std::int32_t>(std::lround(weight * (1 << kWeightBits)));
    }
  }
  return w;
}

// The largest h or v over all components. It is never below 1, even when the frame has no
// components.
int maxOf(const Frame& f, int Component::*factor) {
  int most = 1;
  for (const auto& c : f.components) most = std::max(most, c.*factor);
  return most;
}

// A component halved both ways against the largest: its blocks become 2x2 pixels.
bool isQuartered(const Frame& f, const Component& c) {
  // 4:2:0 (Y 2x2, chroma 1x1) is quartered both ways. 4:2:2 (Y 2x1, chroma 1x1) is not, because
  // vMax is 1, not 2.
  return f.components.size() > 1 && maxOf(f, &Component::h) == 2 * c.h &&
         maxOf(f, &Component::v) == 2 * c.v;
}


}  // namespace

McuLayout layoutOf(const Frame& f) {
  McuLayout m;
  const int hMax = maxOf(f, &Component::h);
  const int vMax = maxOf(f, &Component::v);
  // Appends a block and records its component, its place in the MCU in blocks, where its values
  // start, and its two Huffman tables.
  auto place = [&](int component, int dx, int dy) {
    const auto b = static_cast<std::size_t>(m.blocks++);
    const auto ci = static_cast<std::size_t>(component);
    const Component& c = f.components[ci];
    m.component[b] = component;
    m.dx[b] = dx;
    m.dy[b] = dy;
    m.valueAt[b] = m.values;
    // A quartered block keeps five values (its DC, then one per quarter), and any other block
    // keeps only its DC.
    m.values += m.quartered[ci] ? 5 : 1;
    m.dc[b] = &f.dc[static_cast<std::size_t>(c.dcTable)];
    m.ac[b] = &f.ac[static_cast<std::size_t>(c.acTable)];
  };
  if (f.components.size() == 1) {
    // One component is not interleaved: an MCU is one block of it.
    const Component& c = f.components[0];
    // With one component hMax equals c.h, so w is the width; a 1000-wide grey picture has 125 MCUs
    // across.
    const int w = (f.width * c.h + hMax - 1) / hMax;
    const int h = (f.height * c.v + vMax - 1) / vMax;
    m.mcusX = (w + 7) / 8;
    m.mcusY = (h + 7) / 8;
    place(0, 0, 0);
    return m;
  }
  // MCUs are rounded up: a 1000-wide picture with hMax 2 has (1000 + 15) / 16 = 63 MCUs across.
  m.mcusX = (f.width + 8 * hMax - 1) / (8 * hMax);
  m.mcusY = (f.height + 8 * vMax - 1) / (8 * vMax);
  for (std::size_t ci = 0; ci < f.components.size(); ++ci) {
    const Component& c = f.components[ci];
    // quartered[ci] has to be set before this component's blocks are placed, because place reads
    // it to size their values.
    if (isQuartered(f, c)) {
      m.quartered[ci] = true;
      m.weights[ci] = quarterWeights(f.quant[static_cast<std::size_t>(c.quant)]);
    }
    for (int y = 0; y < c.v; ++y) {
      for (int x = 0; x < c.h; ++x) {
        // A frame whose blocks per MCU reach kMaxBlocksPerMcu gets a default layout back instead
        // of a partial one.
        if (m.blocks == kMaxBlocksPerMcu) return McuLayout{};
        place(static_cast<int>(ci), x, y);
      }
    }
  }
  return m;
}


namespace {

inline std::uint8_t clampSample(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

// How many pixels a component's block becomes across (and down): 1, or 2 when quartered.
std::size_t blockSide(const McuLayout& m, std::size_t c) { return m.quartered[c] ? 2 : 1; }


}  // namespace

// Walks the spans' MCUs in raster order and writes one sample per block into its component's
// plane, or 2x2 samples per block when the component is quartered.
std::vector<std::vector<std::uint8_t>> blockPixels(const Frame& f, const McuLayout& m,
                                                   const std::vector<Span>& spans) {
  std::size_t index = 0;  // of the MCU, for the restarts
  const std::size_t n = f.components.size();
  std::vector<std::vector<std::uint8_t>> planes(n);
  std::array<std::size_t, 3> stride{};
  std::array<std::size_t, 3> shareW{};
  std::array<std::size_t, 3> shareH{};
  std::array<std::int64_t, 3> quant{};
  for (std::size_t c = 0; c < n; ++c) {
    const Component& comp = f.components[c];
    shareW[c] = static_cast<std::size_t>(n == 1 ? 1 : comp.h);
    shareH[c] = static_cast<std::size_t>(n == 1 ? 1 : comp.v);
    // Samples per plane row. With 4:2:0 and 63 MCUs across, Y gets 63 * 2 * 1 = 126 and each
    // quartered chroma plane gets 63 * 1 * 2 = 126.
    stride[c] = static_cast<std::size_t>(m.mcusX) * shareW[c] * blockSide(m, c);
    planes[c].resize(stride[c] * static_cast<std::size_t>(m.mcusY) * shareH[c] * blockSide(m, c));
    quant[c] = f.quant[static_cast<std::size_t>(comp.quant)][0];
  }
  constexpr std::int64_t kHalf = std::int64_t{1} << (kWeightBits - 1);
  std::array<std::uint16_t, 3> pred{};
  std::size_t mx = 0;
  std::size_t my = 0;
  for (const Span& s : spans) {
    const std::int32_t* mcu = s.values;
    for (std::size_t i = 0; i < s.mcus; ++i, mcu += m.values, ++index) {
      // Each restart interval starts its DC predictions from zero, so the intervals can be decoded
      // apart.
      if (f.restartInterval != 0 && index % f.restartInterval == 0) pred = {};
      for (std::size_t b = 0; b < static_cast<std::size_t>(m.blocks); ++b) {
        const std::int32_t* v = mcu + m.valueAt[b];
        const auto c = static_cast<std::size_t>(m.component[b]);
        // The DC is accumulated modulo 2^16 and then read back as a signed 16-bit value.
        pred[c] = static_cast<std::uint16_t>(pred[c] + static_cast<std::uint16_t>(v[0]));
        const std::int64_t coef = static_cast<std::int16_t>(pred[c]) * quant[c];
        const std::size_t side = blockSide(m, c);
        const std::size_t x = (mx * shareW[c] + static_cast<std::size_t>(m.dx[b])) * side;
        const std::size_t y = (my * shareH[c] + static_cast<std::size_t>(m.dy[b])) * side;
        std::uint8_t* at = planes[c].data() + y * stride[c] + x;
        if (side == 1) {
          *at = clampSample(((coef + 4) >> 3) + 128);
          continue;
        }
        // coef / 8 is brought into the weights' fixed point, so it can be added to each quarter
        // before a single rounding shift.
        const std::int64_t dc = coef << (kWeightBits - 3);
        at[0] = clampSample(((dc + v[1] + kHalf) >> kWeightBits) + 128);
        at[1] = clampSample(((dc + v[2] + kHalf) >> kWeightBits) + 128);
        at[stride[c]] = clampSample(((dc + v[3] + kHalf) >> kWeightBits) + 128);
        at[stride[c] + 1] = clampSample(((dc + v[4] + kHalf) >> kWeightBits) + 128);
      }
      // The MCU position steps along a row and then wraps, and this count runs on from one span to
      // the next.
      if (++mx == static_cast<std::size_t>(m.mcusX)) {
        mx = 0;
        ++my;
      }
    }
  }
  return planes;
}


namespace {

// YCbCr to RGB in 16-bit fixed point, rounded as JFIF decoders do.
struct ColourTables {
  std::array<int, 256> crR{};
  std::array<int, 256> cbB{};
  std::array<int, 256> crG{};
  std::array<int, 256> cbG{};
};

// x in 16.16 fixed point, rounded half up when x is positive.
constexpr int fixed(double x) { return static_cast<int>(x * 65536.0 + 0.5); }

constexpr ColourTables makeColourTables() {
  ColourTables t;
  constexpr int kHalf = 1 << 15;
  for (int i = 0; i < 256; ++i) {
    const int x = i - 128;
    // For cr = 255, x = 127: 91881 * 127 + 32768 >> 16 = 178, which matches 1.402 * 127 = 178.05.
    t.crR[static_cast<std::size_t>(i)] = (fixed(1.40200) * x + kHalf) >> 16;
    t.cbB[static_cast<std::size_t>(i)] = (fixed(1.77200) * x + kHalf) >> 16;
    t.crG[static_cast<std::size_t>(i)] = -fixed(0.71414) * x;
    t.cbG[static_cast<std::size_t>(i)] = -fixed(0.34414) * x + kHalf;
  }
  return t;
}

constexpr ColourTables kColour = makeColourTables();


}  // namespace

// Crops the planes to width / 8 by height / 8. A grey picture is copied row by row; a colour one
// is converted to RGB with kColour.
EighthPicture assemble(const Frame& f, const McuLayout& m,
                       const std::vector<std::vector<std::uint8_t>>& planes) {
  EighthPicture out;
  out.Width = f.width / 8;
  out.Height = f.height / 8;
  const auto w = static_cast<std::size_t>(out.Width);
  const auto h = static_cast<std::size_t>(out.Height);
  // A picture under 8 pixels either way is returned empty, with Bands 0.
  if (w == 0 || h == 0) return out;
  if (f.components.size() == 1) {
    out.Bands = 1;
    out.Pixels.resize(w * h);
    // One sample per block, so a grey row is mcusX bytes long. mcusX is width / 8 rounded up, so
    // it is never less than w.
    const std::size_t stride = static_cast<std::size_t>(m.mcusX);
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(out.Pixels.data() + y * w, planes[0].data() + y * stride, w);
    }
    return out;
  }
  const auto hMax = static_cast<std::size_t>(maxOf(f, &Component::h));
  const auto vMax = static_cast<std::size_t>(maxOf(f, &Component::v));
  std::array<std::size_t, 3> fx{};
  std::array<std::size_t, 3> fy{};
  std::array<std::size_t, 3> stride{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto across = static_cast<std::size_t>(f.components[c].h) * blockSide(m, c);
    const auto down = static_cast<std::size_t>(f.components[c].v) * blockSide(m, c);
    // The number of output pixels across that share one plane sample. With 4:2:2 unquartered
    // chroma, fx = 2 / 1 = 2. With 4:2:0 quartered chroma, fx = 2 / 2 = 1.
    fx[c] = hMax / across;
    fy[c] = vMax / down;
    stride[c] = static_cast<std::size_t>(m.mcusX) * across;
  }
  out.Bands = 3;
  out.Pixels.resize(w * h * 3);
  std::uint8_t* o = out.Pixels.data();
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* yr = planes[0].data() + (y / fy[0]) * stride[0];
    const std::uint8_t* cbr = planes[1].data() + (y / fy[1]) * stride[1];
    const std::uint8_t* crr = planes[2].data() + (y / fy[2]) * stride[2];
    for (std::size_t x = 0; x < w; ++x, o += 3) {
      const int luma = yr[x / fx[0]];
      const std::size_t cb = cbr[x / fx[1]];
      const std::size_t cr = crr[x / fx[2]];
      o[0] = clampSample(luma + kColour.crR[cr]);
      o[1] = clampSample(luma + ((kColour.cbG[cb] + kColour.crG[cr]) >> 16));
      o[2] = clampSample(luma + kColour.cbB[cb]);
    }
  }
  return out;
}

// Only layouts that blockPixels and assemble place sample for sample are taken: luma must carry
// the largest factors, and every factor must divide them.
bool samplingTaken(const Frame& f) {
  if (f.components.size() == 1) return true;
  // RGB without a colour transform, or told so by component IDs, is left alone.
  if (f.adobe) return false;
  if (!f.jfif && f.components[0].id == 'R' && f.components[1].id == 'G' &&
      f.components[2].id == 'B') {
    return false;
  }
  const int hMax = maxOf(f, &Component::h);
  const int vMax = maxOf(f, &Component::v);
  if (f.components[0].h != hMax || f.components[0].v != vMax) return false;
  for (const auto& c : f.components) {
    if (hMax % c.h != 0 || vMax % c.v != 0) return false;
    // Y 4x1 with chroma 1x1 is not scaledUp, since vMax is 1, and is taken with fx = 4. Y 4x2 with
    // chroma 1x1 is scaledUp but not quartered, so it is refused.
    const bool scaledUp = hMax % (2 * c.h) == 0 && vMax % (2 * c.v) == 0;
    // A quarter or less of the largest each way is scaled up by more than this decoder does.
    if (scaledUp && !isQuartered(f, c)) return false;
  }
  return true;
}

}  // namespace platform::image::detail
