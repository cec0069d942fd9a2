// Random sequences of file operations by three users over real HTTP (folders, documents,
// uploads, moves within and across two nodes, renames, trash, restore, delete, share, unshare),
// checked after every step against a small model of the tree: records with their locations,
// owners and trash marks, trash rows, share rows and the objects on each node. A divergence
// prints the seed and the shortest failing sequence that shrinking finds.
//
// OV_MODEL_SEED picks the seed ("random" for a fresh one) and OV_MODEL_STEPS the length; CI runs
// the fixed default.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "app/shares.h"
#include "store/file_store.h"
#include "support/api_env.h"
#include "support/api_suite.h"
#include "support/services.h"
#include "utils/utils.h"

namespace {

namespace fs = std::filesystem;
using orvalis::File;
using orvalis::User;
using orvalis::testing::ApiEnv;
using orvalis::testing::HeaderList;
using orvalis::testing::HttpResponse;

constexpr std::uint64_t kDefaultSeed = 20261216;
constexpr int kDefaultSteps = 1500;
constexpr int kUsers = 3;

enum class Kind { Folder, Upload, Document, Move, Rename, Trash, Restore, Delete, Share, Unshare };

// One operation, naming items by label: "root0", "root1", or the tag of the op that made them
// ("n12", rescue folders "n12.r<owner>"). Labels survive shrinking, IDs would not.
struct Op {
  Kind kind;
  int user = 0;
  std::vector<std::string> refs;
  std::string target;
  std::string name;
  int other = 0;
  std::string tag;  // the label of what this op creates
};

std::string describe(const Op& op) {
  static const char* kNames[] = {"create-folder", "upload", "create-document", "move",
                                 "rename",        "trash",  "restore",         "delete",
                                 "share",         "unshare"};
  std::ostringstream out;
  out << "user" << op.user << " " << kNames[static_cast<int>(op.kind)];
  for (const auto& r : op.refs) out << " " << r;
  if (!op.target.empty()) out << " -> " << op.target;
  if (!op.name.empty()) out << " name=" << op.name;
  if (op.kind == Kind::Share || op.kind == Kind::Unshare) out << " with=user" << op.other;
  if (!op.tag.empty()) out << " [" << op.tag << "]";
  return out.str();
}

struct Item {
  std::string label, owner, parent, storage, path, name;
  bool folder = false, drive = false, trash = false;
  int trashRows = 0;
  std::string content;
  std::string Location() const { return path + "/" + name; }
};

std::string idList(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(a);
}

const std::string kBoundary = "----ov-model-test-b0undary";
std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::optional<std::string>& file) {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
            v + "\r\n";
  }
  if (file) {
    body += "--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            *file + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

class FilesModelTest : public orvalis::testing::ApiSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartEnv({.s3Node = false, .workDir = "", .secondLocalNode = true}));
    doRolePermissionsMigration(env_->app);
    inWorkDir_ = std::make_unique<orvalis::testing::ScopedChdir>(env_->dir.path() / "work");
  }
  static void TearDownTestSuite() {
    inWorkDir_.reset();
    env_.reset();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiSuite::SetUp());
    for (int i = 0; i < kUsers; ++i) {
      users_.push_back(env_->AddUser("U" + std::to_string(i)));
      auth_.push_back(env_->SignIn(users_.back()));
    }
    std::ifstream in(env_->dir.path() / "work" / "templates" / "text.txt", std::ios::binary);
    template_ = std::string(std::istreambuf_iterator<char>(in), {});
    auto roots = env_->app.Store.File->GetDrive("");
    ASSERT_TRUE(roots && roots->size() == 2);
    firstRoot_ = roots->front().ID == env_->root.ID ? "root0" : "root1";
  }

  // ---- the model ----

  void resetModel() {
    items_.clear();
    ids_.clear();
    shares_.clear();
    const File* roots[] = {&env_->root, &*env_->local2Root};
    for (int i = 0; i < 2; ++i) {
      Item r;
      r.label = "root" + std::to_string(i);
      r.storage = roots[i]->Storage;
      r.path = roots[i]->Path;
      r.name = roots[i]->Name;
      r.drive = true;
      ids_[r.label] = roots[i]->ID;
      items_[roots[i]->ID] = r;
    }
  }

  std::string idOf(const std::string& label) const {
    auto it = ids_.find(label);
    return it == ids_.end() ? "00000000000000000000000000" + label : it->second;
  }
  Item* find(const std::string& id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
  }
  const User& user(int i) const { return users_[static_cast<std::size_t>(i)]; }

  bool mayReach(const std::string& id, const User& u) {
    const Item* it = find(id);
    if (it == nullptr) return false;
    // A trashed item is out of every recipient's reach; only its owner's trash view holds it.
    return it->drive || it->owner == u.ID || (!it->trash && shares_.contains({id, u.ID}));
  }
  // Writing into or renaming others' items takes the edit right on the item itself. The model
  // keeps no rights, so it reads the user's rows as they stand before the op.
  bool mayWrite(const std::string& id, const User& u) {
    const Item* it = find(id);
    if (it == nullptr) return false;
    if (it->drive || it->owner == u.ID) return true;
    return !env_->Rows("SELECT 1 FROM file_share WHERE file_id = ? AND share_with = ? AND "
                       "share_type = 1 AND allow_edit = 1",
                       {id, u.ID})
                .empty();
  }
  static bool holdsChildren(const Item& it) { return it.folder || it.drive; }

  std::string createPath(const Item& parent, const User& u) const {
    return parent.drive ? parent.path + "/" + u.Username + "/" + parent.name : parent.Location();
  }

  // The IDs of the subtree of a location on a node, as the store selects them.
  std::vector<std::string> subtree(const std::string& location, const std::string& storage) {
    std::vector<std::string> out;
    for (const auto& [id, it] : items_) {
      if (it.drive || it.storage != storage) continue;
      if (it.path == location || it.path.starts_with(location + "/")) out.push_back(id);
    }
    return out;
  }

  std::vector<std::string> usersOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [file, u] : shares_) {
      if (file == id) out.push_back(u);
    }
    return out;
  }

  // The shares a new child gets from its folder.
  void inherit(const Item& parent, const std::string& parentID, const std::string& child,
               const User& creator) {
    if (parent.drive) return;
    for (const std::string& u : usersOf(parentID)) {
      if (u != creator.ID) shares_.insert({child, u});
    }
    if (parent.owner != creator.ID) shares_.insert({child, parent.owner});
  }

  Item& add(const std::string& label, const std::string& id, const Item& parent,
            const std::string& parentID, const User& u, const std::string& name, bool folder) {
    Item it;
    it.label = label;
    it.owner = u.ID;
    it.parent = parentID;
    it.storage = parent.storage;
    it.path = createPath(parent, u);
    it.name = name;
    it.folder = folder;
    ids_[label] = id;
    return items_[id] = it;
  }

  // The status the model expects for creating in `parentID`; 200 when it may go on.
  int creationStatus(const std::string& parentID, const User& u) {
    if (!mayReach(parentID, u)) return 404;
    if (!mayWrite(parentID, u)) return 403;
    return holdsChildren(*find(parentID)) ? 200 : 400;
  }

  int expectMove(const Op& op, const User& u) {
    const std::string targetID = idOf(op.target);
    if (!mayReach(targetID, u)) return 404;
    if (!mayWrite(targetID, u)) return 403;
    Item target = *find(targetID);
    if (!holdsChildren(target)) return 400;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& r : op.refs) {
      if (seen.insert(idOf(r)).second) ids.push_back(idOf(r));
    }
    for (const auto& id : ids) {
      if (!mayReach(id, u)) return 404;
      const Item& it = *find(id);
      if (it.owner != u.ID) return 403;
      const bool inside = id == targetID ||
                          (it.folder && target.storage == it.storage &&
                           (target.path == it.Location() ||
                            target.path.starts_with(it.Location() + "/")));
      if (inside) return 400;
    }
    for (const auto& id : ids) moveOne(id, targetID, u);
    return 200;
  }

  void moveOne(const std::string& id, const std::string& targetID, const User& u) {
    Item& it = *find(id);
    const Item target = *find(targetID);
    if (it.parent == targetID) return;
    std::vector<std::string> gaining;
    const auto had = usersOf(id);
    for (const std::string& v : usersOf(targetID)) {
      if (v != it.owner && std::find(had.begin(), had.end(), v) == had.end()) {
        gaining.push_back(v);
      }
    }
    if (!target.drive && target.owner != it.owner) gaining.push_back(target.owner);
    const std::string newPath = createPath(target, u);
    std::vector<std::string> below;
    if (it.folder) below = subtree(it.Location(), it.storage);
    for (const std::string& v : gaining) {
      for (const auto& b : below) {
        // The rows a move writes name the mover: on another user's item below they hold only
        // while he may re-share it there, which no share of this model grants.
        if (find(b)->owner == u.ID) shares_.insert({b, v});
      }
      shares_.insert({id, v});
    }
    if (it.folder) {
      const std::string from = it.Location();
      const std::string to = newPath + "/" + it.name;
      for (const auto& b : below) {
        Item& sub = *find(b);
        sub.path = to + sub.path.substr(from.size());
        sub.storage = target.storage;
      }
    }
    it.path = newPath;
    it.storage = target.storage;
    it.parent = targetID;
  }

  int expectRename(const Op& op, const User& u) {
    const std::string id = idOf(op.refs[0]);
    if (!mayReach(id, u)) return 404;
    Item& it = *find(id);
    if (it.drive || !mayWrite(id, u)) return 403;
    if (it.folder) {
      const std::string from = it.Location();
      const std::string to = it.path + "/" + op.name;
      for (const auto& b : subtree(from, it.storage)) {
        Item& sub = *find(b);
        sub.path = to + sub.path.substr(from.size());
      }
    }
    it.name = op.name;
    return 200;
  }

  int expectTrash(const Op& op, const User& u) {
    if (op.refs.empty()) return 200;
    std::vector<std::string> owned, shared;
    std::set<std::string> seen;
    for (const auto& r : op.refs) {
      const std::string id = idOf(r);
      const Item* it = find(id);
      if (it == nullptr || it->drive || it->trash || !seen.insert(id).second) continue;
      if (it->owner == u.ID) {
        owned.push_back(id);
      } else if (shares_.contains({id, u.ID})) {
        shared.push_back(id);
      }
    }
    if (owned.empty() && shared.empty()) return 404;
    for (const auto& id : shared) shares_.erase({id, u.ID});
    for (const auto& id : owned) {
      Item& it = *find(id);
      it.trashRows += 1;
      it.trash = true;
    }
    for (const auto& id : owned) {
      const Item& it = *find(id);
      if (!it.folder) continue;
      for (const auto& b : subtree(it.Location(), it.storage)) find(b)->trash = true;
    }
    return 200;
  }

  int expectRestore(const Op& op, const User& u) {
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const auto& r : op.refs) {
      const std::string id = idOf(r);
      const Item* it = find(id);
      if (it && it->trashRows > 0 && it->owner == u.ID && seen.insert(id).second) {
        found.push_back(id);
      }
    }
    // An item goes back only below a drive root, below a folder restored with it, or into a
    // folder out of the trash that the user may write to; otherwise the request is refused
    // whole.
    const std::set<std::string> restoring(found.begin(), found.end());
    for (const auto& id : found) {
      const std::string parentID = find(id)->parent;
      const Item* parent = find(parentID);
      if (parent != nullptr && (parent->drive || restoring.contains(parentID))) continue;
      if (parent == nullptr || parent->trash || !mayWrite(parentID, u)) return 403;
    }
    for (const auto& id : found) {
      find(id)->trash = false;
      find(id)->trashRows = 0;
    }
    for (const auto& id : found) {
      const Item folder = *find(id);
      if (!folder.folder) continue;
      const auto below = subtree(folder.Location(), folder.storage);
      std::vector<std::string> keptLocations;
      for (const auto& b : below) {
        const Item& sub = *find(b);
        if (sub.folder && sub.trashRows > 0) keptLocations.push_back(sub.Location());
      }
      for (const auto& b : below) {
        Item& sub = *find(b);
        if (sub.trashRows > 0) continue;
        bool kept = false;
        for (const auto& k : keptLocations) {
          kept = kept || sub.path == k || sub.path.starts_with(k + "/");
        }
        if (!kept) sub.trash = false;
      }
    }
    return 200;
  }

  void forget(const std::string& id) {
    items_.erase(id);
    for (auto it = shares_.begin(); it != shares_.end();) {
      it = it->first == id ? shares_.erase(it) : std::next(it);
    }
  }

  // A rescue made by a delete: its owner and the files moved into it.
  struct Rescue {
    std::string label, owner;
    std::vector<std::string> files;
  };

  int expectDelete(const Op& op, const User& u, std::vector<Rescue>& rescues) {
    int k = 0;
    for (const auto& r : op.refs) {
      const std::string id = idOf(r);
      if (!mayReach(id, u)) return 404;
      Item& it = *find(id);
      if (it.owner != u.ID) {
        shares_.erase({id, u.ID});
        continue;
      }
      if (!it.folder) {
        forget(id);
        continue;
      }
      const auto below = subtree(it.Location(), it.storage);
      std::vector<std::string> owners;
      for (const auto& b : below) {
        const std::string& o = find(b)->owner;
        if (o != u.ID && std::find(owners.begin(), owners.end(), o) == owners.end()) {
          owners.push_back(o);
        }
      }
      for (const auto& o : owners) {
        Rescue rescue{op.tag + ".r" + std::to_string(k++), o, {}};
        for (const auto& b : below) {
          if (!find(b)->folder && find(b)->owner == o) rescue.files.push_back(b);
        }
        // The folder's place is known now; its ID only once the server made it.
        const Item& root = *find(idOf(firstRoot_));
        const User& owner = *std::find_if(users_.begin(), users_.end(),
                                          [&](const User& x) { return x.ID == o; });
        Item made;
        made.label = rescue.label;
        made.owner = o;
        made.parent = idOf(firstRoot_);
        made.storage = root.storage;
        made.path = createPath(root, owner);
        made.name = orvalis::utils::GetCurrentDate() + "-unshared";
        made.folder = true;
        pendingRescues_[rescue.label] = made;
        for (const auto& f : rescue.files) {
          Item& file = *find(f);
          file.trash = false;
          file.path = made.Location();
          file.storage = made.storage;
          file.parent = "";  // filled in once the folder's ID is known
        }
        rescues.push_back(std::move(rescue));
      }
      for (const auto& b : below) {
        const Item& sub = *find(b);
        if (!sub.folder && sub.owner == u.ID) forget(b);
      }
      for (const auto& b : below) {
        if (find(b) && find(b)->folder) forget(b);
      }
      forget(id);
    }
    return 200;
  }

  // Gives the rescue folders the IDs the server chose: a rescue with files by the parent of its
  // first file, an empty one by any new rescue folder of its owner not yet claimed.
  std::optional<std::string> claimRescues(const std::vector<Rescue>& rescues) {
    std::set<std::string> claimed;
    auto newFolders = [&](const std::string& owner) {
      std::vector<std::string> out;
      for (const auto& row :
           env_->Rows("SELECT id FROM file_cache WHERE owner = ? AND name = ? AND parent = ?",
                      {owner, orvalis::utils::GetCurrentDate() + "-unshared", idOf(firstRoot_)})) {
        if (!items_.contains(row[0]) && !claimed.contains(row[0])) out.push_back(row[0]);
      }
      return out;
    };
    std::vector<const Rescue*> empty;
    for (const Rescue& r : rescues) {
      if (r.files.empty()) {
        empty.push_back(&r);
        continue;
      }
      auto parent = env_->Rows("SELECT parent FROM file_cache WHERE id = ?", {r.files[0]});
      if (parent.empty()) return "rescued file " + find(r.files[0])->label + " is gone";
      place(r, parent[0][0]);
      claimed.insert(parent[0][0]);
    }
    for (const Rescue* r : empty) {
      auto candidates = newFolders(r->owner);
      if (candidates.empty()) return "no rescue folder for " + r->label;
      place(*r, candidates.front());
      claimed.insert(candidates.front());
    }
    return std::nullopt;
  }

  void place(const Rescue& r, const std::string& id) {
    ids_[r.label] = id;
    items_[id] = pendingRescues_.at(r.label);
    for (const auto& f : r.files) find(f)->parent = id;
  }

  int expectShare(const Op& op, const User& u) {
    const std::string id = idOf(op.refs[0]);
    if (!mayReach(id, u)) return 404;
    const Item& it = *find(id);
    if (it.owner != u.ID) return 403;
    const std::string with = user(op.other).ID;
    // Only what the sharer may pass on below the folder: his own items (the model's shares
    // never grant re-sharing).
    if (it.folder) {
      for (const auto& b : subtree(it.Location(), it.storage)) {
        if (find(b)->owner == u.ID) shares_.insert({b, with});
      }
    }
    shares_.insert({id, with});
    return 200;
  }

  int expectUnshare(const Op& op, const User& u) {
    const std::string id = idOf(op.refs[0]);
    if (!mayReach(id, u)) return 404;
    const Item& it = *find(id);
    if (it.owner != u.ID) return 403;
    const std::string with = user(op.other).ID;
    if (it.folder) {
      for (const auto& b : subtree(it.Location(), it.storage)) shares_.erase({b, with});
    }
    shares_.erase({id, with});
    return 200;
  }

  // ---- the server ----

  HttpResponse post(int u, const std::string& path, const std::string& body) {
    return client_->Post("/api/files" + path, body, auth_[static_cast<std::size_t>(u)]);
  }
  HttpResponse postForm(int u, const std::string& query,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::optional<std::string>& file) {
    HeaderList headers = auth_[static_cast<std::size_t>(u)];
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    return client_->Post("/api/files/upload" + query, form(fields, file), headers);
  }

  static std::string newID(const HttpResponse& res, bool asText) {
    if (res.status != 200) return "";
    auto v = boost::json::parse(res.body);
    return asText ? std::string(v.as_string()) : std::string(v.at("id").as_string());
  }

  // Runs the op on the server and on the model; the divergence, if any.
  std::optional<std::string> apply(const Op& op) {
    const User& u = user(op.user);
    int expected = 0;
    HttpResponse res;
    std::vector<Rescue> rescues;
    auto created = [&](const std::string& parentID, bool folder, const std::string& content,
                       const std::string& name, const std::string& id) {
      const Item parent = *find(parentID);
      Item& it = add(op.tag, id, parent, parentID, u, name, folder);
      it.content = content;
      inherit(parent, parentID, id, u);
    };
    switch (op.kind) {
      case Kind::Folder: {
        const std::string parentID = idOf(op.target);
        expected = creationStatus(parentID, u);
        res = post(op.user, "/create-folder",
                   boost::json::serialize(boost::json::object{{"Name", op.name}, {"Id", parentID}}));
        if (expected == 200 && res.status == 200) {
          created(parentID, true, "", op.name, newID(res, false));
        }
        break;
      }
      case Kind::Document: {
        const std::string parentID = idOf(op.target);
        expected = creationStatus(parentID, u);
        res = post(op.user, "/create-document",
                   boost::json::serialize(boost::json::object{{"DocName", op.name},
                                                              {"ID", parentID},
                                                              {"Type", "text/plain"},
                                                              {"Extension", "txt"}}));
        if (expected == 200 && res.status == 200) {
          created(parentID, false, template_, op.name + ".txt", newID(res, false));
        }
        break;
      }
      case Kind::Upload: {
        const std::string parentID = idOf(op.target);
        expected = creationStatus(parentID, u);
        res = postForm(op.user, "?action=start",
                       {{"path", parentID}, {"name", op.name}, {"type", "text/plain"}}, "");
        if (res.status != 200) break;
        const std::string id = newID(res, true);
        const std::string bytes = "upload " + op.tag + " " + std::string(op.tag.size() * 7, 'x');
        const std::string size = std::to_string(bytes.size());
        res = postForm(op.user, "", {{"path", parentID}, {"id", id}, {"part", "-p0"},
                                     {"full_size", size}}, bytes);
        if (res.status != 200) break;
        res = postForm(op.user, "?action=finish",
                       {{"path", parentID}, {"id", id}, {"full_size", size}}, "x");
        if (expected == 200 && res.status == 200) created(parentID, false, bytes, op.name, id);
        break;
      }
      case Kind::Move: {
        std::vector<std::string> ids;
        for (const auto& r : op.refs) ids.push_back(idOf(r));
        expected = expectMove(op, u);
        res = post(op.user, "/move", R"({"ID":)" + idList(ids) + R"(,"Path":")" +
                                         idOf(op.target) + "\"}");
        break;
      }
      case Kind::Rename:
        expected = expectRename(op, u);
        res = post(op.user, "/rename",
                   boost::json::serialize(
                       boost::json::object{{"Id", idOf(op.refs[0])}, {"Name", op.name}}));
        break;
      case Kind::Trash:
      case Kind::Restore:
      case Kind::Delete: {
        std::vector<std::string> ids;
        for (const auto& r : op.refs) ids.push_back(idOf(r));
        expected = op.kind == Kind::Trash     ? expectTrash(op, u)
                   : op.kind == Kind::Restore ? expectRestore(op, u)
                                              : expectDelete(op, u, rescues);
        const char* route = op.kind == Kind::Trash     ? "/trash"
                            : op.kind == Kind::Restore ? "/restore"
                                                       : "/delete";
        res = post(op.user, route, R"({"ID":)" + idList(ids) + "}");
        break;
      }
      case Kind::Share:
        expected = expectShare(op, u);
        // With the edit right, so that recipients create, upload, move in and rename too (a
        // view-only recipient only reads); the model does not track rights.
        res = post(op.user, "/share",
                   boost::json::serialize(boost::json::object{
                       {"Users", boost::json::array{boost::json::value(user(op.other).ID)}},
                       {"FileID", idOf(op.refs[0])},
                       {"AllowEdit", true}}));
        break;
      case Kind::Unshare:
        expected = expectUnshare(op, u);
        res = post(op.user, "/unshare",
                   boost::json::serialize(boost::json::object{{"File", idOf(op.refs[0])},
                                                              {"ID", user(op.other).ID}}));
        break;
    }
    if (res.status != expected) {
      return "status " + std::to_string(res.status) + " (" + res.body + "), model expects " +
             std::to_string(expected);
    }
    // A delete that stops at a later item keeps the rescues it made before.
    if (!rescues.empty()) {
      if (auto err = claimRescues(rescues)) return err;
    }
    return compare();
  }

  std::string labelOf(const std::string& id) {
    const Item* it = find(id);
    return it ? it->label : id.substr(0, 8);
  }

  // The whole state against the model.
  std::optional<std::string> compare() {
    std::map<std::string, std::string> want, got;
    for (const auto& [id, it] : items_) {
      if (it.drive) continue;
      want[id] = it.owner + "|" + it.parent + "|" + it.storage + "|" + it.path + "|" + it.name +
                 "|" + (it.folder ? "1" : "0") + (it.trash ? "1" : "0") + "|" +
                 std::to_string(it.trashRows);
    }
    std::map<std::string, int> rows;
    for (const auto& r : env_->Rows("SELECT file_id, COUNT(*) FROM file_trash GROUP BY file_id")) {
      rows[r[0]] = std::stoi(r[1]);
    }
    for (const auto& r : env_->Rows("SELECT id, owner, parent, storage, path, name, is_folder, "
                                    "trash FROM file_cache WHERE type != 'cloud#drive'")) {
      got[r[0]] = r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5] + "|" + r[6] + r[7] +
                  "|" + std::to_string(rows[r[0]]);
    }
    for (const auto& [id, w] : want) {
      auto g = got.find(id);
      if (g == got.end()) return "record " + labelOf(id) + " missing; model: " + w;
      if (g->second != w) return "record " + labelOf(id) + ": " + g->second + ", model: " + w;
    }
    for (const auto& [id, g] : got) {
      if (!want.contains(id)) return "unexpected record " + id + ": " + g;
    }

    std::set<std::pair<std::string, std::string>> shares;
    for (const auto& r : env_->Rows(
             "SELECT DISTINCT file_id, share_with FROM file_share WHERE share_type = 1")) {
      shares.insert({r[0], r[1]});
    }
    if (shares != shares_) {
      std::string diff;
      for (const auto& s : shares) {
        if (!shares_.contains(s)) diff += " +" + labelOf(s.first) + ":" + labelOf(s.second);
      }
      for (const auto& s : shares_) {
        if (!shares.contains(s)) diff += " -" + labelOf(s.first) + ":" + labelOf(s.second);
      }
      return "share rows differ (+ extra, - missing):" + diff;
    }

    std::set<std::pair<std::string, std::string>> objects, wanted;
    for (const auto& [id, it] : items_) {
      if (!it.folder && !it.drive) wanted.insert({it.storage, id});
    }
    for (const auto& [storage, dir] :
         {std::pair{env_->root.Storage, env_->nodeDir},
          std::pair{env_->local2Root->Storage, env_->node2Dir}}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) objects.insert({storage, entry.path().filename().string()});
      }
    }
    if (objects != wanted) {
      std::string diff;
      for (const auto& o : objects) {
        if (!wanted.contains(o)) diff += " +" + labelOf(o.second) + "@" + o.first;
      }
      for (const auto& o : wanted) {
        if (!objects.contains(o)) diff += " -" + labelOf(o.second) + "@" + o.first;
      }
      return "objects differ (+ extra, - missing):" + diff;
    }
    for (const auto& [id, it] : items_) {
      if (it.folder || it.drive) continue;
      const std::string dir = it.storage == env_->root.Storage ? env_->nodeDir : env_->node2Dir;
      std::ifstream in(fs::path(dir) / id, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      if (bytes != it.content) return "bytes of " + it.label + " differ";
    }
    return std::nullopt;
  }

  // Back to two empty drive roots.
  void resetServer() {
    for (const char* sql : {"DELETE FROM file_cache WHERE type != 'cloud#drive'",
                            "DELETE FROM file_trash", "DELETE FROM file_share",
                            "DELETE FROM notifications", "DELETE FROM activity"}) {
      ASSERT_TRUE(env_->db.Pool()->Exec(sql, {}));
    }
    for (const std::string& dir : {env_->nodeDir, env_->node2Dir}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    resetModel();
  }

  // The first divergence of the sequence: its step and text.
  std::optional<std::pair<std::size_t, std::string>> run(const std::vector<Op>& ops) {
    resetServer();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (auto err = apply(ops[i])) return std::pair{i, *err};
    }
    return std::nullopt;
  }

  // ---- generating ----

  // In label order: items_ is keyed by the server's random IDs, and a seed must give the same
  // sequence on every run.
  std::vector<std::string> liveLabels() {
    std::vector<std::string> out;
    for (const auto& [id, it] : items_) out.push_back(it.label);
    std::sort(out.begin(), out.end());
    return out;
  }

  Op generate(std::mt19937_64& rng, int index) {
    static const std::vector<std::string> kNames = {"a", "b", "ab", "a_b", "a%", "c"};
    auto pick = [&](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
    };
    auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
    const auto labels = liveLabels();
    // Mostly live items, now and then one that is gone or never was.
    auto anyLabel = [&]() -> std::string {
      if (chance(3)) return "n" + std::to_string(pick(static_cast<std::size_t>(index) + 1));
      return labels[pick(labels.size())];
    };
    auto container = [&]() -> std::string {
      std::vector<std::string> holders;
      for (const auto& [id, it] : items_) {
        if (it.folder || it.drive) holders.push_back(it.label);
      }
      std::sort(holders.begin(), holders.end());
      return chance(5) ? anyLabel() : holders[pick(holders.size())];
    };
    Op op;
    op.user = static_cast<int>(pick(kUsers));
    op.tag = "n" + std::to_string(index);
    const int roll = static_cast<int>(pick(100));
    const bool crowded = items_.size() > 120;
    if (roll < (crowded ? 5 : 16)) {
      op.kind = Kind::Folder;
      op.target = container();
      op.name = kNames[pick(kNames.size())];
    } else if (roll < (crowded ? 10 : 26)) {
      op.kind = Kind::Upload;
      op.target = container();
      op.name = kNames[pick(kNames.size())];
    } else if (roll < (crowded ? 13 : 31)) {
      op.kind = Kind::Document;
      op.target = container();
      op.name = kNames[pick(kNames.size())];
    } else if (roll < 50) {
      op.kind = Kind::Move;
      const std::size_t n = 1 + pick(2);
      for (std::size_t i = 0; i < n; ++i) op.refs.push_back(anyLabel());
      op.target = container();
    } else if (roll < 59) {
      op.kind = Kind::Rename;
      op.refs.push_back(anyLabel());
      op.name = kNames[pick(kNames.size())];
    } else if (roll < 69) {
      op.kind = Kind::Trash;
      const std::size_t n = pick(3);
      for (std::size_t i = 0; i < n; ++i) op.refs.push_back(anyLabel());
    } else if (roll < 77) {
      op.kind = Kind::Restore;
      std::vector<std::string> trashed;
      for (const auto& [id, it] : items_) {
        if (it.trashRows > 0) trashed.push_back(it.label);
      }
      std::sort(trashed.begin(), trashed.end());
      const std::size_t n = 1 + pick(2);
      for (std::size_t i = 0; i < n; ++i) {
        op.refs.push_back(trashed.empty() || chance(20) ? anyLabel() : trashed[pick(trashed.size())]);
      }
    } else if (roll < (crowded ? 90 : 84)) {
      op.kind = Kind::Delete;
      op.refs.push_back(anyLabel());
      if (chance(20)) op.refs.push_back(anyLabel());
    } else if (roll < 93) {
      op.kind = Kind::Share;
      op.refs.push_back(anyLabel());
      op.other = static_cast<int>(pick(kUsers));
    } else {
      op.kind = Kind::Unshare;
      op.refs.push_back(anyLabel());
      op.other = static_cast<int>(pick(kUsers));
    }
    return op;
  }

  // ---- shrinking ----

  // Removes ever smaller runs of ops while the sequence still fails; keeps the failing prefix.
  std::vector<Op> shrink(std::vector<Op> ops, std::string& message) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (std::size_t chunk = ops.size() / 2; chunk >= 1; chunk /= 2) {
      for (std::size_t at = 0; at < ops.size();) {
        if (std::chrono::steady_clock::now() > deadline) return ops;
        std::vector<Op> candidate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(at));
        const std::size_t end = std::min(ops.size(), at + chunk);
        candidate.insert(candidate.end(), ops.begin() + static_cast<std::ptrdiff_t>(end),
                         ops.end());
        if (auto failed = run(candidate)) {
          candidate.resize(failed->first + 1);
          ops = std::move(candidate);
          message = failed->second;
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    return ops;
  }

  static inline std::unique_ptr<ApiEnv>& env_ = env;  // the suite's name for it
  static inline std::unique_ptr<orvalis::testing::ScopedChdir> inWorkDir_;
  std::vector<User> users_;
  std::vector<HeaderList> auth_;
  std::string template_;
  std::string firstRoot_;

  std::map<std::string, Item> items_;        // by ID
  std::map<std::string, std::string> ids_;   // label -> ID
  std::set<std::pair<std::string, std::string>> shares_;  // (file, user) of user shares
  std::map<std::string, Item> pendingRescues_;  // by label, until the server names them
};

