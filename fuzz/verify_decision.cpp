// Fuzz entry point for channel decision verification under a fixed version 1 root (the
// test key set's, fixed seeds) for launcher/linux-x64/stable, at two times: nothing may
// crash, and whatever is accepted must obey the rules that can be checked independently
// of the verifier: the target, the root's currency, the window of its mode, the version
// and rollback rules, who signed it, and that its value written canonically is the
// signed bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "distribution/protocol.hpp"
#include "fixed_root.hpp"

namespace {

using distribution::Decision;
using distribution::Root;

constexpr std::int64_t kDay = 86400;
// 2026-06-01T12:00:00Z: the seeds' windows hold it. 2026-06-05T00:00:00Z: past a
// rollback's day, inside a publish's week.
constexpr std::int64_t kTimes[] = {1780315200, 1780617600};

// Adds the other roles to the shared root. Each of the three component roles has one key and a
// threshold of 1, while recovery needs two of its three keys.
Root fixed_root() {
  Root root = fixed_version_one_root();
  root.roles["launcher"] = {1, {"DSXMCmxUrEkvYp36xgW63Vb/srAWIxAKUvXBjGbgfS0="}};
  root.roles["system"] = {1, {"L10vian8h1zQ/HlPTvO0PdLxdQN0BMvMmsvu2OMxPj4="}};
  root.roles["content"] = {1, {"0L09PshOtzUxxvj02gzTs5JdVBaH+/9aaImWVyhWU38="}};
  root.roles["recovery"] = {
      2,
      {"M12wyZibPwNJsxbccRSr028jsLC/v7lKaDVtJgAfC6g=", "tbS5jqPJZyvtzAreLVCiYKUa8pEdhw2WVzobeIC3pRw=",
       "GdvwM7djCEcXHYHuqaYhCll0BqYlCIb+kKeoGi4Pe8Y="}};
  return root;
}

// Collects the ids under which the role's keys sign, for matching against envelope signatures. It
// expects a role the root has, since at() throws otherwise, and keys that decode, since the result
// is dereferenced unchecked; the fixed root meets both.
std::set<std::string> key_ids(const Root& root, std::string_view role) {
  std::set<std::string> ids;
  for (const std::string& key : root.roles.at(std::string(role)).keys) {
    ids.insert(distribution::key_id(*distribution::decode_public_key(key)));
  }
  return ids;
}

// Aborts rather than using assert, so a broken rule still stops the fuzzer in builds that define
// NDEBUG.
void require(bool rule) {
  if (!rule) std::abort();
}

// An accepted decision whose time does not parse is itself a finding, so this aborts instead of
// passing the failure on.
std::int64_t seconds(std::string_view text) {
  auto parsed = distribution::parse_timestamp(text);
  require(parsed.has_value());
  return *parsed;
}

distribution::VersionTriple version(std::string_view text) {
  auto parsed = distribution::parse_version(text);
  require(parsed.has_value());
  return *parsed;
}

// only_white_space: every scalar of the UTF-8 text is Unicode White_Space (an empty text too).
bool only_white_space(std::string_view text) {
  static constexpr char32_t kWhite[] = {0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                        0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as something other than white space, and is
    // never read past the end.
    if (i + length > text.size()) return false;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 80 83 starts as 2, becomes 0x80, then 0x2003, which is in the table.
    auto scalar = static_cast<char32_t>(length == 1 ? lead : lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    // Tab through carriage return are white space too, and are tested as a range instead of being
    // listed in the table.
    if (scalar >= 0x09 && scalar <= 0x0D) continue;
    if (std::find(std::begin(kWhite), std::end(kWhite), scalar) == std::end(kWhite)) return false;
  }
  return true;
}

void check_rollback(const Decision& d) {
  require(d.mode == "rollback" && d.rollback_of.has_value());
  const distribution::Rollback& r = *d.rollback_of;
  require(version(d.version) < version(d.highest_version));
  // The version rolled back from may equal the highest one or lie below it, but not be the target:
  // with highest 1.3.0, going from 1.3.0 to 1.2.0 passes.
  require(version(r.version) <= version(d.highest_version) && r.version != d.version);
  require(r.sequence >= 1 && r.sequence < d.sequence);
  require(distribution::is_hex_digest(r.manifest_sha256) && r.manifest_sha256 != d.manifest_sha256);
  require(!only_white_space(r.reason));
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < r.reason.size(); ++i) {
    const auto byte = static_cast<unsigned char>(r.reason[i]);
    // Continuation bytes have the form 10xxxxxx, so counting the others counts scalars, and the
    // limit of 160 is in characters rather than bytes.
    if ((byte & 0xC0) != 0x80) ++scalars;
    require(byte >= 0x20 && byte != 0x7F);
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < r.reason.size()) {
      const auto next = static_cast<unsigned char>(r.reason[i + 1]);
      // C2 85 is refused as a control character, while C2 A0, the no-break space, passes.
      require(next < 0x80 || next > 0x9F);
    }
  }
  require(scalars <= 160);
}

