// The bytes of a ZIP archive's records for the writer (zip_writer.h): local headers, data
// descriptors' fields, the central directory and its end, and Deflate's stored blocks, all
// little-endian as the format has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::archive::detail {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr unsigned kVersion = 20;                  // Deflate, folders
inline constexpr unsigned kVersionZip64 = 45;
inline constexpr unsigned kMadeBy = (3u << 8) | kVersionZip64;  // on Unix
inline constexpr unsigned kFlagDescriptor = 0x0008;       // sizes and checksum follow the data
inline constexpr unsigned kFlagUtf8 = 0x0800;
inline constexpr unsigned kStored = 0;
inline constexpr unsigned kDeflated = 8;
// Items carry no time into the archive: every entry is dated 1980-01-01 00:00, the first DOS
// date, with an extended timestamp field that holds no time.
inline constexpr unsigned kDosTime = 0;
inline constexpr unsigned kDosDate = (1u << 5) | 1u;
inline constexpr std::uint32_t kFileAttributes = 0100644u << 16;  // a regular file, rw-r--r--
inline constexpr std::uint32_t kMax32 = 0xffffffff;
inline constexpr std::uint64_t kMax16 = 0xffff;
inline constexpr unsigned kCommonExtraSize = 4 + 1 + 4 + 11;
inline constexpr unsigned kLocalZip64Size = 4 + 16;
// A stored Deflate block: a header byte, its length and the length's complement, then the bytes.
inline constexpr std::size_t kStoredBlockMax = 0xffff;
inline constexpr std::size_t kStoredBlockHeader = 5;

inline void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

inline void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}

inline void put64(std::string& out, std::uint64_t v) {
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

// Whether a size in a header needs Zip64's 8 bytes: 0xffffffff itself marks a size held
// elsewhere.
inline bool needs64(std::uint64_t v) { return v >= kMax32; }

// Whether a data descriptor's sizes are 8 bytes wide. Readers go by one of two rules: Zip64
// fields in the local header, or a size past 0xffffffff; the writer makes both hold at once.
inline bool wideDescriptor(std::uint64_t size, std::uint64_t compressed) {
  return size > kMax32 || compressed > kMax32;
}

// What a local header says: the checksum and sizes when they are known before the data, or
// none, when a data descriptor follows it; `zip64` makes that descriptor's sizes 8 bytes wide.
struct LocalFields {
  unsigned method = 0;
  bool descriptor = false;
  bool zip64 = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

std::string localHeader(std::string_view name, const LocalFields& f);

// The Deflate stream of `in` in stored blocks, ended as the stream's last block when `last`.
void storeBlocks(std::string_view in, bool last, std::string& out);

// The stored blocks' share of an entry of `size` bytes cut as the reading cuts it: a first
// block, full later blocks, then the rest (an empty last block when the bytes end on a block's
// end).
std::uint64_t storedOverhead(std::uint64_t size, std::uint64_t first, std::uint64_t block);

// What the central directory says of a written entry.
struct Written {
  std::string name;
  unsigned method = kDeflated;
  bool descriptor = false;
  bool zip64 = false;  // in the local header
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

void putCentral(std::string& out, const Written& w);

// The end of the central directory of `count` entries, `size` bytes from `start`, written at
// `at`: with Zip64's end record and locator before it when a figure does not fit.
void putDirectoryEnd(std::string& out, std::uint64_t count, std::uint64_t size,
                     std::uint64_t start, std::uint64_t at);

}  // namespace platform::archive::detail