std::uint64_t seedFromEnv() {
  const char* s = std::getenv("OV_MODEL_SEED");
  if (s == nullptr || *s == '\0') return kDefaultSeed;
  if (std::string_view(s) == "random") return std::random_device{}();
  return std::strtoull(s, nullptr, 10);
}

int stepsFromEnv() {
  const char* s = std::getenv("OV_MODEL_STEPS");
  return s == nullptr || *s == '\0' ? kDefaultSteps : std::atoi(s);
}

TEST_F(FilesModelTest, RandomOperationsKeepTheServerAndTheModelInStep) {
  const std::uint64_t seed = seedFromEnv();
  const int steps = stepsFromEnv();
  std::mt19937_64 rng(seed);
  resetServer();
  std::vector<Op> ops;
  for (int i = 0; i < steps; ++i) {
    ops.push_back(generate(rng, i));
    auto err = apply(ops.back());
    if (!err) continue;
    std::string message = *err;
    const std::vector<Op> shortest = shrink(ops, message);
    std::string listing;
    for (std::size_t k = 0; k < shortest.size(); ++k) {
      listing += "  " + std::to_string(k + 1) + ". " + describe(shortest[k]) + "\n";
    }
    FAIL() << "seed " << seed << " (OV_MODEL_SEED=" << seed << "), step " << i + 1 << " of "
           << steps << ": " << *err << "\nshortest failing sequence (" << shortest.size()
           << " ops), last step: " << message << "\n"
           << listing;
  }
  std::cout << "model test: seed " << seed << ", " << steps << " steps, " << items_.size()
            << " items at the end\n";
}

}  // namespace
