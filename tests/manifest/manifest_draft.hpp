#pragma once
// Manifest builders for tests and benchmarks: each draft starts valid for its component,
// a test changes what it needs, and bytes() writes the canonical document.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/manifest.hpp"
#include "distribution/protocol.hpp"
#include "support/failure.hpp"

namespace manifest_fixtures {

using distribution::JsonValue;

struct FileDraft {
  std::string path;
  std::uint64_t size = 1;
  std::string sha256;
  std::optional<std::vector<std::string>> blocks;  // nullopt: member not written
  std::optional<std::string> kind;
};

struct BundleDraft {
  std::string id;
  std::uint64_t revision = 1;
  std::string usage = "base";
  std::vector<std::string> depends_on;
  std::vector<std::uint64_t> file_indexes;
  std::optional<std::vector<std::string>> map_format;  // nullopt: member not written
};

struct ManifestDraft {
  std::uint64_t schema = 2;
  std::string app_id = "Quilvane";
  std::string type = "manifest";
  std::string component;
  std::string platform = "linux-x64";
  std::string version = "1.2.3";
  JsonValue sources = JsonValue::object();
  JsonValue requirements = JsonValue::object();  // "requires"
  JsonValue provides = JsonValue::object();
  std::optional<JsonValue> archive;
  std::vector<FileDraft> files;
  std::optional<std::vector<BundleDraft>> bundles;  // nullopt: member not written
  // A last change to the whole document, for shapes the fields above cannot express.
  std::function<void(JsonValue&)> edit;

  JsonValue document() const;
  std::string bytes() const;  // canonical; aborts the test run if writing fails
  // decision names `bytes` (default: bytes()) with this draft's identity.
  distribution::Decision decision() const;
  distribution::Decision decision_for(std::string_view bytes) const;

  // add_file inserts in path order; with bundles, indexes are renumbered and the new
  // file joins the first bundle. Gives the new file's position.
  std::size_t add_file(FileDraft file);
  // find_file gives the position of `path`; aborts if absent.
  std::size_t find_file(std::string_view path) const;
};

ManifestDraft launcher_draft(std::string platform = "linux-x64");
ManifestDraft system_draft(std::string platform = "linux-x64");
ManifestDraft content_draft();

// A "system" manifest of `count` files with long, deep paths (about 300 bytes a file).
ManifestDraft large_system_draft(std::size_t count);
// A "content" manifest of `bundles` bundles of `per_bundle` files each, in chains of
// dependencies 16 deep.
ManifestDraft large_content_draft(std::size_t bundles, std::size_t per_bundle);

std::string fake_digest(std::string_view seed);    // a hex digest that depends on `seed`
std::string fake_revision(std::string_view seed);  // 40 lowercase hex characters
FileDraft plain_file(std::string path, std::uint64_t size = 1000);
// content_file gives a content file with the right block list for its size.
FileDraft content_file(std::string path, std::string kind, std::uint64_t size = 1000);
JsonValue archive_object(std::uint64_t size);
JsonValue texts(std::initializer_list<std::string_view> items);
JsonValue numbers(std::initializer_list<std::uint64_t> items);

// member gives the named member of an object to change in place; aborts if absent.
JsonValue& member(JsonValue& object, std::string_view name);
// erase_member removes the named member of an object, if present.
void erase_member(JsonValue& object, std::string_view name);

using testing_support::failure_of;

}  // namespace manifest_fixtures
