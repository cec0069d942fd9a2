// The storage-node commands: a node is an entry of config/storage.json, a file_storage row and
// a drive root in file_cache. The running server reads the node list only at start.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json.hpp>

#include "cmd/commands.h"
#include "cmd/setup.h"
#include "domain/file.h"
#include "domain/storage.h"
#include "platform/json/json_writer.h"
#include "shared/filestore/node_marker.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"
#include "store/file_store.h"
#include "store/storage_store.h"
#include "utils/utils.h"

namespace orvalis::cmd {
namespace {

namespace fs = std::filesystem;

struct LocalFlags {
  std::string path, name, description;
};

struct S3Flags {
  std::string path, name, description, endpoint, accesskey, secretkey, bucket;
  bool ssl = true;
};

[[noreturn]] void fail(std::string_view text) {
  ovlog::Error("%s", text);
  std::exit(1);
}

std::vector<StorageNode> loadNodesOrExit() {
  auto nodes = ReadStorageNodes(StorageFile(cmdConfig.ConfigStore->Dir));
  if (!nodes) fail(nodes.error());
  return std::move(*nodes);
}

void saveNodesOrExit(const std::vector<StorageNode>& nodes) {
  if (auto err = WriteStorageNodes(StorageFile(cmdConfig.ConfigStore->Dir), nodes)) fail(*err);
}

App& appWithStores() {
  App& app = *cmdConfig.App;
  if (!app.Store.File || !app.Store.Storage) fail("storage: the database is not configured");
  return app;
}

// The node's row in file_storage; the command ends when it cannot be written.
std::string createNode(App& app, const std::string& name, const std::string& description,
                       int type) {
  auto id = app.Store.Storage->Create(name, description, type);
  if (!id) fail(id.error().detail);
  return *id;
}

// The drive root users keep their files under; a failure leaves the node without one.
void addDriveRoot(App& app, const std::string& nodeID, const std::string& path,
                  const std::string& name) {
  const File root = NewDriveRoot(utils::NewID(), nodeID, path, name);
  if (auto added = app.Store.File->AddFile(root); !added) ovlog::Error("%s", added.error().detail);
}

// mkdir -p with owner-only directories; failures are left to later use of the node.
void makeDirectories(const std::string& path) {
  fs::path built;
  for (const fs::path& part : fs::path(path)) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    ::mkdir(built.c_str(), 0700);
  }
}

void createLocal(const LocalFlags& f) {
  SetupCmd();
  std::vector<StorageNode> nodes = loadNodesOrExit();
  if (utils::FileExists(f.path)) fail("this path is already in use");
  App& app = appWithStores();
  const std::string id = createNode(app, f.name, f.description, LocalStorage);
  addDriveRoot(app, id, f.path, f.name);
  makeDirectories(f.path);
  // Marks the directory as this node's; the start refuses the node while it is missing.
  if (auto err = filestore::MarkNodeDirectory(f.path, id)) ovlog::Error("%s", *err);
  StorageNode node;
  node.ID = id;
  node.Type = "local";
  node.Directory = f.path;
  nodes.push_back(std::move(node));
  saveNodesOrExit(nodes);
}

void createS3(const S3Flags& f) {
  SetupCmd();
  std::vector<StorageNode> nodes = loadNodesOrExit();
  App& app = appWithStores();
  const std::string id = createNode(app, f.name, f.description, S3Storage);
  addDriveRoot(app, id, f.path, f.name);
  StorageNode node;
  node.ID = id;
  node.Type = "s3";
  node.Directory = f.path;
  node.Endpoint = f.endpoint;
  node.AccessKeyID = f.accesskey;
  node.SecretAccessKey = f.secretkey;
  node.SSL = f.ssl;
  node.Bucket = f.bucket;
  nodes.push_back(std::move(node));
  saveNodesOrExit(nodes);
}

bool hasDotDot(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// The directory a node's setting names, absolute and without a trailing "/" (which would make
// the removal follow a final symbolic link).
fs::path nodeDirectory(const fs::path& cwd, const std::string& directory) {
  fs::path target = (cwd / directory).lexically_normal();
  if (target.filename().empty() && target.has_relative_path()) target = target.parent_path();
  return target;
}

// The target is the directory itself or one of its parents.
bool contains(const fs::path& target, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(target);
  return !rel.empty() && !hasDotDot(rel);
}

// Why the directory must not be removed recursively, or none. A setting that names nothing, the
// root, "..", or the working directory or one above it would take far more than the node.
std::optional<std::string> unsafeToRemove(const fs::path& cwd, const std::string& directory,
                                          const fs::path& target) {
  if (directory.empty()) return "the node has no directory";
  if (hasDotDot(fs::path(directory))) return "the directory holds \"..\"";
  if (!target.has_relative_path()) return "it is the root";
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (contains(target, cwd) || (!ec && contains(resolved, cwd))) {
    return "it holds the working directory";
  }
  return std::nullopt;
}

void removeLocalDirectory(const std::string& directory) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    ovlog::Error("not removing the node directory %q: the working directory is unknown", directory);
    return;
  }
  const fs::path target = nodeDirectory(cwd, directory);
  if (auto why = unsafeToRemove(cwd, directory, target)) {
    ovlog::Error("not removing the node directory %q: %s", directory, *why);
    return;
  }
  // remove_all deletes symbolic links themselves, never what they point at.
  fs::remove_all(target, ec);
  if (ec) ovlog::Warn("removing the node directory %q: %s", directory, ec.message());
}

