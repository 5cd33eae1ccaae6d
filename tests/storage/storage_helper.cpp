// storage_helper MODE ARGS: one store operation in a process of its own, reporting
// progress as lines on standard output (written unbuffered, so a parent that kills
// this process has seen exactly the lines of finished steps).
//   write-loop FILE             write_atomic FILE with 1 MiB of "A", then of "B", ... forever; "w" after each
//   crash-before-rename FILE    a temporary beside FILE written and synced, then exit without rename
//   write FILE TEXT             write_atomic FILE with TEXT: "written"
//   write-limited FILE N        write_atomic FILE with 2N bytes while files are limited to N bytes
//   lock ROOT                   "opening", lock_ledger on the store at ROOT, "locked", exit (releases)
//   get URL CA_FILE             one GET through a fresh client: "status N" or "error TEXT"
//   keylog ROOT URL CA_FILE     open_store at ROOT, one GET through its client: "status N", then
//                               "SSLKEYLOGFILE=VALUE" or "SSLKEYLOGFILE absent" as the environment
//                               holds it afterwards
//   descriptors URL CA_FILE     one GET, connection kept: "inheritable" and the descriptors the
//                               client opened without close-on-exec (none expected)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/storage.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace {

using namespace distribution;

void say(std::string_view line) {
  std::string text = std::string(line) + "\n";
  (void)!::write(1, text.data(), text.size());
}

int fail_with(const Error& e) {
  say("error " + failure_text(e));
  return 2;
}

int write_loop(const char* file) {
  const std::string a(1 << 20, 'A');
  const std::string b(1 << 20, 'B');
  for (unsigned long i = 0;; ++i) {
    if (auto written = write_atomic(file, i % 2 == 0 ? a : b); !written) return fail_with(written.error());
    say("w");
  }
}

int crash_before_rename(const char* file) {
  auto temp = TempFile::create(std::filesystem::path(file).parent_path());
  if (!temp) return fail_with(temp.error());
  if (auto w = temp->write_all("new bytes"); !w) return fail_with(w.error());
  if (auto s = temp->sync(); !s) return fail_with(s.error());
  say("synced");
  _exit(0);  // no destructors: as if the process died here
}

int write_once(const char* file, const char* text) {
  if (auto written = write_atomic(file, text); !written) return fail_with(written.error());
  say("written");
  return 0;
}

int write_limited(const char* file, const char* limit_text) {
  const rlim_t limit = std::stoul(limit_text);
  signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
  rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
  auto written = write_atomic(file, std::string(2 * limit, 'N'));
  if (!written) return fail_with(written.error());
  say("written");
  return 0;
}

int lock(const char* root) {
  auto store = open_store(root, testing_support::test_keys().root_draft().sign(),
                          ServiceSettings{"https://127.0.0.1:1/api/v2", "unused"});
  if (!store) return fail_with(store.error());
  say("opening");
  auto held = lock_ledger(*store);
  if (!held) return fail_with(held.error());
  say("locked");
  return 0;
}

int get(const char* url, const char* ca_file) {
  std::string pem = testing_support::read_file(ca_file);
  auto client = HttpClient::create(pem);
  if (!client) return fail_with(client.error());
  auto response = (*client)->get(url, {});
  if (!response) return fail_with(response.error());
  say("status " + std::to_string(response->status()));
  return 0;
}

int keylog(const char* root, const char* url, const char* ca_file) {
  auto store = open_store(root, testing_support::test_keys().root_draft().sign(),
                          ServiceSettings{url, testing_support::read_file(ca_file)});
  if (!store) return fail_with(store.error());
  {
    auto response = store->http().get(url, {});
    if (!response) return fail_with(response.error());
    char buffer[4096];
    for (auto n = response->read(buffer); n && *n != 0; n = response->read(buffer)) {
    }
    say("status " + std::to_string(response->status()));
  }
  const char* value = std::getenv("SSLKEYLOGFILE");
  say(value == nullptr ? std::string("SSLKEYLOGFILE absent") : std::string("SSLKEYLOGFILE=") + value);
  return 0;
}

// Descriptors a program started now would inherit.
std::vector<int> inheritable() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return {-1};
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    if (fd != dirfd(dir) && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

int descriptors(const char* url, const char* ca_file) {
  const std::vector<int> before = inheritable();
  std::string pem = testing_support::read_file(ca_file);
  auto client = HttpClient::create(pem);
  if (!client) return fail_with(client.error());
  {
    auto response = (*client)->get(url, {});
    if (!response) return fail_with(response.error());
    char buffer[4096];
    while (true) {
      auto n = response->read(buffer);
      if (!n) return fail_with(n.error());
      if (*n == 0) break;
    }
  }
  // The client and its cached connection are still alive here.
  std::string line = "inheritable";
  for (int fd : inheritable()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) line += " " + std::to_string(fd);
  }
  say(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write-loop" && argc == 3) return write_loop(argv[2]);
  if (mode == "crash-before-rename" && argc == 3) return crash_before_rename(argv[2]);
  if (mode == "write" && argc == 4) return write_once(argv[2], argv[3]);
  if (mode == "write-limited" && argc == 4) return write_limited(argv[2], argv[3]);
  if (mode == "lock" && argc == 3) return lock(argv[2]);
  if (mode == "get" && argc == 4) return get(argv[2], argv[3]);
  if (mode == "keylog" && argc == 5) return keylog(argv[2], argv[3], argv[4]);
  if (mode == "descriptors" && argc == 4) return descriptors(argv[2], argv[3]);
  std::fprintf(stderr, "usage: storage_helper MODE ARGS\n");
  return 64;
}
