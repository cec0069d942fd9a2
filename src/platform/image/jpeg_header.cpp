// The eighth-size decoder's reading of a JPEG's markers up to its scan, and of the
// entropy-coded data that follows (jpeg_eighth.h).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/image/detail/jpeg_frame.h"

namespace platform::image::detail {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Has(std::size_t n) const { return at_ + n <= bytes_.size(); }
  std::uint8_t Byte() { return bytes_[at_++]; }
  std::uint16_t Word() {
    const std::uint16_t w = static_cast<std::uint16_t>((bytes_[at_] << 8) | bytes_[at_ + 1]);
    at_ += 2;
    return w;
  }
  void Skip(std::size_t n) { at_ += n; }
  std::size_t At() const { return at_; }
  std::span<const std::uint8_t> Take(std::size_t n) {
    auto s = bytes_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A canonical Huffman table from its counts per length and its symbols; false for a table the
// reference decoder refuses too: a length whose codes reach its all-ones pattern.
bool buildHuffman(std::span<const std::uint8_t> counts, std::span<const std::uint8_t> symbols,
                  bool isAc, Huffman& h) {
  h = Huffman{};
  std::copy(symbols.begin(), symbols.end(), h.symbols.begin());
  std::int32_t code = 0;
  int index = 0;
  for (int len = 1; len <= 16; ++len, code <<= 1) {
    const int n = counts[static_cast<std::size_t>(len - 1)];
    h.maxCode[len] = -1;
    if (n == 0) continue;
    if (code + n >= (std::int32_t{1} << len)) return false;
    h.offset[len] = index - code;
    for (int i = 0; i < n; ++i, ++code, ++index) {
      if (len > kFastBits) continue;
      const std::uint32_t entry = entryOf(h.symbols[static_cast<std::size_t>(index)], len, isAc);
      const int first = code << (kFastBits - len);
      const int last = first + (1 << (kFastBits - len));
      for (int e = first; e < last; ++e) h.fast[static_cast<std::size_t>(e)] = entry;
    }
    h.maxCode[len] = code - 1;
  }
  h.defined = true;
  return true;
}

bool readHuffmanTables(Reader& r, std::size_t end, Frame& f) {
  while (r.At() < end) {
    if (r.At() + 17 > end) return false;
    const std::uint8_t tcth = r.Byte();
    const int cls = tcth >> 4;
    const int id = tcth & 15;
    if (cls > 1 || id > 3) return false;
    auto counts = r.Take(16);
    std::size_t total = 0;
    for (const auto c : counts) total += c;
    if (total > 256 || r.At() + total > end) return false;
    auto symbols = r.Take(total);
    if (!buildHuffman(counts, symbols, cls == 1, cls == 0 ? f.dc[id] : f.ac[id])) return false;
  }
  return r.At() == end;
}

bool readQuantTables(Reader& r, std::size_t end, Frame& f) {
  while (r.At() < end) {
    const std::uint8_t pqtq = r.Byte();
    const int precision = pqtq >> 4;
    const int id = pqtq & 15;
    // 16-bit tables are left to the reference decoder, which keeps them in 16-bit multipliers.
    if (precision != 0 || id > 3 || r.At() + 64 > end) return false;
    for (auto& q : f.quant[static_cast<std::size_t>(id)]) q = r.Byte();
    f.quantDefined[static_cast<std::size_t>(id)] = true;
  }
  return r.At() == end;
}

bool readFrame(Reader& r, std::size_t end, Frame& f) {
  if (!f.components.empty() || r.At() + 6 > end) return false;
  if (r.Byte() != 8) return false;
  f.height = r.Word();
  f.width = r.Word();
  const int n = r.Byte();
  // A height of 0 is given later (DNL); that, CMYK and two-component pictures are left alone.
  if (f.height == 0 || f.width == 0 || (n != 1 && n != 3)) return false;
  if (r.At() + static_cast<std::size_t>(3 * n) != end) return false;
  for (int i = 0; i < n; ++i) {
    Component c;
    c.id = r.Byte();
    const std::uint8_t hv = r.Byte();
    c.h = hv >> 4;
    c.v = hv & 15;
    c.quant = r.Byte();
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3) return false;
    f.components.push_back(c);
  }
  return true;
}

// The scan header: one scan with every component, in the frame's order, sequential.
bool readScan(Reader& r, std::size_t end, Frame& f) {
  if (f.components.empty() || !r.Has(1)) return false;
  const std::size_t n = r.Byte();
  if (n != f.components.size() || r.At() + 2 * n + 3 != end) return false;
  for (auto& c : f.components) {
    if (r.Byte() != c.id) return false;
    const std::uint8_t tables = r.Byte();
    c.dcTable = tables >> 4;
    c.acTable = tables & 15;
    if (c.dcTable > 3 || c.acTable > 3) return false;
    if (!f.dc[static_cast<std::size_t>(c.dcTable)].defined ||
        !f.ac[static_cast<std::size_t>(c.acTable)].defined ||
        !f.quantDefined[static_cast<std::size_t>(c.quant)]) {
      return false;
    }
  }
  const int ss = r.Byte();
  const int se = r.Byte();
  const int a = r.Byte();
  return ss == 0 && se == 63 && a == 0;
}

bool startsWith(std::span<const std::uint8_t> s, std::string_view text) {
  return s.size() >= text.size() && std::memcmp(s.data(), text.data(), text.size()) == 0;
}

}  // namespace