void deleteStorage(const std::string& id) {
  SetupCmd();
  // Read first: a file that cannot be decoded stops the command before anything is deleted.
  std::vector<StorageNode> nodes = loadNodesOrExit();
  App& app = appWithStores();
  if (auto deleted = app.Store.File->DeleteDrive(id); !deleted) fail(deleted.error().detail);
  std::vector<StorageNode> kept;
  for (StorageNode& n : nodes) {
    if (n.ID != id) {
      kept.push_back(std::move(n));
    } else if (n.Type == "local") {
      removeLocalDirectory(n.Directory);
    }
  }
  saveNodesOrExit(kept);
}

std::size_t displayWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // count characters, not UTF-8 continuation bytes
  }
  return n;
}

// Cells padded with tabs to their column's width: the widest cell plus one, rounded up to the
// tab width of 8; the last cell ends the line.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  constexpr std::size_t kTab = 8;
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], displayWidth(row[c]) + 1);
    }
  }
  for (auto& w : widths) w = (w + kTab - 1) / kTab * kTab;
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 == row.size()) break;
      const std::size_t pad = widths[c] - displayWidth(row[c]);
      out.append((pad + kTab - 1) / kTab, '\t');
    }
    out += '\n';
  }
  return out;
}

void listStorage() {
  auto nodes = ReadStorageNodes(StorageFile("config"));
  if (!nodes) {
    stdlog::Println(nodes.error());
    nodes = std::vector<StorageNode>{};
  }
  std::vector<std::vector<std::string>> rows{{"id", "directory", "type"}};
  for (const StorageNode& n : *nodes) rows.push_back({n.ID, n.Directory, n.Type});
  std::cout << alignColumns(rows) << std::flush;
}

void addCreateLocal(CLI::App& create) {
  auto* local = create.add_subcommand("local", "Create local storage");
  local->footer(
      "Example:\n  local --name \"name\" --description \"description\" --path \"data/files\"");
  auto f = std::make_shared<LocalFlags>();
  local->add_option("--path", f->path, "Required. Local storage path")->required();
  local->add_option("--name", f->name, "Required. Local storage name")->required();
  local->add_option("--description", f->description, "Local storage description");
  local->callback([f] { createLocal(*f); });
}

void addCreateS3(CLI::App& create) {
  auto* s3 = create.add_subcommand("s3", "Create s3 storage");
  s3->footer(
      "Example:\n  s3 --path \"data/files\" --endpoint \"s3 storage endpoint\" --accesskey \"key\" "
      "--secretkey \"secret\" --ssl [true/false] --bucket \"bucketname\"");
  auto f = std::make_shared<S3Flags>();
  s3->add_option("--path", f->path, "Required. S3 storage path")->required();
  s3->add_option("--name", f->name, "Required. S3 storage name")->required();
  s3->add_option("--description", f->description, "S3 storage description");
  s3->add_option("--endpoint", f->endpoint, "Required. S3 storage endpoint")->required();
  s3->add_option("--accesskey", f->accesskey, "Required. S3 storage accesskey")->required();
  s3->add_option("--secretkey", f->secretkey, "Required. S3 storage secretkey")->required();
  // "--ssl true", "--ssl=false" and a bare "--ssl" (true) all work, as the example writes it.
  s3->add_option("--ssl", f->ssl, "Required. S3 storage ssl")
      ->expected(0, 1)
      ->default_str("true")
      ->required();
  s3->add_option("--bucket", f->bucket, "Required. S3 storage bucket name")->required();
  s3->callback([f] { createS3(*f); });
}

}  // namespace

void AddStorageCmd(CLI::App& root) {
  auto* storage = root.add_subcommand("storage", "Storage management");
  PrintHelpWhenBare(*storage);
  auto* create = storage->add_subcommand("create", "Create storage");
  create->footer("Example:\n  s3 --flags or local --flags");
  PrintHelpWhenBare(*create);
  addCreateLocal(*create);
  addCreateS3(*create);

  auto* del = storage->add_subcommand("delete", "Delete storage");
  del->footer("Example:\n  delete --id=\"\"");
  auto id = std::make_shared<std::string>();
  del->add_option("--id", *id, "storage id")->required();
  del->callback([id] { deleteStorage(*id); });

  auto* list = storage->add_subcommand("list", "list created storages");
  list->footer("Example:\n  list");
  list->callback([] { listStorage(); });
}

}  // namespace orvalis::cmd
