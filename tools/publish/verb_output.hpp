#pragma once
// What the stream verbs print: lines for people, or with --json one JSON object for scripts.

#include <string>

#include "commands.hpp"
#include "stream_decision.hpp"

namespace publish {

// decision_json: the decision `d` the verb wrote on `stream` and the files it wrote for it
// ("written": the channel document, the manifest, the retirement list, the nginx pins file;
// with --draft the draft file instead of the channel document and "draft"; with --dry-run
// nothing, and "dryRun").
JsonValue decision_json(const Stream& stream, const distribution::Decision& d);

// add_written appends `path` to the object's "written" list.
void add_written(JsonValue& json, const std::string& path);

// report prints `json` when the verb was given --json, else `text`.
[[nodiscard]] Result<> report(const ParsedArgs& args, const std::string& text, const JsonValue& json);

}  // namespace publish
