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
    rows_.clear();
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

  // ---- the rule: the owner of an item or of any folder above it holds every right; anyone
  // else holds what his live rows give. Every row of this model is made by someone who held
  // the item then, so a row lives while its granter still holds the item.

  // The item's owner and the owners of the folders above it now.
  std::vector<std::string> holders(const std::string& id) {
    std::vector<std::string> out;
    const Item* it = find(id);
    if (it == nullptr || it->drive) return out;
    out.push_back(it->owner);
    // Up the chain of parents: two folders may share one location.
    for (const Item* up = find(it->parent); up != nullptr && !up->drive; up = find(up->parent)) {
      out.push_back(up->owner);
      if (out.size() > items_.size()) break;
    }
    return out;
  }
  bool holds(const std::string& id, const std::string& userID) {
    const auto h = holders(id);
    return std::find(h.begin(), h.end(), userID) != h.end();
  }
  bool liveRow(const std::string& id, const std::string& userID) {
    const auto h = holders(id);
    for (const ShareRow& r : rows_) {
      if (r.file == id && r.user == userID &&
          std::find(h.begin(), h.end(), r.granter) != h.end()) {
        return true;
      }
    }
    return false;
  }
  bool mayReach(const std::string& id, const User& u) {
    const Item* it = find(id);
    if (it == nullptr) return false;
    // A trashed item is out of every other user's reach; only its owner's trash view holds it.
    if (it->drive || it->owner == u.ID) return true;
    return !it->trash && (holds(id, u.ID) || liveRow(id, u.ID));
  }
  // Every right: the owner, or the owner of a folder above an item out of the trash.
  bool holdsAll(const std::string& id, const User& u) {
    const Item* it = find(id);
    if (it == nullptr || it->drive) return false;
    return it->owner == u.ID || (!it->trash && holds(id, u.ID));
  }
  // Writing into or renaming others' items takes the edit right on the item itself. The model
  // keeps no rights, so it reads the user's rows as they stand before the op.
  bool mayWrite(const std::string& id, const User& u) {
    const Item* it = find(id);
    if (it == nullptr) return false;
    if (it->drive || holdsAll(id, u)) return true;
    if (!mayReach(id, u)) return false;
    // Only a live row's edit right counts: one whose granter still holds the item.
    const auto h = holders(id);
    for (const auto& row : env_->Rows("SELECT initiator FROM file_share WHERE file_id = ? AND "
                                      "share_with = ? AND share_type = 1 AND allow_edit = 1",
                                      {id, u.ID})) {
      for (const User& granter : users_) {
        if (granter.Username == row[0] && std::find(h.begin(), h.end(), granter.ID) != h.end()) {
          return true;
        }
      }
    }
    return false;
  }
  // A row as the server keys it: one grant of an item to a user under a parent by a granter.
  void addRow(const std::string& file, const std::string& userID, const std::string& parent,
              const std::string& granter) {
    for (const ShareRow& r : rows_) {
      if (r.file == file && r.user == userID && r.parent == parent && r.granter == granter) {
        return;
      }
    }
    rows_.push_back({file, userID, parent, granter});
  }
  void eraseRows(const std::string& file, const std::string& userID) {
    std::erase_if(rows_, [&](const ShareRow& r) { return r.file == file && r.user == userID; });
  }
  bool hasRow(const std::string& file, const std::string& userID) const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const ShareRow& r) { return r.file == file && r.user == userID; });
  }
  // The parent a share of an item by itself names: its node's drive root.
  std::string rootOf(const std::string& storage) {
    for (const auto& [id, it] : items_) {
      if (it.drive && it.storage == storage) return id;
    }
    return "";
  }
  // What a new child of the folder gets: a copy of each live row of the folder (its recipient
  // not a holder of the folder, nor the child's owner) with its granter, and the folder's owner
  // a plain row by the child's owner.
  struct Grant {
    std::string user, granter;  // granter empty: the child's maker
  };
  std::vector<Grant> grantsOf(const std::string& folderID, const std::string& childOwner) {
    std::vector<Grant> out;
    const Item* folder = find(folderID);
    if (folder == nullptr || folder->drive) return out;
    const auto h = holders(folderID);
    for (const ShareRow& r : rows_) {
      if (r.file != folderID || std::find(h.begin(), h.end(), r.user) != h.end()) continue;
      if (std::find(h.begin(), h.end(), r.granter) == h.end() || r.user == childOwner) continue;
      out.push_back({r.user, r.granter});
    }
    if (folder->owner != childOwner) out.push_back({folder->owner, ""});
    return out;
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

  // The shares a new child gets from its folder.
  void inherit(const Item& parent, const std::string& parentID, const std::string& child,
               const User& creator) {
    if (parent.drive) return;
    for (const Grant& g : grantsOf(parentID, creator.ID)) {
      addRow(child, g.user, parentID, g.granter.empty() ? creator.ID : g.granter);
    }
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
      if (!holdsAll(id, u)) return 403;
      const bool inside = id == targetID ||
                          (it.folder && target.storage == it.storage &&
                           (target.path == it.Location() ||
                            target.path.starts_with(it.Location() + "/")));
      if (inside) return 400;
    }
    const std::vector<Grant> grants = grantsOf(targetID, u.ID);
    for (const auto& id : ids) moveOne(id, targetID, u, grants);
    return 200;
  }

  // The rows the item's old folder gave go, with those that grant carried below it, except
  // under an item of the subtree shared by itself with the same user by the same granter.
  void dropOldGrants(const std::string& id, const std::vector<std::string>& below) {
    const Item& it = *find(id);
    const Item* from = find(it.parent);
    if (from == nullptr || from->drive) return;
    std::set<std::pair<std::string, std::string>> left;
    for (const ShareRow& r : rows_) {
      if (r.file == id && r.parent == it.parent) left.insert({r.user, r.granter});
    }
    if (left.empty()) return;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> anchors;
    auto inTree = [&](const std::string& f) {
      return f == id || std::find(below.begin(), below.end(), f) != below.end();
    };
    for (const ShareRow& r : rows_) {
      if (!inTree(r.file) || r.parent == find(r.file)->parent) continue;
      if (left.contains({r.user, r.granter})) anchors.push_back({{r.user, r.granter}, r.file});
    }
    auto anchored = [&](const std::pair<std::string, std::string>& g, const Item& f,
                        const std::string& fid) {
      for (const auto& [ag, aid] : anchors) {
        if (ag != g) continue;
        const Item& top = *find(aid);
        if (aid == fid) return true;
        const std::string location = top.Location();
        if (top.folder && (f.path == location || f.path.starts_with(location + "/"))) return true;
      }
      return false;
    };
    std::erase_if(rows_, [&](const ShareRow& r) {
      if (r.file == id) return r.parent == it.parent;
      if (!inTree(r.file)) return false;
      const Item& f = *find(r.file);
      return r.parent == f.parent && left.contains({r.user, r.granter}) &&
             !anchored({r.user, r.granter}, f, r.file);
    });
  }

  void moveOne(const std::string& id, const std::string& targetID, const User& u,
               const std::vector<Grant>& grants) {
    Item& it = *find(id);
    const Item target = *find(targetID);
    if (it.parent == targetID) return;
    const std::string newPath = createPath(target, u);
    std::vector<std::string> below;
    if (it.folder) below = subtree(it.Location(), it.storage);
    dropOldGrants(id, below);
    for (const Grant& g : grants) {
      if (g.user == it.owner) continue;
      for (const auto& b : below) {
        // A copied grant names its granter, who holds all the item brings; the target owner's
        // plain row names the mover and goes only where he may pass it on.
        const Item& sub = *find(b);
        if (g.granter.empty() && sub.trash && sub.owner != u.ID) continue;
        addRow(b, g.user, sub.parent, g.granter.empty() ? u.ID : g.granter);
      }
      addRow(id, g.user, targetID, g.granter.empty() ? u.ID : g.granter);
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
      } else if (hasRow(id, u.ID)) {
        shared.push_back(id);
      }
    }
    if (owned.empty() && shared.empty()) return 404;
    for (const auto& id : shared) eraseRows(id, u.ID);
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
    // An item goes back only below a drive root, below a folder restored with it, into a
    // folder out of the trash that the user may write to, or into his own folder in the trash,
    // which comes back with it (the nearest one he trashed himself); otherwise the request is
    // refused whole.
    const std::set<std::string> restoring(found.begin(), found.end());
    std::vector<std::string> alongside;
    for (const auto& id : found) {
      const std::string parentID = find(id)->parent;
      const Item* parent = find(parentID);
      if (parent != nullptr && (parent->drive || restoring.contains(parentID))) continue;
      if (parent == nullptr) return 403;
      if (!parent->trash) {
        if (!mayWrite(parentID, u)) return 403;
        continue;
      }
      std::string at = parentID;
      for (;;) {
        const Item* f = find(at);
        if (f == nullptr || !f->trash || f->owner != u.ID) return 403;
        if (f->trashRows > 0) break;
        at = f->parent;
      }
      if (std::find(alongside.begin(), alongside.end(), at) == alongside.end() &&
          !restoring.contains(at)) {
        alongside.push_back(at);
      }
    }
    found.insert(found.end(), alongside.begin(), alongside.end());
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
    std::erase_if(rows_, [&](const ShareRow& r) { return r.file == id; });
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
        eraseRows(id, u.ID);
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
          dropOldGrants(f, {});  // moved out of the folder, as a move does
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
    if (!holdsAll(id, u)) return 403;
    const std::string with = user(op.other).ID;
    // What the sharer may pass on below the folder: all he reaches there, as he holds the
    // folder (the model's shares never grant re-sharing).
    if (it.folder) {
      for (const auto& b : subtree(it.Location(), it.storage)) {
        const Item& sub = *find(b);
        if (sub.owner == u.ID || !sub.trash) addRow(b, with, sub.parent, u.ID);
      }
    }
    addRow(id, with, rootOf(it.storage), u.ID);
    return 200;
  }

  int expectUnshare(const Op& op, const User& u) {
    const std::string id = idOf(op.refs[0]);
    if (!mayReach(id, u)) return 404;
    const Item& it = *find(id);
    if (!holdsAll(id, u)) return 403;
    const std::string with = user(op.other).ID;
    if (it.folder) {
      for (const auto& b : subtree(it.Location(), it.storage)) eraseRows(b, with);
    }
    eraseRows(id, with);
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
    std::set<std::pair<std::string, std::string>> modelled;
    for (const ShareRow& r : rows_) modelled.insert({r.file, r.user});
    if (shares != modelled) {
      std::string diff;
      for (const auto& s : shares) {
        if (!modelled.contains(s)) diff += " +" + labelOf(s.first) + ":" + labelOf(s.second);
      }
      for (const auto& s : modelled) {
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
  struct ShareRow {
    std::string file, user, parent, granter;
  };
  std::vector<ShareRow> rows_;  // the user share rows, each one grant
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