bool readHeader(std::span<const std::uint8_t> jpeg, Frame& f) {
  Reader r(jpeg);
  if (!r.Has(2) || r.Byte() != 0xFF || r.Byte() != 0xD8) return false;
  for (;;) {
    if (!r.Has(2) || r.Byte() != 0xFF) return false;
    std::uint8_t marker = r.Byte();
    while (marker == 0xFF && r.Has(1)) marker = r.Byte();
    if (!r.Has(2)) return false;
    const std::size_t length = r.Word();
    if (length < 2 || !r.Has(length - 2)) return false;
    const std::size_t end = r.At() + length - 2;
    bool ok = true;
    switch (marker) {
      case 0xC0:
      case 0xC1:
        ok = readFrame(r, end, f);
        break;
      case 0xC4:
        ok = readHuffmanTables(r, end, f);
        break;
      case 0xDB:
        ok = readQuantTables(r, end, f);
        break;
      case 0xDD:
        ok = length == 4;
        if (ok) f.restartInterval = r.Word();
        break;
      case 0xDA:
        if (!readScan(r, end, f)) return false;
        f.scanStart = end;
        return true;
      case 0xE0:
        // As the reference decoder, a JFIF segment counts only with its fourteen bytes.
        f.jfif = f.jfif || (length - 2 >= 14 &&
                            startsWith(r.Take(length - 2), std::string_view("JFIF\0", 5)));
        break;
      case 0xEE:
        // Adobe's marker may say the three components are RGB, or CMYK's transform.
        f.adobe = f.adobe || startsWith(r.Take(length - 2), "Adobe");
        break;
      default:
        // Other application segments and comments carry no pixels; any other marker is a
        // coding (progressive, arithmetic, lossless, hierarchical) not taken here.
        ok = (marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE;
        break;
    }
    if (!ok || r.At() > end) return false;
    r.Skip(end - r.At());
  }
}

EntropyData unstuff(std::span<const std::uint8_t> jpeg, const Frame& f) {
  EntropyData out;
  out.bytes.reserve(jpeg.size() - f.scanStart + kPadding);
  out.intervals.push_back(0);
  const std::uint8_t* p = jpeg.data() + f.scanStart;
  const std::uint8_t* const end = jpeg.data() + jpeg.size();
  for (;;) {
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, end - p));
    if (ff == nullptr) return {};  // no end-of-image marker: truncated
    out.bytes.insert(out.bytes.end(), p, ff);
    p = ff + 1;
    while (p < end && *p == 0xFF) ++p;  // fill bytes
    if (p == end) return {};
    const std::uint8_t marker = *p++;
    if (marker == 0x00) {
      out.bytes.push_back(0xFF);
      continue;
    }
    if (marker == 0xD9) break;
    const auto expected = static_cast<std::uint8_t>(0xD0 + (out.intervals.size() - 1) % 8);
    if (f.restartInterval == 0 || marker != expected) return {};  // or a further scan's marker
    out.intervals.push_back(out.bytes.size());
  }
  out.bytes.resize(out.bytes.size() + kPadding, 0);
  return out;
}

}  // namespace platform::image::detail
