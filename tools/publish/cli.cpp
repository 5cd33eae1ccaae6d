// Command-line machinery shared by every verb: option parsing, dispatch, exit codes.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "commands.hpp"

namespace publish {

// Turns a command line into one verb call and its result into an exit code. run_command matches
// the first word against groups and ungrouped verbs, and run_group matches the next word within a
// group. A match goes to run_verb, which answers help, has parse_args fill a ParsedArgs, checks
// the positional count and then calls the verb. Views and spans taken from a ParsedArgs point into
// its own strings, so they hold only while it lives unchanged.
std::optional<std::string_view> ParsedArgs::value(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second.front());
}

std::span<const std::string> ParsedArgs::values(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end()) return {};
  return it->second;
}

namespace {

const OptionSpec* find_rule(std::span<const OptionSpec> rules, std::string_view name) {
  for (const OptionSpec& rule : rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// Looks at the raw words before any parsing, so help works even when required options are missing.
// A --help standing as the separate value of an option counts too; after "--" it is an ordinary
// argument.
bool asks_for_help(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// write_all writes usage text where nothing is left to report a failure to.
void write_all(int fd, std::string_view text) { (void)distribution::write_all(fd, text); }

std::string verb_usage(std::string_view group, const Verb& verb) {
  std::string text = "usage: quilvane-publish ";
  if (!group.empty()) {
    text += group;
    text += ' ';
  }
  text += verb.name;
  if (!verb.usage.empty()) {
    text += ' ';
    text += verb.usage;
  }
  text += '\n';
  return text;
}

std::string group_usage(std::string_view group, std::span<const Verb> verbs) {
  std::string text;
  for (const Verb& verb : verbs) text += verb_usage(group, verb);
  return text;
}

int report_usage(std::string_view message, const std::string& usage) {
  std::string text(message);
  text += '\n';
  text += usage;
  write_all(STDERR_FILENO, text);
  return kExitUsage;
}

int run_verb(std::string_view group, const Verb& verb, std::span<const std::string_view> args) {
  std::string usage = verb_usage(group, verb);
  if (asks_for_help(args)) {
    std::string text = usage;
    if (!verb.help.empty()) {
      text += '\n';
      text += verb.help;
      if (verb.help.back() != '\n') text += '\n';
    }
    write_all(STDOUT_FILENO, text);
    return kExitOk;
  }
  ParsedArgs parsed;
  auto outcome = parse_args(args, verb.options, parsed);
  if (outcome) {
    std::size_t count = parsed.positionals.size();
    // parse_args only collects positionals; their number is judged here. With a range of 1 to 1,
    // two arguments make the message name positionals[1], the first one too many.
    if (count < verb.positionals.min) {
      outcome = usage_error("missing argument");
    } else if (count > verb.positionals.max) {
      outcome = usage_error("unexpected argument " + parsed.positionals[verb.positionals.max]);
    }
  }
  if (outcome) outcome = verb.run(parsed);
  if (outcome) return kExitOk;
  // Bad usage prints the message above the verb's synopsis. Any other failure prints its error
  // text alone and returns the code it carries, 1 unless the verb chose another.
  if (outcome.error().usage) return report_usage(outcome.error().error.message, usage);
  write_all(STDERR_FILENO, distribution::failure_text(outcome.error().error) + "\n");
  return outcome.error().exit_code;
}

int run_group(std::string_view group, std::span<const Verb> verbs, std::span<const std::string_view> args) {
  std::string usage = group_usage(group, verbs);
  if (args.empty()) return report_usage("missing command", usage);
  std::string_view word = args.front();
  if (word == "--help" || word == "-h") {
    write_all(STDOUT_FILENO, usage);
    return kExitOk;
  }
  for (const Verb& verb : verbs) {
    if (verb.name == word) return run_verb(group, verb, args.subspan(1));
  }
  return report_usage("unknown command " + std::string(group) + " " + std::string(word), usage);
}

}  // namespace

// `args` must not be empty, since front() is called unchecked. A matching group settles the result
// even when its verb is unknown; nullopt leaves an unknown first word to the caller.
std::optional<int> run_command(std::span<const Command* const> commands, std::span<const std::string_view> args) {
  const std::string_view word = args.front();
  for (const Command* command : commands) {
    if (!command->group.empty()) {
      if (command->group == word) return run_group(command->group, command->verbs, args.subspan(1));
      continue;
    }
    for (const Verb& verb : command->verbs) {
      if (verb.name == word) return run_verb("", verb, args.subspan(1));
    }
  }
  return std::nullopt;
}

Outcome parse_args(std::span<const std::string_view> args, std::span<const OptionSpec> rules, ParsedArgs& out) {
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_done || !arg.starts_with("--")) {
      // A lone "-" is a positional, while "-x" is refused unless "--" came before it.
      if (!options_done && arg.size() > 1 && arg.front() == '-')
        return usage_error("unknown option " + std::string(arg));
      out.positionals.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inline_value;
    // Only the first "=" splits, so "--reason=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* rule = find_rule(rules, name);
    if (rule == nullptr) return usage_error("unknown option --" + std::string(name));
    std::vector<std::string>& slot = out.options[std::string(name)];
    if (!slot.empty() && !rule->repeatable) return usage_error("option --" + std::string(name) + " given twice");
    if (rule->flag) {
      if (inline_value) return usage_error("option --" + std::string(name) + " takes no value");
      // The empty string marks the flag as seen: without it the slot would stay empty and a second
      // use would pass the check above.
      slot.emplace_back();
      continue;
    }
    if (inline_value) {
      slot.emplace_back(*inline_value);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, and ++i keeps it from being parsed again:
      // "--sequence -5" stores "-5" and leaves the refusal to the verb.
      slot.emplace_back(args[++i]);
    } else {
      return usage_error("option --" + std::string(name) + " needs a value");
    }
  }
  // Options may come in any order, so this waits for the end of the loop. Presence is enough:
  // "--out=" passes with an empty value.
  for (const OptionSpec& rule : rules) {
    if (rule.required && !out.has(rule.name)) return usage_error("missing option --" + std::string(rule.name));
  }
  return {};
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // "0" passes but "007" does not, so a number has just one accepted spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit maximum and gives
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<> print(std::string_view text) { return distribution::write_all(STDOUT_FILENO, text); }

Result<> print_json(const JsonValue& value) {
  std::string text;
  // The line is built in full before printing, so a value that fails to serialize puts nothing on
  // standard output.
  TRY(distribution::write_canonical_json(value, 0, text));
  text += '\n';
  return print(text);
}

}  // namespace publish
