#pragma once
// The boot record P/"boot-active.json": which installed generation is active and which is kept
// as the fallback.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "distribution/error.hpp"

namespace bootstrap {

inline constexpr std::string_view kBootRecordName = "boot-active.json";
inline constexpr std::size_t kBootRecordLimit = 16384;  // this size or more is never read

// One installed generation: its directory name inside the runtime directory and the digest of
// the signed manifest it was installed from.
struct Entry {
  std::string generation;
  std::string manifest;
  bool operator==(const Entry&) const = default;
};

struct Slots {
  std::optional<Entry> active;
  std::optional<Entry> previous;
  bool operator==(const Slots&) const = default;
};

// parse_boot_record reads the accepted form; anything else (bad JSON, wrong kinds, a repeated
// key, an incomplete entry, nesting deeper than 128) gives nullopt. Texts are not validated.
std::optional<Slots> parse_boot_record(std::string_view bytes);

// boot_record_json is the written form: {"active":X,"previous":Y}, X and Y null or
// {"generation":"…","manifest":"…"}, compact.
std::string boot_record_json(const Slots& slots);

// load_boot_record gives the slots recorded at `path`; both absent when the file is missing,
// 16384 bytes or larger, or unreadable. Fails only for a file of the wrong kind ("Chemin
// inattendu", "Lien physique interdit") or an input/output error.
[[nodiscard]] distribution::Result<Slots> load_boot_record(const std::filesystem::path& path);

// write_json_durably of a boot record: the written form, replaced durably.
[[nodiscard]] distribution::Result<> write_json_durably(const std::filesystem::path& path, const Slots& slots);

// is_generation_name: "build-" followed by exactly 16 ASCII letters or digits.
bool is_generation_name(std::string_view name);

// generation_dir gives runtime/<name> once the name passes the rule ("Identité de version
// invalide") and the path is a real directory ("Chemin inattendu"; a missing one gives the
// operating-system error).
[[nodiscard]] distribution::Result<std::filesystem::path> generation_dir(const std::filesystem::path& runtime,
                                                                         std::string_view name);

}  // namespace bootstrap
