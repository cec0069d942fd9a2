/*
 * Produces the bytes of the ZIP records that the writer emits: local headers, central directory
 * entries, the directory's end records, and Deflate stored-block framing with a forecast of its
 * size. Every multi-byte field goes through the little-endian put helpers. Local and central
 * records share the same flags, fixed date and common extra field, so each entry's two headers
 * agree.
 */
#include "platform/archive/detail/zip_records.h"

#include <algorithm>

namespace platform::archive::detail {
namespace {

// An extended timestamp with no times, and owner and group 0.
void putCommonExtra(std::string& out) {
  // The first field carries a single flags byte of 0, meaning no times. The second field is 11
  // bytes: version 1, then a 4-byte uid and a 4-byte gid, both 0. Together that is 4+1+4+11,
  // matching kCommonExtraSize.
  put16(out, 0x5455);
  put16(out, 1);
  out += '\0';
  put16(out, 0x7875);
  put16(out, 11);
  out += '\1';
  out += '\4';
  put32(out, 0);
  out += '\4';
  put32(out, 0);
}

unsigned flagsOf(std::string_view name, bool descriptor) {
  const unsigned flags = descriptor ? kFlagDescriptor : 0;
  for (const char c : name) {
    // Any byte at or above 0x80 sets the UTF-8 flag; a name that is pure ASCII leaves it clear.
    if (static_cast<unsigned char>(c) >= 0x80) return flags | kFlagUtf8;
  }
  return flags;
}

}  // namespace

std::string localHeader(std::string_view name, const LocalFields& f) {
  std::string h;
  // 30 bytes is a local header's fixed part.
  h.reserve(30 + name.size() + kCommonExtraSize + kLocalZip64Size);
  put32(h, kLocalSignature);
  put16(h, f.zip64 ? kVersionZip64 : kVersion);
  put16(h, flagsOf(name, f.descriptor));
  put16(h, f.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, f.crc);
  // Under Zip64 both 32-bit sizes hold 0xffffffff, and the real ones follow in the 0x0001 extra
  // field, uncompressed size first.
  put32(h, f.zip64 ? kMax32 : f.compressed);
  put32(h, f.zip64 ? kMax32 : f.size);
  put16(h, name.size());
  put16(h, kCommonExtraSize + (f.zip64 ? kLocalZip64Size : 0));
  h += name;
  putCommonExtra(h);
  if (f.zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, f.size);
    put64(h, f.compressed);
  }
  return h;
}

void storeBlocks(std::string_view in, bool last, std::string& out) {
  out.clear();
  out.reserve(in.size() + kStoredBlockHeader * (in.size() / kStoredBlockMax + 1));
  // A do-while loop, so that an empty input still yields one empty block that can carry the final
  // bit. For example, 70000 bytes with `last` set give a 65535-byte block with header byte 0, then
  // a 4465-byte block with header byte 1.
  do {
    const std::size_t n = std::min(in.size(), kStoredBlockMax);
    out += (last && n == in.size()) ? '\1' : '\0';
    put16(out, n);
    // LEN, then NLEN, its ones' complement masked to 16 bits.
    put16(out, ~n & 0xffff);
    out.append(in.substr(0, n));
    in.remove_prefix(n);
  } while (!in.empty());
}

std::uint64_t storedOverhead(std::uint64_t size, std::uint64_t first, std::uint64_t block) {
  const auto framed = [](std::uint64_t n) {
    const std::uint64_t blocks = (n + kStoredBlockMax - 1) / kStoredBlockMax;
    return kStoredBlockHeader * std::max<std::uint64_t>(1, blocks);
  };
  // For example, size 100000 with first and block both 65536 gives rest 34464. That is
  // framed(65536) = 2 headers = 10 bytes, no full later blocks, and framed(34464) = 5, for 15 in
  // all. A rest of 0 still counts 5 bytes for the empty last block.
  if (size < first) return 0;  // one block: written as it is, no Deflate
  const std::uint64_t rest = size - first;
  return framed(first) + (rest / block) * framed(block) + framed(rest % block);
}

void putCentral(std::string& out, const Written& w) {
  const bool bigSize = w.size >= kMax32;
  const bool bigCompressed = w.compressed >= kMax32;
  const bool bigOffset = w.offset >= kMax32;
  // Each value at or past 0xffffffff adds 8 bytes to the Zip64 field, and only those values
  // appear, in the order size, compressed, offset. For example, a big offset alone makes a 12-byte
  // field: a 4-byte header plus 8.
  const unsigned zip64 = 8u * (unsigned{bigSize} + unsigned{bigCompressed} + unsigned{bigOffset});
  put32(out, kCentralSignature);
  put16(out, kMadeBy);
  // The version needed is 45 if either this record or the entry's local header used Zip64.
  put16(out, (zip64 != 0 || w.zip64) ? kVersionZip64 : kVersion);
  put16(out, flagsOf(w.name, w.descriptor));
  put16(out, w.method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, w.crc);
  put32(out, bigCompressed ? kMax32 : w.compressed);
  put32(out, bigSize ? kMax32 : w.size);
  put16(out, w.name.size());
  put16(out, kCommonExtraSize + (zip64 != 0 ? 4 + zip64 : 0));
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kFileAttributes);
  put32(out, bigOffset ? kMax32 : w.offset);
  out += w.name;
  putCommonExtra(out);
  if (zip64 != 0) {
    put16(out, 0x0001);
    put16(out, zip64);
    if (bigSize) put64(out, w.size);
    if (bigCompressed) put64(out, w.compressed);
    if (bigOffset) put64(out, w.offset);
  }
}

void putDirectoryEnd(std::string& out, std::uint64_t count, std::uint64_t size,
                     std::uint64_t start, std::uint64_t at) {
  // The Zip64 end record and its locator are added once the count reaches 0xffff or the size or
  // start reaches 0xffffffff; the classic record after them then holds saturated values.
  if (count >= kMax16 || start >= kMax32 || size >= kMax32) {
    put32(out, kZip64EndSignature);
    put64(out, 44);  // the size of the rest of this record
    put16(out, kMadeBy);
    put16(out, kVersionZip64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, size);
    put64(out, start);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);
    // `at` is the offset where the Zip64 end record begins, followed by a total of one disk.
    put64(out, at);
    put32(out, 1);
  }
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, kMax16));
  put16(out, std::min(count, kMax16));
  put32(out, std::min<std::uint64_t>(size, kMax32));
  put32(out, std::min<std::uint64_t>(start, kMax32));
  put16(out, 0);
}

}  // namespace platform::archive::detail
