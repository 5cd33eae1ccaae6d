/*
 * Runs a program under the durability shim and judges the order of the file-system calls it made.
 * shim_environment turns the settings into variables, run_with_shim starts the child with them and
 * collects its output, and read_record parses the file the shim left. The remaining functions are
 * scans over that list, with no access to the disk: they match paths as text and take list order
 * as time order, so a caller must pass paths in the resolved, absolute form in which the shim
 * records them.
 */
#include "support/durability_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/child_process.hpp"

namespace durability_testing {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: "/d/x" gives "/d" without a trailing slash, the form in which a flush
// of that directory is recorded.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool at_or_under(const std::string& path, const std::string& under) {
  if (path.compare(0, under.size(), under) != 0) return false;
  // A matching prefix must end at a path boundary: "/d/ab" starts with "/d/a" but is not under it,
  // as the next character is 'b'. The ends_with case serves a root such as "/".
  return path.size() == under.size() || path[under.size()] == '/' || under.ends_with('/');
}

bool is_flush(const Call& call) { return call.name == "fsync" || call.name == "fdatasync"; }

// The successful calls that change which entries a directory holds, with the directories they touch.
std::vector<std::string> changed_directories(const Call& call) {
  if (!call.ok()) return {};
  // An "open" record means O_CREAT was given, not that the file was new, so an open of an existing
  // file also counts as a change here.
  if (call.name == "open" || call.name == "mkdir" || call.name == "unlink" || call.name == "rmdir") {
    return {parent_of(call.path)};
  }
  if (call.name == "rename") return {parent_of(call.path), parent_of(call.target)};
  if (call.name == "link") return {parent_of(call.target)};
  return {};
}

}  // namespace

std::vector<std::string> shim_environment(const ShimSettings& settings) {
  std::vector<std::string> entries = {std::string("LD_PRELOAD=") + QUILVANE_DURABILITY_SHIM};
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan == nullptr || *asan == '\0' ? "" : std::string(asan) + ":";
  entries.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) entries.push_back(std::string(name) + "=" + value);
  };
  add("QUILVANE_DURABILITY_RECORD", settings.record.string());
  add("QUILVANE_DURABILITY_SCOPE", settings.scope.string());
  // The shim switches itself on when this variable exists, whatever its value, so 0 is left out
  // rather than passed as "0".
  if (settings.kill_at != 0) add("QUILVANE_DURABILITY_KILL_AT", std::to_string(settings.kill_at));
  if (settings.fail_at != 0) add("QUILVANE_DURABILITY_FAIL_AT", std::to_string(settings.fail_at));
  if (settings.stop_at != 0) add("QUILVANE_DURABILITY_STOP_AT", std::to_string(settings.stop_at));
  add("QUILVANE_DURABILITY_FAIL_PATH", settings.fail_path);
  add("QUILVANE_DURABILITY_FAIL_CALLS", settings.fail_calls);
  add("QUILVANE_DURABILITY_FAIL_ERRNO", settings.fail_errno);
  add("QUILVANE_DURABILITY_KEEP", settings.keep.string());
  return entries;
}

ChildOutcome run_with_shim(const std::vector<std::string>& arguments, const ShimSettings& settings,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> added = shim_environment(settings);
  added.insert(added.end(), extra.begin(), extra.end());
  // Tests start runs from several threads while others copy launchers: a write descriptor
  // inherited here would make their exec fail with "Text file busy".
  testing_support::ChildProcess child(
      arguments, {.added = added, .output = testing_support::ChildStream::pipe(), .close_other_descriptors = true});
  ChildOutcome outcome;
  if (!child.started()) return outcome;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and wait would
  // then not return.
  outcome.output = child.read_all();
  outcome.status = child.wait();
  return outcome;
}

