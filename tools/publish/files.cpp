// File and clock helpers of the verbs: bounded reads, atomic writes, times.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <string>
#include <utility>

#include "commands.hpp"
#include "distribution/base.hpp"
#include "distribution/protocol.hpp"
#include "key_set.hpp"

namespace publish {

namespace {

// The watched temporary files, as the signal handler reads them: a slot is free (0), being
// filled (1) or watched (2).
struct WatchSlot {
  std::atomic<int> state{0};
  std::array<char, 4096> path{};
};
std::array<WatchSlot, 64> watched;

extern "C" void remove_watched_and_die(int number) {
  for (WatchSlot& slot : watched) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path.data());
  }
  ::signal(number, SIG_DFL);
  ::raise(number);
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// create_temp makes ".tmp" plus six random letters or digits beside the target, watched by
// `watch`: an interrupting signal waits until the name is watched.
[[nodiscard]] Result<distribution::TempFile> create_temp(const std::string& dir, TempWatch& watch) {
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  auto created = distribution::TempFile::create_in(dir);
  if (created) watch.watch(created->path());
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Every draw met a taken name.
  if (!created && created.error().os_errno == EEXIST) return fail("no free temporary name in " + dir);
  return created;
}

// fill_temp writes, sets the mode, syncs and closes; the temporary file goes with its handle
// on failure.
[[nodiscard]] Result<> fill_temp(distribution::TempFile& temp, std::string_view bytes, mode_t mode) {
  TRY(temp.write_all(bytes));
  if (::fchmod(temp.fd(), mode) != 0) return os_error(errno);
  TRY(temp.sync());
  return temp.close();
}

mode_t public_mode() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return 0644 & ~mask;
}

// refuse_key_target keeps a document from ever landing on a private key.
[[nodiscard]] Result<> refuse_key_target(const std::string& path) {
  if (path.ends_with(kPrivateKeySuffix)) return fail("refusing to write over a private key file");
  const distribution::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};  // absent, or not ours to judge: the rename decides
  std::array<char, 64> head{};
  ssize_t n = ::read(fd.get(), head.data(), head.size());
  if (n > 0 && looks_like_private_key(std::string_view(head.data(), static_cast<std::size_t>(n)))) {
    return fail("refusing to write over a private key file");
  }
  return {};
}

// place_file puts `bytes` at `path` through a synced temporary and a rename. A public
// document may replace what is there, never a private key; a private file (0600) never replaces
// anything: a key file that exists stays as it is. Errors name the path.
[[nodiscard]] Result<> place_file(const std::string& path, std::string_view bytes, bool public_document, bool replace) {
  auto written = [&]() -> Result<> {
    if (public_document) TRY(refuse_key_target(path));
    std::string dir = directory_of(path);
    TempWatch watch;
    distribution::TempFile temp = TRY(create_temp(dir, watch));
    TRY(fill_temp(temp, bytes, public_document ? public_mode() : 0600));
    TRY(replace ? temp.persist_replace(path) : temp.persist_noreplace(path));
    return distribution::sync_directory(dir);
  }();
  if (!written) return std::unexpected(wrap(path, std::move(written).error()));
  return {};
}

}  // namespace

Result<std::string> read_document(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO given as input is refused below instead of blocking the open.
  const distribution::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(wrap(path, distribution::os_error_value(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string bytes;
  std::size_t wanted = limit + 1;
  while (bytes.size() < wanted) {
    std::size_t chunk = std::min<std::size_t>(wanted - bytes.size(), 1 << 20);
    std::size_t old = bytes.size();
    bytes.resize(old + chunk);
    ssize_t n = ::read(fd.get(), bytes.data() + old, chunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(old);
      continue;
    }
    if (n < 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
    bytes.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

Result<> write_output(const std::string& path, std::string_view bytes) { return place_file(path, bytes, true, true); }

Result<> write_new_public_file(const std::string& path, std::string_view bytes) {
  return place_file(path, bytes, true, false);
}

Result<> write_new_private_file(const std::string& path, std::string_view bytes) {
  return place_file(path, bytes, false, false);
}

void TempWatch::watch(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (slot_ >= 0 || name.size() >= WatchSlot{}.path.size()) return;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    int expected = 0;
    if (!watched[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::copy(name.begin(), name.end(), watched[i].path.begin());
    watched[i].path[name.size()] = '\0';
    watched[i].state.store(2, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

TempWatch::~TempWatch() {
  if (slot_ >= 0) watched[static_cast<std::size_t>(slot_)].state.store(0, std::memory_order_release);
}

void remove_temporaries_on_interrupt() {
  struct sigaction action{};
  action.sa_handler = remove_watched_and_die;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM}) ::sigaction(number, &action, nullptr);
}

Result<OutputFile> OutputFile::create(const std::string& dir) {
  TempWatch watch;
  auto temp = create_temp(dir, watch);
  if (!temp) return std::unexpected(wrap(dir, std::move(temp).error()));
  return OutputFile(std::move(watch), std::move(*temp));
}

Result<> OutputFile::write(std::string_view bytes) { return temp_.write_all(bytes); }

Result<> OutputFile::persist(const std::string& target) {
  auto done = [&]() -> Result<> {
    if (::fchmod(temp_.fd(), public_mode()) != 0) return os_error(errno);
    TRY(temp_.sync());
    TRY(temp_.close());
    TRY(temp_.persist_replace(target));
    return distribution::sync_directory(directory_of(target));
  }();
  if (!done) return std::unexpected(wrap(target, std::move(done).error()));
  return {};
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Result<std::string> resolve_time(std::string_view text) {
  if (text == "now") return distribution::format_timestamp(now_seconds());
  TRY(distribution::parse_timestamp(text));
  return std::string(text);
}

Result<std::string> time_option(const ParsedArgs& args, std::string_view option) {
  return in_context("--" + std::string(option), resolve_time(*args.value(option)));
}

Result<std::int64_t> option_time(const ParsedArgs& args, std::string_view name) {
  auto text = args.value(name);
  if (!text || *text == "now") return now_seconds();
  auto seconds = distribution::parse_timestamp(*text);
  if (!seconds) return std::unexpected(wrap("--" + std::string(name), std::move(seconds).error()));
  return *seconds;
}

}  // namespace publish
