/*
 * Maps MIME types to the document editor's file extension and document type, and turns an editor
 * configuration into JSON. A static hash map built from a constexpr table answers OfficeTypeOf.
 * ToJson and ConfigClaims share the helpers for the document and editor parts, so the token's
 * claims and the object sent to the front end carry identical sub-objects. ConfigClaims never
 * reads Token, so it can be called before the token exists.
 */
#include "domain/office.h"

#include <unordered_map>

namespace orvalis {
namespace {

struct MimeEntry {
  // All three members are views of string literals, so each entry, and every OfficeType built from
  // one, stays valid for the whole run.
  std::string_view mime, fileType, documentType;
};

// Each MIME type appears once; emplace would keep the first of any duplicate, so a later row for
// the same type would be silently ignored.
constexpr MimeEntry kMimeTypes[] = {
    {"application/msword", "doc", "text"},
    {"application/vnd.ms-word.document.macroenabled.12", "docm", "text"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", "text"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", "dotx", "text"},
    {"application/vnd.ms-word.template.macroenabled.12", "dotm", "text"},
    {"application/epub+zip", "epub", "text"},
    {"text/html", "html", "text"},
    {"application/vnd.oasis.opendocument.text", "odt", "text"},
    {"application/vnd.oasis.opendocument.text-template", "ott", "text"},
    {"application/rtf", "rtf", "text"},
    {"text/plain", "txt", "text"},
    {"image/vnd.djvu", "djvu", "text"},
    {"application/vnd.ms-xpsdocument", "xps", "text"},
    {"text/csv", "csv", "spreadsheet"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods", "spreadsheet"},
    {"application/vnd.oasis.opendocument.spreadsheet-template", "ots", "spreadsheet"},
    {"application/vnd.ms-excel", "xls", "spreadsheet"},
    {"application/vnd.ms-excel.sheet.macroenabled.12", "xlsm", "spreadsheet"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", "spreadsheet"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template", "xltx",
     "spreadsheet"},
    {"application/vnd.oasis.opendocument.presentation", "odp", "presentation"},
    {"application/vnd.oasis.opendocument.presentation-template", "otp", "presentation"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template", "potx",
     "presentation"},
    {"application/vnd.ms-powerpoint.template.macroenabled.12", "potm", "presentation"},
    {"application/vnd.ms-powerpoint.slideshow.macroenabled.12", "ppsm", "presentation"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow", "ppsx",
     "presentation"},
    {"application/vnd.ms-powerpoint", "ppt", "presentation"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.12", "pptm", "presentation"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx",
     "presentation"},
};

// MimeTypeList: built once, on first use.
const std::unordered_map<std::string_view, const MimeEntry*>& mimeTypeList() {
  // A function-local static is built on the first call, and C++ makes that first build safe when
  // several threads call at once. The values point into kMimeTypes, which lives as long as the
  // program.
  static const auto table = [] {
    std::unordered_map<std::string_view, const MimeEntry*> m;
    for (const MimeEntry& e : kMimeTypes) m.emplace(e.mime, &e);
    return m;
  }();
  return table;
}

boost::json::object documentJson(const Document& d) {
  boost::json::object info{{"folder", d.Info.Folder}};
  // An empty owner leaves the key out entirely rather than writing "".
  if (!d.Info.Owner.empty()) info["owner"] = d.Info.Owner;
  return {{"info", std::move(info)},
          {"fileType", d.FileType},
          {"permissions",
           boost::json::object{{"edit", d.Permissions.Edit},
                               {"download", d.Permissions.Download}}},
          {"key", d.Key},
          {"title", d.Title},
          {"url", d.Url}};
}

boost::json::object editorJson(const EditorConfig& e) {
  return {{"callbackUrl", e.CallbackUrl},
          {"user", boost::json::object{{"id", e.User.ID}, {"name", e.User.Name}}}};
}

}  // namespace

// Token sits between document and documentType; it is the only key that ConfigClaims drops.
boost::json::object ToJson(const Config& c) {
  return {{"document", documentJson(c.Document)},
          {"token", c.Token},
          {"documentType", c.DocumentType},
          {"editorConfig", editorJson(c.EditorConfig)}};
}

// Token is left out because the claims are what it is made from.
boost::json::object ConfigClaims(const Config& c) {
  return {{"document", documentJson(c.Document)},
          {"documentType", c.DocumentType},
          {"editorConfig", editorJson(c.EditorConfig)}};
}

// The lookup is exact and case-sensitive. Example: "text/csv" gives {"csv", "spreadsheet", true},
// while "Text/CSV" or any unlisted type gives {"", "text", false}.
OfficeType OfficeTypeOf(std::string_view mimeType) {
  const auto& table = mimeTypeList();
  const auto it = table.find(mimeType);
  if (it == table.end()) return {"", "text", false};
  return {it->second->fileType, it->second->documentType, true};
}

}  // namespace orvalis
