#pragma once
// A draft is what a writing verb made, short of its signatures: one self-contained file that
// travels from machine to machine, each adding the signatures of the keys it holds (`sign`),
// until `promote` verifies it with the client's code and makes it live. It carries the
// repository state it was based on (anchor, newest root, each channel document's digest),
// the root chain (so a signer needs nothing but the draft and one key), the documents to sign
// with the signatures collected so far, the manifest and retirement list they name, and the
// summary a signer reads before signing.
//
// The file is canonical JSON:
//   {"anchor":HEX,"decisions":[DECISION...],"draft":1,"root":DOCUMENT?,"rootVersion":N,
//    "roots":[ROOT DOCUMENT TEXT...],"summary":TEXT}
//   DECISION {"base":HEX or "","document":DOCUMENT,"manifest":TEXT,"retiredBefore":[HEX...],
//             "retirements":TEXT?,"stream":"COMPONENT/PLATFORM/CHANNEL"}
//   DOCUMENT {"signatures":{KEY ID:BASE64...},"signed":VALUE}

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distribution/protocol.hpp"
#include "key_set.hpp"

namespace publish {

struct DraftDocument {
  distribution::JsonValue signed_value;
  distribution::SignatureMap signatures;
  std::string message() const;                                       // the canonical bytes that are signed
  [[nodiscard]] distribution::Result<std::string> envelope() const;  // the document as served
};

struct DraftDecision {
  distribution::ChannelTarget target;
  std::string base;  // digest of the channel document it follows, "" when there was none
  std::set<std::string> retired_before;
  DraftDocument document;
  std::string manifest;
  std::optional<std::string> retirements;
};

// An anchor draft (root init --public) has no repository: root_version 0, no roots, no
// decisions, an empty anchor, and the anchor itself as `root`.
struct Draft {
  std::string anchor;          // digest of the repository's roots/1
  std::uint64_t root_version;  // the newest root when the draft was made
  std::vector<std::string> roots;
  std::optional<DraftDocument> root;  // a rotation's next root
  std::vector<DraftDecision> decisions;
  std::string summary;
};

// write_draft gives the file's bytes (the summary made afresh).
[[nodiscard]] distribution::Result<std::string> write_draft(Draft draft);

// read_draft reads a draft file and checks that it says what it signs: the root chain
// verifies, each decision reads as one, names its manifest and retirement list by their
// digests, and the summary is the one its documents give. Errors: "FILE: ..." texts.
[[nodiscard]] distribution::Result<Draft> read_draft(const std::string& path);

// draft_summary: the documents in words, as a signer must see them before signing.
[[nodiscard]] distribution::Result<std::string> draft_summary(const Draft& draft);

// signing_root: the root whose roles judge the draft's decisions (the rotation's new root when
// the draft has one); the chain's newest root otherwise.
[[nodiscard]] distribution::Result<distribution::Root> signing_root(const Draft& draft);

}  // namespace publish
