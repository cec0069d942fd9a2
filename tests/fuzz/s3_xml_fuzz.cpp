// Fuzzes the reader of the S3 protocol's XML (a broken or hostile store is outside input too).
// Input whose first byte is even is a document given to every reader, which must never fail
// on it. Otherwise the rest is object keys, one a line: the batch delete body we write must
// read back (by any XML reader) as the same keys, and a listing that names them, escaped as
// a store escapes them, must give them back.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/xml.h"
#include "fuzz_check.h"

namespace {

namespace xml = platform::s3::xml;

using fuzzing::check;

// What XML 1.0 can carry as character data (a key with anything else cannot be named in XML).
bool xmlChars(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') return false;
  }
  return true;
}

// As a store writes text: every markup character and every CR escaped by number.
std::string storeEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&' || c == '\r' || c == '"' || c == '\'') {
      out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

void readEverything(std::string_view doc) {
  (void)xml::ParseError(doc);
  (void)xml::ParseListV2(doc);
  (void)xml::ParseMultipartUploads(doc);
  (void)xml::ParseUploadId(doc);
  (void)xml::ParseCopyETag(doc);
  (void)xml::ParseDeleteResult(doc);
  (void)xml::ParseLocation(doc);
}

void roundTrip(std::string_view text) {
  std::vector<std::string> keys;
  for (std::size_t start = 0; start <= text.size() && keys.size() < 64;) {
    const auto end = std::min(text.find('\n', start), text.size());
    keys.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& k : keys) {
    if (!xmlChars(k)) return;
  }
  // Our delete body, read by a strict reader that keeps every character XML says it holds.
  const std::string body = xml::DeleteBody(keys);
  pugi::xml_document d;
  check(static_cast<bool>(d.load_buffer(body.data(), body.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata,
                                        pugi::encoding_utf8)));
  std::vector<std::string> named;
  for (auto o = d.child("Delete").child("Object"); o; o = o.next_sibling("Object")) {
    named.emplace_back(o.child("Key").text().as_string());
  }
  check(named == keys);

  std::string listing = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
  for (const auto& k : keys) {
    listing += "<Contents><Key>" + storeEscaped(k) + "</Key><Size>7</Size></Contents>";
  }
  listing += "<IsTruncated>false</IsTruncated></ListBucketResult>";
  const auto page = xml::ParseListV2(listing);
  check(page.has_value());
  check(page->objects.size() == keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    check(page->objects[i].key == keys[i]);
    check(page->objects[i].size == 7);
  }
  check(!page->truncated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    readEverything(rest);
  } else {
    roundTrip(rest);
  }
  return 0;
}
