// Building the application object once at start.
#include "app/app.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "app/errors.h"
#include "app/project_relay.h"
#include "platform/json/json_writer.h"
#include "shared/filestore/file_backend.h"
#include "shared/filestore/node_marker.h"

namespace orvalis {
namespace {

FileBackendSettings settingsFromNode(const StorageNode& n) {
  return FileBackendSettings{n.Type, n.Directory, n.AccessKeyID, n.SecretAccessKey,
                             n.Bucket, n.Endpoint, n.SSL};
}

// Points the server's form spool at the first local storage node's "tmp" directory, so that
// staging a received part there is a rename rather than a copy between file systems.
void UseNodeForFormSpool(App& app) {
  for (const auto& [id, backend] : app.FileStorageObjects) {
    // Upload parts spool beside the node's staged parts, so staging one is a rename.
    const std::filesystem::path dir = backend->SpoolDirectory();
    if (dir.empty()) continue;
    // Never the node's directory itself: a missing one is refused at start, not made anew.
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec) {
      ovlog::Warn("form spool on storage node %s: %s", id, ec.message());
      continue;
    }
    app.Server.Options.formLimits.TempDir = dir;
    return;
  }
}

}  // namespace

std::expected<FileBackend*, AppError> BackendFor(App& app, std::string_view storageID,
                                                 const AppError& missing,
                                                 std::source_location where) {
  const auto node = app.FileStorageObjects.find(storageID);
  if (node == app.FileStorageObjects.end() || !node->second) {
    return std::unexpected(
        FromFailure("no storage node " + std::string(storageID), missing, where));
  }
  return node->second.get();
}

std::optional<std::string> CheckNodeDirectories(const App& app) {
  auto nodes = ReadStorageNodes(StorageFile(app.ConfigStore.Dir), OtherEntries::Skipped);
  if (!nodes) return std::nullopt;  // no nodes are served, so none can be missing
  for (const StorageNode& node : *nodes) {
    if (node.Type != "local") continue;
    const auto check = filestore::CheckNodeDirectory(node.Directory, node.ID);
    if (check.refusal) return "storage node " + node.ID + ": " + *check.refusal;
    if (check.markedNow) {
      ovlog::Info("storage node %s: marked its directory %q as the node's", node.ID,
                  node.Directory);
    }
    if (!check.otherNode.empty()) {
      ovlog::Warn("storage node %s: its directory %q is marked as node %q", node.ID,
                  node.Directory, check.otherNode);
    }
  }
  return std::nullopt;
}

AppPtr NewApp() {
  auto app = std::make_shared<App>();
  app->Server = NewServer();
  app->Logger = ovlog::NewLogger();
  ovlog::InitGlobalLogger(app->Logger);
  app->ConfigStore = NewConfig();

  auto store = NewNewStore(*app->ConfigStore.Config);
  if (!store) {
    app->Logger->Error("%s", store.error());
    std::exit(1);
  }
  app->Store = std::move(*store);

  // A node list the server cannot read starts it with no nodes; entries that are no node are
  // passed over.
  auto nodes = ReadStorageNodes(StorageFile(app->ConfigStore.Dir), OtherEntries::Skipped);
  if (!nodes) nodes = std::vector<StorageNode>{};
  for (const StorageNode& node : *nodes) {
    auto backend = NewFileBackend(settingsFromNode(node));
    if (!backend) {
      ovlog::Error("%s", backend.error());
      std::exit(1);
    }
    app->FileStorageObjects[node.ID] = std::move(*backend);
  }
  UseNodeForFormSpool(*app);
  app->Projects = NewProjects(app->Store);
  return app;
}

}  // namespace orvalis