std::vector<Call> read_record(const fs::path& file) {
  std::vector<Call> calls;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // getline yields nothing after a final tab, so a line with an empty last field, such as a
    // rename without an identity, splits into six. The seventh is put back here.
    if (line.ends_with('\t')) fields.emplace_back();
    if (fields.size() != 7) {
      ADD_FAILURE() << "malformed record line: " << line;
      continue;
    }
    Call call;
    call.number = std::stoul(fields[0]);
    call.pid = std::stoi(fields[1]);
    call.name = fields[2];
    call.path = fields[3];
    call.target = fields[4];
    call.outcome = fields[5];
    call.identity = fields[6];
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string replace_faults(const std::vector<Call>& calls, const fs::path& target) {
  const std::string wanted = target.string();
  bool seen = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& rename = calls[i];
    if (rename.name != "rename" || !rename.ok() || rename.target != wanted) continue;
    seen = true;
    // Walk back to the source's creation: it must have been written, then flushed.
    bool written = false;
    bool flushed_after_write = false;
    bool created = false;
    for (std::size_t j = i; j-- > 0;) {
      const Call& before = calls[j];
      if (before.path != rename.path || !before.ok()) continue;
      if (before.name == "open") {
        created = true;
        break;
      }
      if (before.name == "write") {
        written = true;
        break;
      }
      // Walking backwards, a flush met before any write came after the last one. For open, write,
      // fsync, rename the walk sees fsync, then write, and passes; for open, fsync, write, rename
      // it stops at the write with the flag still false.
      if (is_flush(before)) flushed_after_write = true;
    }
    if (!created && !written) return "no creation of " + rename.path + " before it became " + wanted;
    if (!written) return "no write to " + rename.path + " before it became " + wanted;
    if (!flushed_after_write) {
      return "no fsync of " + rename.path + " after its last write before it became " + wanted;
    }
    const std::string directory = parent_of(wanted);
    bool directory_flushed = false;
    for (std::size_t j = i + 1; j < calls.size(); ++j) {
      const Call& after = calls[j];
      // The flush must come before the next rename or link, even one that failed, or it counts as
      // missing.
      if (after.name == "rename" || after.name == "link") break;
      if (is_flush(after) && after.ok() && after.path == directory) {
        directory_flushed = true;
        break;
      }
    }
    if (!directory_flushed) return "no fsync of " + directory + " after " + rename.path + " became " + wanted;
  }
  return seen ? "" : "no rename onto " + wanted;
}

std::vector<fs::path> renamed_into(const std::vector<Call>& calls, const fs::path& directory) {
  std::vector<fs::path> targets;
  for (const Call& call : calls) {
    if (call.name == "rename" && call.ok() && parent_of(call.target) == directory.string()) {
      targets.emplace_back(call.target);
    }
  }
  return targets;
}

std::vector<std::string> unflushed_before(const std::vector<Call>& calls, unsigned long number, const fs::path& under) {
  const std::string root = under.string();
  std::set<std::string> files;
  std::set<std::string> directories;
  for (const Call& call : calls) {
    // Relies on calls listed by rising number: the first one at or past the limit ends the scan,
    // and call `number` itself is left out.
    if (call.number >= number) break;
    if (!call.ok()) continue;
    if (call.name == "write") files.insert(call.path);
    // A flush path may name a file or a directory, so it is cleared from both sets.
    if (is_flush(call)) {
      files.erase(call.path);
      directories.erase(call.path);
    }
    if (call.name == "rename" && files.erase(call.path) != 0) files.insert(call.target);
    // A removed file's unwritten data no longer matters; its directory's change does.
    if (call.name == "unlink") files.erase(call.path);
    for (const std::string& directory : changed_directories(call)) directories.insert(directory);
  }
  std::vector<std::string> pending;
  // The filter waits until here because a rename may carry a file written elsewhere into `under`.
  for (const std::string& file : files) {
    if (at_or_under(file, root)) pending.push_back("file " + file);
  }
  for (const std::string& directory : directories) {
    if (at_or_under(directory, root)) pending.push_back("directory " + directory);
  }
  return pending;
}

unsigned long first_call(const std::vector<Call>& calls, const std::string& name, const fs::path& path) {
  for (const Call& call : calls) {
    // A link is matched by its existing name, not by the new one.
    const std::string& named = call.name == "rename" ? call.target : call.path;
    if (call.name == name && call.ok() && named == path.string()) return call.number;
  }
  return 0;
}

}  // namespace durability_testing