void check_signers(const Root& root, std::string_view bytes, const Decision& d) {
  static const std::set<std::string> launcher = key_ids(root, "launcher");
  static const std::set<std::string> recovery = key_ids(root, "recovery");
  auto envelope = distribution::read_envelope(bytes, distribution::kMaxDecisionBytes);
  require(envelope.has_value());
  std::size_t by_launcher = 0;
  std::size_t by_recovery = 0;
  for (const auto& [id, signature] : envelope->signatures) {
    if (launcher.contains(id)) {
      ++by_launcher;
    } else if (recovery.contains(id) && d.rollback_of) {
      ++by_recovery;
    } else {
      std::abort();  // a key the mode does not ask for
    }
  }
  require(by_launcher == 1);
  require(d.rollback_of ? by_recovery >= 2 : by_recovery == 0);
  // Every member, numbers and nested records included, is what was signed.
  std::string written;
  require(distribution::write_canonical_json(distribution::decision_value(d), 0, written).has_value());
  require(written == envelope->signed_bytes);
}

void check_accepted(const Root& root, std::string_view bytes, const Decision& d, std::int64_t now) {
  require(bytes.size() <= distribution::kMaxDecisionBytes);
  require(d.schema == 2 && d.app_id == "Quilvane" && d.type == "channel");
  require(d.component == "launcher" && d.platform == "linux-x64" && d.channel == "stable");
  require(d.root_version == root.version && d.sequence >= 1);
  require(d.manifest_size >= 1 && d.manifest_size <= distribution::kMaxManifestBytes);
  require(distribution::is_hex_digest(d.manifest_sha256));
  // Both windows include their start and exclude their end: at exactly the expiry second nothing
  // may be accepted.
  require(seconds(root.issued_at) <= now && now < seconds(root.expires_at));
  // This compares text, which orders timestamps of the form 2026-01-01T00:00:00Z by time because
  // every field has a fixed width.
  require(d.issued_at >= root.issued_at);
  const std::int64_t issued = seconds(d.issued_at);
  const std::int64_t expires = seconds(d.expires_at);
  require(issued <= now && now < expires);
  // A rollback may last 86400 seconds and the other modes 604800. The two test times are 302400
  // seconds apart, so no rollback can be accepted at both.
  require(expires - issued <= (d.rollback_of ? 1 : 7) * kDay);
  if (d.rollback_of) {
    check_rollback(d);
  } else {
    require(d.mode == "publish" || d.mode == "refresh");
    require(version(d.version) == version(d.highest_version));
  }
  if (d.retirements) {
    const distribution::Object& r = *d.retirements;
    require(r.size >= 1 && r.size <= distribution::kMaxRetirementBytes && !r.format);
    // The single block must carry the digest of the whole object. The size test comes first
    // because front() needs a non-empty list.
    require(r.blocks.size() == 1 && r.blocks.front() == r.sha256 && distribution::is_hex_digest(r.sha256));
  }
  check_signers(root, bytes, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const distribution::VerifiedRoot root = as_verified(fixed_root());
  static const distribution::ChannelTarget target{"launcher", "linux-x64", "stable"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::int64_t now : kTimes) {
    if (auto decision = distribution::verify_decision(root, bytes, target, now)) {
      check_accepted(root, bytes, *decision, now);
    }
  }
  return 0;
}
