// A local node's directory carries a marker file naming the node. The start refuses a node whose
// directory is missing (an unmounted disk or share), since serving it would show records whose
// bytes answer 404 and put new uploads on whatever disk holds the empty mount point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::filestore {

inline constexpr std::string_view kNodeMarker = ".orvalis-node";

// Writes the marker (the node's ID, mode 0600) into an existing directory; the error text if
// it cannot.
std::optional<std::string> MarkNodeDirectory(const std::string& directory,
                                             std::string_view nodeID);

struct NodeDirectoryCheck {
  std::optional<std::string> refusal;  // why the node cannot be served
  bool markedNow = false;              // a directory of a node made before markers got one
  std::string otherNode;               // the ID a marker names when it is not this node's
};

// A missing directory, or one whose marker cannot be read, is refused; a present directory
// without a marker (a node made before markers existed) gets one.
NodeDirectoryCheck CheckNodeDirectory(const std::string& directory, std::string_view nodeID);

}  // namespace orvalis::filestore
