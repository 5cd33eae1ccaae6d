#pragma once
// quilvane-publish: the release engineers' tool. Each verb file defines its verbs as a
// table and gives main its Command; the shared command-line machinery below gives every
// verb the same exit codes, --help and messages.
//
// Exit codes: 0 success; 1 failure, its text (the chain joined by ": ") on
// standard error; 2 bad usage, the verb's usage on standard error; status alone also
// gives 3, something wrong, apart from its 1, something expiring soon.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "distribution/base.hpp"
#include "distribution/error.hpp"
#include "distribution/protocol.hpp"

namespace publish {

// The verbs are written in the protocol library's terms.
using distribution::Error;
using distribution::fail;
using distribution::JsonValue;
using distribution::os_error;
using distribution::Result;
using distribution::Root;
using distribution::VerifiedRoot;
using distribution::wrap;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWrong = 3;

// Failure is what a verb ends with: an error (exit 1) or bad usage (exit 2).
// It converts from Error, so TRY works on any Result inside a verb.
struct Failure {
  Failure(distribution::Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  Failure(distribution::Error e, bool is_usage) : error(std::move(e)), usage(is_usage) {}
  Failure(distribution::Error e, int code) : error(std::move(e)), exit_code(code) {}
  distribution::Error error;
  bool usage = false;
  int exit_code = kExitFailure;
};
using Outcome = std::expected<void, Failure>;

inline std::unexpected<Failure> usage_error(std::string message) {
  return std::unexpected(Failure(distribution::Error{std::move(message), nullptr, 0}, true));
}

// Options of a verb. A value option takes the next argument ("--out FILE") or an
// inline one ("--out=FILE"); a flag takes none.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool repeatable = false;
  bool flag = false;
  bool required = false;
};

struct ParsedArgs {
  // value gives the option's only value, or nullopt when absent.
  std::optional<std::string_view> value(std::string_view name) const;
  std::span<const std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return options.find(name) != options.end(); }

  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> positionals;
  bool help = false;
};

// How many arguments besides the options a verb takes.
struct Positionals {
  std::size_t min = 0;
  std::size_t max = 0;
};
inline constexpr Positionals kOneArgument{1, 1};
inline constexpr std::size_t kAnyNumber = 1 << 16;  // a bound no release command reaches

struct Verb {
  std::string_view name;
  std::string_view usage;  // synopsis line after "quilvane-publish GROUP "
  std::string_view help;   // a few lines of explanation
  std::span<const OptionSpec> options = {};
  Positionals positionals = {};
  Outcome (*run)(const ParsedArgs&) = nullptr;
};

// parse_args fills `out` from `args` ("--" ends the options). Bad usage: an unknown
// option, a missing value or required option, a repeated single option, or a
// positional count outside the verb's range (checked by run_group).
[[nodiscard]] Outcome parse_args(std::span<const std::string_view> args, std::span<const OptionSpec> rules,
                                 ParsedArgs& out);

// Commands of the tool: a group word and its verbs ("quilvane-publish keys new DIR"), or, with
// no group word, verbs that are each a command of their own ("quilvane-publish status REPO").
struct Command {
  std::string_view group;
  std::span<const Verb> verbs;
};

// run_command runs `args` (a command word and what follows it) when one of `commands` has that
// word: a group dispatches the rest to one of its verbs and answers its own --help. Failures are
// printed. Gives the exit code, or nullopt when no command has the word.
std::optional<int> run_command(std::span<const Command* const> commands, std::span<const std::string_view> args);

// The commands of the verb files.
extern const Command kKeysCommand, kRootCommand, kDecisionCommand, kJsonCommand, kManifestCommand, kRepoCommand,
    kStatusCommand, kStreamCommands, kNginxCommand, kDraftCommands, kEdgeCommand;

// ---- Helpers shared by the verbs --------------------------------------------

// read_document reads at most limit + 1 bytes of a regular file, so a size check
// of the caller sees an oversized file. Errors name the path.
[[nodiscard]] distribution::Result<std::string> read_document(const std::string& path, std::size_t limit);

