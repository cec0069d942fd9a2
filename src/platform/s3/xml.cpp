// S3 XML over pugixml. Element names are matched without their namespace prefix, since stores
// differ in whether they write one.
#include "platform/s3/xml.h"

#include <cstdlib>
#include <pugixml.hpp>

namespace platform::s3::xml {
namespace {

// The part after the first colon, so "s3:Key" gives "Key"; a name without a colon is returned
// whole.
std::string_view localName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Only element children count, and the first match wins. A missing child yields a null node, whose
// text reads as "".
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

// A missing element and an empty one both give "".
std::string text(const pugi::xml_node& node, std::string_view name) {
  return child(node, name).text().as_string();
}

// Malformed XML or a failed load gives none, which every parser below passes on.
std::optional<pugi::xml_document> parse(std::string_view doc) {
  pugi::xml_document d;
  // A text of blanks only is kept when it is all its element holds: an object key may be
  // just that.
  if (!d.load_buffer(doc.data(), doc.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                     pugi::encoding_utf8)) {
    return std::nullopt;
  }
  return d;
}

// A document whose top element has another local name yields a null node, so the parser returns
// none.
pugi::xml_node root(const pugi::xml_document& d, std::string_view name) {
  const pugi::xml_node r = d.document_element();
  return r && localName(r) == name ? r : pugi::xml_node{};
}

// The five XML specials and CR are escaped; every other byte, non-ASCII UTF-8 included, is copied
// as is.
void escapeInto(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";  // a raw CR reads back as LF: XML parsers normalise line ends
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::optional<S3Error> ParseError(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "Error");
  if (!r) return std::nullopt;
  // The numeric first field is left 0 here; only Code and Message come from the document.
  return S3Error{0, text(r, "Code"), text(r, "Message")};
}

std::optional<ListPage> ParseListV2(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "ListBucketResult");
  if (!r) return std::nullopt;
  ListPage page;
  for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
    // Only Contents elements become objects; any other child of the result is skipped.
    if (localName(c) != "Contents") continue;
    ObjectInfo o;
    o.key = text(c, "Key");
    // A missing or non-numeric Size gives 0.
    o.size = std::strtoll(text(c, "Size").c_str(), nullptr, 10);
    o.etag = text(c, "ETag");
    o.lastModified = text(c, "LastModified");
    page.objects.push_back(std::move(o));
  }
  // Only the exact text "true" counts; any other value, or a missing element, means the listing is
  // complete.
  page.truncated = text(r, "IsTruncated") == "true";
  page.nextToken = text(r, "NextContinuationToken");
  return page;
}

std::optional<PendingUploadPage> ParseMultipartUploads(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "ListMultipartUploadsResult");
  if (!r) return std::nullopt;
  PendingUploadPage page;
  for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
    if (localName(c) != "Upload") continue;
    page.uploads.push_back({text(c, "Key"), text(c, "UploadId"), text(c, "Initiated")});
  }
  page.truncated = text(r, "IsTruncated") == "true";
  page.nextKeyMarker = text(r, "NextKeyMarker");
  page.nextUploadIdMarker = text(r, "NextUploadIdMarker");
  return page;
}

std::optional<std::string> ParseUploadId(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "InitiateMultipartUploadResult");
  std::string id = r ? text(r, "UploadId") : "";
  // Unlike the other parsers, an empty or missing UploadId also gives none.
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> ParseCopyETag(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  pugi::xml_node r = root(*d, "CopyObjectResult");
  // Either root is accepted, so object copies and part copies share this parser.
  if (!r) r = root(*d, "CopyPartResult");
  if (!r) return std::nullopt;
  // A result without an ETag gives "", not none.
  return text(r, "ETag");
}

std::optional<std::vector<DeleteFailure>> ParseDeleteResult(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "DeleteResult");
  if (!r) return std::nullopt;
  std::vector<DeleteFailure> failures;
  for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
    if (localName(c) != "Error") continue;
    failures.push_back({text(c, "Key"), text(c, "Code"), text(c, "Message")});
  }
  // An answer with no Error children gives an empty list, not none.
  return failures;
}

std::optional<std::string> ParseLocation(std::string_view doc) {
  const auto d = parse(doc);
  if (!d) return std::nullopt;
  const pugi::xml_node r = root(*d, "LocationConstraint");
  if (!r) return std::nullopt;
  // The text of the root element itself.
  return std::string(r.text().as_string());
}

// Parts are written in the given order. ETags are escaped, so a quoted "\"abc\"" goes out as
// &quot;abc&quot;.
std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    out += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>";
    escapeInto(out, p.etag);
    out += "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Keys are escaped, so a key holding '&' or a CR survives the round trip; the batch size is not
// limited here.
std::string DeleteBody(const std::vector<std::string>& keys) {
  std::string out = "<Delete><Quiet>true</Quiet>";
  for (const auto& k : keys) {
    out += "<Object><Key>";
    escapeInto(out, k);
    out += "</Key></Object>";
  }
  out += "</Delete>";
  return out;
}

}  // namespace platform::s3::xml
