// The MIME groups that the statistics cut files into: eight fixed lists of types and "other" for
// the rest. Storage roots belong to no group; folders fall into "other".
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace orvalis {

struct MimeGroup {
  std::string_view name;
  std::span<const std::string_view> types;
};

namespace mime_lists {
inline constexpr std::array<std::string_view, 2> kDoc{
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/msword"};
inline constexpr std::array<std::string_view, 2> kXls{
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.ms-excel"};
inline constexpr std::array<std::string_view, 2> kPpt{
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.ms-powerpoint"};
inline constexpr std::array<std::string_view, 5> kVideo{"video/mp4", "video/x-msvideo",
                                                        "video/mpeg", "video/ogg", "video/webm"};
inline constexpr std::array<std::string_view, 5> kAudio{"audio/aac", "audio/mpeg", "audio/ogg",
                                                        "audio/wav", "audio/webm"};
inline constexpr std::array<std::string_view, 3> kImage{"image/png", "image/jpeg",
                                                        "image/x-canon-cr2"};
inline constexpr std::array<std::string_view, 8> kText{
    "text/plain", "text/x-go",  "text/x-csrc",    "text/css",
    "text/html",  "text/csv",   "text/calendar",  "text/javascript"};
inline constexpr std::array<std::string_view, 1> kPdf{"application/pdf"};
}  // namespace mime_lists

// The eight listed groups, in the order the file counts name them.
inline constexpr std::array<MimeGroup, 8> kMimeGroups{{
    {"doc", mime_lists::kDoc},
    {"xls", mime_lists::kXls},
    {"ppt", mime_lists::kPpt},
    {"video", mime_lists::kVideo},
    {"image", mime_lists::kImage},
    {"audio", mime_lists::kAudio},
    {"text", mime_lists::kText},
    {"pdf", mime_lists::kPdf},
}};

// The group of every type that no listed group holds (storage roots excepted).
inline constexpr std::string_view kOtherGroup = "other";

// The group of that name among the eight; none for another name.
constexpr const MimeGroup* FindMimeGroup(std::string_view name) {
  for (const MimeGroup& g : kMimeGroups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

}  // namespace orvalis
