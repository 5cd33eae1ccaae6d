#pragma once
// The durability seam: a shim library preloaded into a process under test (a helper program or
// the program itself) that numbers the calls which make file-system state durable, records them,
// and kills the process at, or fails, a chosen one. This header builds the environment that
// turns it on and reads what it recorded.
//
// Interposed calls, with the name they are recorded under:
//   open/open64/openat/openat64/creat with O_CREAT  "open"
//   write/pwrite/pwrite64 on a regular file          "write"
//   fsync, fdatasync                                 "fsync", "fdatasync"
//   rename/renameat/renameat2                        "rename" (path, then target)
//   unlink/unlinkat, rmdir/unlinkat(AT_REMOVEDIR)    "unlink", "rmdir"
//   mkdir/mkdirat                                    "mkdir"
//   link/linkat                                      "link" (path, then new name)
// Paths are absolute, with the directory part resolved through symbolic links; descriptors are
// named by what /proc/self/fd shows, so an fsync of a directory names that directory.
//
// Environment variables, read when the shim loads and then removed from the environment, so
// the processes the observed one starts (the launcher, zenity) are not observed. Start the
// program under test directly: a wrapper (timeout, env, a shell) would be the observed process.
//   QUILVANE_DURABILITY_RECORD=FILE   append one line per numbered call to FILE:
//                                     "N<TAB>PID<TAB>CALL<TAB>PATH<TAB>TARGET<TAB>OUTCOME<TAB>ID", OUTCOME
//                                     "ok", "error:ENAME" (the call failed by itself),
//                                     "failed:ENAME" (failed by the shim) or "killed"; ID
//                                     "DEV:INODE" of the file an open, write or flush acted on.
//   QUILVANE_DURABILITY_KEEP=DIR      keep in DIR/N the bytes and mode of the file that a successful
//                                     flush N made durable (an empty file with the mode for a
//                                     successful open N), so a test can build what a disk holds
//                                     after a power loss.
//   QUILVANE_DURABILITY_SCOPE=DIR     number only calls on paths at or under DIR (default: every
//                                     absolute path), so the count does not depend on anything
//                                     outside the directory a test owns.
//   QUILVANE_DURABILITY_KILL_AT=K     SIGKILL the process instead of performing call K (from 1).
//   QUILVANE_DURABILITY_FAIL_AT=K     call K returns -1 with the chosen errno, doing nothing.
//   QUILVANE_DURABILITY_STOP_AT=K     the process stops itself (SIGSTOP) before call K, so a test
//                                     holds it there (waitpid WUNTRACED) and lets it go on with SIGCONT.
//   QUILVANE_DURABILITY_FAIL_PATH=S   every numbered call whose path or target contains S fails so,
//   QUILVANE_DURABILITY_FAIL_CALLS=L  ...restricted to the comma-separated call names L if given.
//   QUILVANE_DURABILITY_FAIL_ERRNO=E  the errno for failures: EIO (default), ENOSPC, EDQUOT, EROFS,
//                                     EACCES or a number.
// The shim is built without sanitizers. An ASan program checks that its runtime comes first, so
// shim_environment adds verify_asan_link_order=0 to ASAN_OPTIONS; the shim then sits in front of
// ASan's own interceptors and passes each call on to them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace durability_testing {

struct ShimSettings {
  std::filesystem::path record{};  // empty: no record
  std::filesystem::path scope{};   // empty: every absolute path
  unsigned long kill_at = 0;       // 0: never
  unsigned long fail_at = 0;       // 0: never
  unsigned long stop_at = 0;       // 0: never
  std::string fail_path{};
  std::string fail_calls{};
  std::string fail_errno{};      // empty: EIO
  std::filesystem::path keep{};  // empty: nothing kept
};

// shim_environment: "NAME=value" entries to add to a child's environment (LD_PRELOAD, ASAN_OPTIONS
// extended from this process's, and the shim's variables).
std::vector<std::string> shim_environment(const ShimSettings& settings);

struct ChildOutcome {
  int status = -1;     // the exit code, or 128 + the signal that ended the process
  std::string output;  // its standard output
};

// run_with_shim runs `arguments` (the program first, a path) with this process's environment,
// `extra` entries and the shim's, and waits for it.
ChildOutcome run_with_shim(const std::vector<std::string>& arguments, const ShimSettings& settings,
                           const std::vector<std::string>& extra = {});

struct Call {
  unsigned long number = 0;
  int pid = 0;
  std::string name;  // "open", "write", "fsync", "fdatasync", "rename", "unlink", "rmdir", "mkdir", "link"
  std::string path;
  std::string target;    // rename and link only
  std::string outcome;   // "ok", "error:E", "failed:E", "killed"
  std::string identity;  // "DEV:INODE" for open, write, fsync and fdatasync; else empty
  bool ok() const { return outcome == "ok"; }
};

// read_record parses a record file; a malformed line fails the current test. A missing file is
// an empty record.
std::vector<Call> read_record(const std::filesystem::path& file);

// replace_faults checks every successful rename onto `target`: since its source was created,
// the source was written and then fsynced (nothing written after the fsync), and after the
// rename the directory of `target` was fsynced before the next rename or link of anything.
// The result is "" when all hold and at least one rename onto `target` exists; otherwise it
// says what is missing, e.g. "no fsync of /d/.tmpAB12cd after its last write before it became /d/x".
std::string replace_faults(const std::vector<Call>& calls, const std::filesystem::path& target);

// renamed_into: the targets of successful renames whose target's directory is `directory`, in order.
std::vector<std::filesystem::path> renamed_into(const std::vector<Call>& calls, const std::filesystem::path& directory);

// unflushed_before lists what is at or under `under` and not durable when call `number` starts:
// each file with a write and no fsync after its last write, and each directory with an entry
// created, renamed or removed and no fsync after that. A rename carries a file's pending writes to
// its new name. Each item reads "file PATH" or "directory PATH".
std::vector<std::string> unflushed_before(const std::vector<Call>& calls, unsigned long number,
                                          const std::filesystem::path& under);

// first_call: the number of the first successful call named `name` whose path (or target for a
// rename) is `path`; 0 when there is none.
unsigned long first_call(const std::vector<Call>& calls, const std::string& name, const std::filesystem::path& path);

}  // namespace durability_testing