// write_output replaces `path` atomically (temporary file, fsync, rename, directory
// fsync) with mode 0644 less the umask. It refuses to replace a private key file.
[[nodiscard]] distribution::Result<> write_output(const std::string& path, std::string_view bytes);

// write_new_public_file creates `path` with mode 0644 less the umask, atomically, and never
// replaces an existing file ("File exists").
[[nodiscard]] distribution::Result<> write_new_public_file(const std::string& path, std::string_view bytes);

// write_new_private_file creates `path` with mode 0600, atomically, and never
// replaces an existing file ("File exists").
[[nodiscard]] distribution::Result<> write_new_private_file(const std::string& path, std::string_view bytes);

// TempWatch keeps the name of a temporary file where an interrupting signal finds it: on
// SIGINT or SIGTERM every watched file is removed before the tool dies of the signal, so a
// Ctrl-C leaves no ".tmp" file in a repository. Declared before the file it watches, so it lets
// go only once the file is gone or persisted.
class TempWatch {
 public:
  TempWatch() = default;
  ~TempWatch();
  TempWatch(TempWatch&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  TempWatch& operator=(TempWatch&&) = delete;
  TempWatch(const TempWatch&) = delete;
  TempWatch& operator=(const TempWatch&) = delete;
  // watch starts watching `path` (a name too long, or more than the watched files at once,
  // stays unwatched).
  void watch(const std::filesystem::path& path);

 private:
  int slot_ = -1;
};

// remove_temporaries_on_interrupt installs the SIGINT and SIGTERM handlers of TempWatch.
void remove_temporaries_on_interrupt();

// OutputFile is a temporary file beside its target (".tmp" + 6 random letters or digits,
// mode 0600), removed when dropped unless persisted: persist gives it mode 0644 less the
// umask, fsyncs it, renames it over `target` and fsyncs the directory.
class OutputFile {
 public:
  [[nodiscard]] static distribution::Result<OutputFile> create(const std::string& dir);
  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return temp_.fd(); }
  const std::filesystem::path& path() const { return temp_.path(); }
  [[nodiscard]] distribution::Result<> write(std::string_view bytes);
  [[nodiscard]] distribution::Result<> persist(const std::string& target);

 private:
  OutputFile(TempWatch watch, distribution::TempFile temp) : watch_(std::move(watch)), temp_(std::move(temp)) {}
  TempWatch watch_;
  distribution::TempFile temp_;
};

// now_seconds reads the wall clock.
std::int64_t now_seconds();

// resolve_time turns a command-line time ("now" or a time stamp) into a time stamp.
[[nodiscard]] distribution::Result<std::string> resolve_time(std::string_view text);

// time_option resolves the required time option `option`; errors carry "--option".
[[nodiscard]] distribution::Result<std::string> time_option(const ParsedArgs& args, std::string_view option);

// option_time reads the time option `name`; absent gives the clock. Errors carry "--name".
[[nodiscard]] distribution::Result<std::int64_t> option_time(const ParsedArgs& args, std::string_view name);

// parse_count reads a decimal unsigned number (no sign, no leading zeros).
std::optional<std::uint64_t> parse_count(std::string_view text);

// in_context puts `context` over the error of `result`.
template <class T>
[[nodiscard]] distribution::Result<T> in_context(std::string_view context, distribution::Result<T> result) {
  if (!result) return std::unexpected(distribution::wrap(std::string(context), std::move(result).error()));
  return result;
}

// parse_listen reads --listen: IPV4:PORT or [IPV6]:PORT, the port from 1 to 65535, given back in
// that form.
[[nodiscard]] distribution::Result<std::string> parse_listen(std::string_view text);

// print writes `text` to standard output; a failed write is an error.
[[nodiscard]] distribution::Result<> print(std::string_view text);

// print_json writes `value` as one line of canonical JSON (the --json output of a verb).
[[nodiscard]] distribution::Result<> print_json(const JsonValue& value);

}  // namespace publish
