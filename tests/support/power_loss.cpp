/*
 * Replays a recorded run on a numbered graph of files, directories and links, then derives the
 * trees that could be left on disk. The constructor numbers the starting tree, applies the
 * successful calls in order to a live view, and stores each directory change as an operation with
 * the flush that settled it. states_before picks subsets of those operations, and children_of
 * replays a subset over the untouched starting tree. signature and build walk that result from
 * node 0, the root, and take file contents from bytes_of. Calls must come in ascending number,
 * because the searches for flushes and for the cut-off point rely on it.
 */
#include "support/power_loss.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

namespace durability_testing {

namespace fs = std::filesystem;

namespace {

// Where a recorded path sits in the tree: its directory's names from the root, then its own name.
std::optional<std::vector<std::string>> names_under(const fs::path& root, const std::string& path) {
  const std::string prefix = root.string();
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // A shared text prefix is not enough: with root "/t/run", the path "/t/run2/x" passes the first
  // test and is refused here because '2' follows the prefix. The root itself passes and yields no
  // names.
  if (path.size() != prefix.size() && path[prefix.size()] != '/') return std::nullopt;
  std::vector<std::string> names;
  std::stringstream split(path.substr(prefix.size()));
  for (std::string name; std::getline(split, name, '/');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

// Nodes are appended and never erased, so the returned index stays valid after its file is renamed
// or unlinked.
std::size_t PowerLoss::add_node(Kind kind, fs::path start) {
  nodes_.push_back(Node{kind, std::move(start), {}});
  return nodes_.size() - 1;
}

PowerLoss::PowerLoss(fs::path before, fs::path recorded, const std::vector<Call>& calls, fs::path kept) {
  // Paths are compared with the root as text, so links and dots in the root are resolved first.
  recorded = fs::weakly_canonical(recorded);
  add_node(Kind::directory, before);
  // The tree at the start, walked from the copy of it.
  std::vector<std::pair<fs::path, std::size_t>> pending{{before, 0}};
  while (!pending.empty()) {
    // This copies the pair, since pop_back destroys the original and emplace_back below may move
    // the storage.
    auto [directory, node] = pending.back();
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(directory)) {
      // The link test comes first because is_directory follows links; otherwise a link to a
      // directory would be walked as a directory.
      const Kind kind = entry.is_symlink() ? Kind::link : entry.is_directory() ? Kind::directory : Kind::file;
      const std::size_t child = add_node(kind, entry.path());
      start_[node][entry.path().filename().string()] = child;
      if (kind == Kind::directory) pending.emplace_back(entry.path(), child);
    }
  }

  // The run replayed on the tree as the page cache saw it, naming each node it touches.
  Children live = start_;
  std::map<std::string, std::size_t> by_identity;
  // Follows the first `count` names from the root: the full depth finds the node itself, one less
  // finds its parent directory.
  auto resolve = [&](const std::vector<std::string>& names, std::size_t count) -> std::optional<std::size_t> {
    std::size_t node = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto found = live[node].find(names[i]);
      if (found == live[node].end()) return std::nullopt;
      node = found->second;
    }
    return node;
  };
  auto unfollowed = [&](const Call& call, const std::string& why) {
    unfollowed_.push_back(std::to_string(call.number) + " " + call.name + " " + call.path + ": " + why);
  };
  // Each directory flush, by the directory's node and number, to settle each operation's fate.
  std::vector<std::pair<std::size_t, unsigned long>> directory_flushes;
  for (const Call& call : calls) {
    if (!call.ok()) continue;
    const auto names = names_under(recorded, call.path);
    if (!names) {
      unfollowed(call, "outside the tree");
      continue;
    }
    const std::size_t depth = names->size();
    if (call.name == "fsync" || call.name == "fdatasync") {
      std::optional<std::size_t> node = resolve(*names, depth);
      // The path may no longer lead to the file if its name was moved or removed after the open,
      // so the identity noted at the open is the second way to find it.
      if (!node && by_identity.contains(call.identity)) node = by_identity[call.identity];
      if (!node) {
        unfollowed(call, "flush of something unknown");
        continue;
      }
      if (nodes_[*node].kind == Kind::directory) {
        directory_flushes.emplace_back(*node, call.number);
      } else {
        nodes_[*node].flushes[call.number] = kept / std::to_string(call.number);
      }
      continue;
    }
    // Writes change no names, and contents are taken from flushes alone. The root has no name
    // inside the tree, and letting it through would make depth - 1 wrap around.
    if (call.name == "write" || depth == 0) continue;
    const std::optional<std::size_t> parent = resolve(*names, depth - 1);
    if (!parent) {
      unfollowed(call, "no such directory");
      continue;
    }
    const std::string& name = names->back();
    Operation operation;
    operation.number = call.number;
    if (call.name == "open" || call.name == "mkdir") {
      if (auto existing = live[*parent].find(name); existing != live[*parent].end()) {
        if (!call.identity.empty()) by_identity[call.identity] = existing->second;
        continue;  // an open of what is there already changes no directory
      }
      const bool file = call.name == "open";
      const std::size_t node = add_node(file ? Kind::file : Kind::directory);
      if (file) {
        // The open counts as the new file's first flush, so bytes_of finds an entry for it in any
        // state that includes its creation.
        nodes_[node].flushes[call.number] = kept / std::to_string(call.number);
        if (!call.identity.empty()) by_identity[call.identity] = node;
      }
      live[*parent][name] = node;
      operation.to_directory = *parent;
      operation.to_name = name;
      operation.node = node;
      operation.adds = true;
    } else if (call.name == "unlink" || call.name == "rmdir") {
      auto existing = live[*parent].find(name);
      // What an unobserved process made (the launcher's receipt) never was in the model.
      if (existing == live[*parent].end()) continue;
      operation.from_directory = *parent;
      operation.from_name = name;
      operation.node = existing->second;
      operation.removes = true;
      live[*parent].erase(existing);
    } else if (call.name == "rename" || call.name == "link") {
      const auto target = names_under(recorded, call.target);
      const std::optional<std::size_t> target_parent =
          target && !target->empty() ? resolve(*target, target->size() - 1) : std::nullopt;
      auto existing = live[*parent].find(name);
      if (!target_parent || existing == live[*parent].end()) {
        unfollowed(call, "a name moved from or to something unknown");
        continue;
      }
      operation.node = existing->second;
      operation.to_directory = *target_parent;
      operation.to_name = target->back();
      operation.adds = true;
      if (call.name == "rename") {
        operation.from_directory = *parent;
        operation.from_name = name;
        operation.removes = true;
        // Erasing before adding matters when source and target are the same name: the other order
        // would lose the file.
        live[*parent].erase(existing);
      }
      live[*target_parent][operation.to_name] = operation.node;
    } else {
      continue;
    }
    operations_.push_back(operation);
  }
  for (Operation& operation : operations_) {
    // A rename lives in its target's directory: it is durable once that one is flushed.
    const std::size_t home = operation.adds ? operation.to_directory : operation.from_directory;
    // Flushes are in run order, so the first match is the earliest. For a rename from a to b at
    // call 7, with a flushed at 8 and b at 9, durable_from becomes 9.
    for (const auto& [directory, number] : directory_flushes) {
      if (directory == home && number > operation.number) {
        operation.durable_from = number;
        break;
      }
    }
  }
}

std::vector<LossState> PowerLoss::states_before(unsigned long number) const {
  LossState durable{number, "durable only", {}};
  LossState everything{number, "every pending operation", {}};
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < operations_.size() && operations_[i].number < number; ++i) {
    everything.kept.push_back(i);
    // Zero means never flushed and must be tested apart, as it is below any call number. The
    // comparison is strict because call `number` has not happened: a create at 3 flushed at 5 is
    // pending before call 5 and durable before call 6.
    const bool done = operations_[i].durable_from != 0 && operations_[i].durable_from < number;
    (done ? durable.kept : pending).push_back(i);
  }
  std::vector<LossState> states{durable, everything};
  for (std::size_t one : pending) {
    LossState alone{number, "pending call " + std::to_string(operations_[one].number), durable.kept};
    // Inserted in place because children_of replays in run order: durable {0, 2} with pending 1
    // becomes {0, 1, 2}.
    alone.kept.insert(std::upper_bound(alone.kept.begin(), alone.kept.end(), one), one);
    states.push_back(std::move(alone));
  }
  std::set<std::string> seen;
  std::vector<LossState> distinct;
  for (LossState& state : states) {
    // The first state with a given tree keeps its label, so with nothing pending "durable only" is
    // the one returned.
    if (seen.insert(signature(state)).second) distinct.push_back(std::move(state));
  }
  return distinct;
}

PowerLoss::Children PowerLoss::children_of(const LossState& state) const {
  Children children = start_;
  for (std::size_t index : state.kept) {
    const Operation& operation = operations_[index];
    if (operation.removes) {
      // The node is compared too, because with some operations left out the old name may belong to
      // another file, which must stay.
      auto& from = children[operation.from_directory];
      // A rename whose source never reached the disk still brings its node to the new name.
      if (auto found = from.find(operation.from_name); found != from.end() && found->second == operation.node) {
        from.erase(found);
      }
    }
    // The target directory's own creation may be missing from the state. The name then hangs under
    // a node the walk from the root can't reach, and so appears in no tree.
    if (operation.adds) children[operation.to_directory][operation.to_name] = operation.node;
  }
  return children;
}

fs::path PowerLoss::bytes_of(std::size_t node, unsigned long before) const {
  const Node& n = nodes_[node];
  // Finds the first flush at or after `before`, so the entry preceding it is the last that
  // completed. With flushes at 3 and 8, a loss before 8 gives the bytes of 3, and a loss before 9
  // those of 8.
  auto flush = n.flushes.lower_bound(before);
  if (flush == n.flushes.begin()) return n.start;
  return std::prev(flush)->second;
}

std::string PowerLoss::signature(const LossState& state) const {
  const Children children = children_of(state);
  std::string out;
  std::set<std::size_t> visited;
  auto walk = [&](auto&& self, std::size_t directory, const std::string& at) -> void {
    // A directory can hang under two names when an earlier rename of it is left out and a later
    // one kept. Its contents are listed at the first name reached.
    if (!visited.insert(directory).second) return;
    auto found = children.find(directory);
    if (found == children.end()) return;
    for (const auto& [name, node] : found->second) {
      const std::string path = at + "/" + name;
      out += path + "\t";
      if (nodes_[node].kind == Kind::directory) {
        out += "d\n";
        self(self, node, path);
      } else {
        // The path of the bytes stands for the contents, so equal bytes kept by different flushes
        // count as different trees.
        out += bytes_of(node, state.before).string() + "\n";
      }
    }
  };
  walk(walk, 0, "");
  return out;
}

void PowerLoss::build(const LossState& state, const fs::path& into) const {
  const Children children = children_of(state);
  std::set<std::size_t> visited;
  auto walk = [&](auto&& self, std::size_t directory, const fs::path& at) -> void {
    // Created before the visited check, so a directory met under a second name is still made, but
    // empty, in line with signature. The parent of `into` must already exist, as one level is
    // created at a time.
    fs::create_directory(at);
    if (!visited.insert(directory).second) return;
    auto found = children.find(directory);
    if (found == children.end()) return;
    for (const auto& [name, node] : found->second) {
      const fs::path path = at / name;
      switch (nodes_[node].kind) {
        case Kind::directory:
          self(self, node, path);
          break;
        case Kind::link:
          // Copies the link itself rather than what it points to.
          fs::copy_symlink(nodes_[node].start, path);
          break;
        case Kind::file:
          fs::copy_file(bytes_of(node, state.before), path);
          break;
      }
    }
  };
  walk(walk, 0, into);
}

}  // namespace durability_testing
