// status --url: every answer a client reads, checked header by header.

#include "live_status.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "distribution/manifest.hpp"
#include "distribution/service.hpp"

namespace publish {
namespace {

// Fetches the publishing service's public documents over HTTPS and records what a client would
// refuse in them. The walk follows the chain of trust: check_live opens the service,
// Checker::roots finds the newest root, stream checks a channel decision against that root, then
// the manifest the decision names, then the last block of the objects the manifest names. A later
// step uses only data that the earlier one verified, so the order matters. Outcomes gather in one
// shared LiveReport; check_live returns an error only when the address is not HTTPS or the service
// cannot be opened.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

// Headers stay a list, not a map, so that one sent twice remains visible to the checks that demand
// exactly one.
struct Answer {
  int status = 0;
  std::vector<distribution::HttpHeader> headers;
  std::string body;
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& h : headers) {
      // Setting bit 0x20 folds the case of letters: 'E' (0x45) and 'e' (0x65) both become 0x65, so
      // "ETag" matches "etag". The sizes are compared first because std::equal reads name for the
      // full length of h.name.
      if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(),
                                                     [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
        found.push_back(h.value);
      }
    }
    return found;
  }
};

// A compressing proxy compresses only when asked: ask, as a browser in front of it would.
[[nodiscard]] Result<Answer> get(const distribution::Service& service, const std::string& path,
                                 std::vector<distribution::HttpHeader> extra = {}) {
  extra.push_back({"Accept-Encoding", "gzip, deflate, br"});
  distribution::HttpResponse response = TRY(service.http().get(service.base_url() + "/" + path, extra));
  Answer answer{response.status(), response.headers(), {}};
  std::array<char, 65536> buffer{};
  for (;;) {
    const std::size_t n = TRY(response.read(buffer));
    if (n == 0) break;
    answer.body.append(buffer.data(), n);
    // The limit is tested after each chunk, so an endless answer stops at most one buffer past it;
    // a body of exactly 67108864 bytes still passes.
    if (answer.body.size() > kMaxBody) return fail("answer over " + std::to_string(kMaxBody) + " bytes");
  }
  return answer;
}

// An entity tag includes its double quotes, both in ETag and in If-Range.
std::string quoted(const std::string& digest) { return "\"" + digest + "\""; }

// An absent header reads as a bare none, while values keep their quotes, so a header whose value
// is the word none stays distinguishable.
std::string shown(const std::vector<std::string>& values) {
  if (values.empty()) return "none";
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "" : ", ") + ("\"" + v + "\"");
  return text;
}

// transfer_problem: what every answer must be, whatever its kind.
std::optional<std::string> transfer_problem(const Answer& a) {
  for (const std::string& encoding : a.values("Content-Encoding")) {
    if (encoding != "identity") return "compressed (Content-Encoding " + shown({encoding}) + "): clients refuse it";
  }
  if (!a.values("Transfer-Encoding").empty())
    return "sent with Transfer-Encoding " + shown(a.values("Transfer-Encoding")) + ": clients want a Content-Length";
  // Only the number of Content-Length headers is judged here: none and two both fail.
  if (a.values("Content-Length").size() != 1) return "Content-Length " + shown(a.values("Content-Length"));
  return std::nullopt;
}

// The whole tag must equal the quoted digest, so a weak tag such as W/"..." fails, as do two tags.
std::optional<std::string> etag_problem(const Answer& a, const std::string& digest, std::string_view what) {
  const auto tags = a.values("ETag");
  if (tags.size() != 1 || tags.front() != quoted(digest)) {
    return "ETag " + shown(tags) + ", not " + std::string(what) + " " + quoted(digest);
  }
  return std::nullopt;
}

// Directives are searched for inside the single header value, so their order and any others beside
// them do not matter, except that no-store rules the answer out.
std::optional<std::string> immutable_problem(const Answer& a) {
  const auto cache = a.values("Cache-Control");
  if (cache.size() != 1 || cache.front().find("immutable") == std::string::npos ||
      cache.front().find("no-store") != std::string::npos) {
    return "Cache-Control " + shown(cache) + ", not \"public, max-age=31536000, immutable\"";
  }
  return std::nullopt;
}

// Keeps references only: the service and the report must outlive the checker.
class Checker {
 public:
  Checker(const distribution::Service& service, LiveReport& report) : service_(service), report_(report) {}

  // An empty problem text in the report means that the check of this path passed.
  void note(const std::string& path, std::optional<std::string> problem) {
    report_.checks.push_back({path, problem.value_or("")});
  }

  // answer GETs `path` and notes a failure or transfer fault; nullopt when nothing more can be read.
  std::optional<Answer> answer(const std::string& path, int wanted, std::vector<distribution::HttpHeader> extra = {}) {
    auto got = get(service_, path, std::move(extra));
    if (!got) {
      note(path, distribution::failure_text(got.error()));
      return std::nullopt;
    }
    // A server that ignores Range answers 200 where 206 is wanted, and is caught here. On success
    // nothing is noted, so the caller must still note the outcome.
    if (got->status != wanted) {
      note(path, "answers " + std::to_string(got->status) + ", not " + std::to_string(wanted));
      return std::nullopt;
    }
    if (auto problem = transfer_problem(*got)) {
      note(path, problem);
      return std::nullopt;
    }
    return std::move(*got);
  }

  // roots reads roots/1, 2, ... until a 404, each verified as the successor of the one before.
  std::optional<distribution::VerifiedRoot> roots(std::int64_t now) {
    std::optional<distribution::VerifiedRoot> newest;
    for (std::uint64_t version = 1;; ++version) {
      const std::string path = "roots/" + std::to_string(version);
      auto got = get(service_, path);
      if (!got) {
        note(path, distribution::failure_text(got.error()));
        return std::nullopt;
      }
      // A 404 ends the chain only once a root has verified: if 1 and 2 verify and 3 is missing,
      // root 2 is returned. A missing roots/1 falls through to the next test and is a fault.
      if (got->status == 404 && newest) return newest;
      if (got->status != 200) {
        note(path, "answers " + std::to_string(got->status) + ", not 200");
        return std::nullopt;
      }
      if (auto problem = transfer_problem(*got)) {
        note(path, problem);
        return std::nullopt;
      }
      // The pointer to the previous root is null for version 1, which has no predecessor here.
      // newest is replaced only after this call has succeeded.
      auto root = distribution::verify_root(got->body, newest ? &*newest : nullptr, now);
      if (!root) {
        note(path, "does not verify: " + distribution::failure_text(root.error()));
        return std::nullopt;
      }
      note(path, std::nullopt);
      newest = std::move(*root);
    }
  }

  // With expected set, the stream must exist and match the repository's document byte for byte;
  // with null, a 404 just means there is nothing to check. The first fault ends the walk down this
  // stream.
  void stream(const distribution::VerifiedRoot& root, const distribution::ChannelTarget& target,
              const Channel* expected, std::int64_t now) {
    const std::string key = target.component + "/" + target.platform + "/" + target.channel;
    const std::string path = "channels/" + key;
    auto got = get(service_, path);
    if (!got) return note(path, distribution::failure_text(got.error()));
    if (got->status == 404 && expected == nullptr) return;  // not published
    if (got->status != 200) return note(path, "answers " + std::to_string(got->status) + ", not 200");
    // Recorded before the checks, so a stream that answers but is faulty still counts as
    // answering.
    report_.streams.push_back(key);
    if (auto problem = transfer_problem(*got)) return note(path, problem);
    const std::string digest = distribution::sha256_hex(got->body);
    if (auto problem = etag_problem(*got, digest, "the SHA-256 of the body")) return note(path, problem);
    const auto cache = got->values("Cache-Control");
    if (cache.size() != 1 || cache.front() != "no-store")
      return note(path, "Cache-Control " + shown(cache) + ", not \"no-store\"");
    if (expected != nullptr && got->body != expected->document) {
      return note(path, "serves another document than the repository's (sequence " +
                            std::to_string(expected->decision.sequence) + "): not yet copied or reloaded?");
    }
    auto decision = distribution::verify_decision(root, got->body, target, now);
    if (!decision) return note(path, "does not verify: " + distribution::failure_text(decision.error()));
    note(path, std::nullopt);
    const distribution::Decision& d = *decision;

    const std::string manifest_path = "manifests/" + d.manifest_sha256;
    auto manifest_answer = answer(manifest_path, 200);
    if (!manifest_answer) return;
    // The digest comes from the verified decision, not from the body received.
    if (auto problem = etag_problem(*manifest_answer, d.manifest_sha256, "its digest"))
      return note(manifest_path, problem);
    if (auto problem = immutable_problem(*manifest_answer)) return note(manifest_path, problem);
    auto manifest = distribution::validate_manifest(manifest_answer->body, d);
    if (!manifest) return note(manifest_path, "refused: " + distribution::failure_text(manifest.error()));
    note(manifest_path, std::nullopt);
    const distribution::Manifest& m = *manifest;

    if (m.archive) {
      object(*m.archive);
    } else {
      for (const distribution::FileEntry& file : m.files) {
        // A file is checked as an object of its own. Files with equal content are requested and
        // noted once each.
        object(distribution::Object{file.size, file.sha256, file.blocks, std::nullopt});
      }
    }
  }

  // object asks for the last block as a resuming client does: 206 with that block's bytes.
  void object(const distribution::Object& o) {
    const std::string path = "objects/" + o.sha256;
    // An empty object has no last byte to ask for, and both subtractions below would wrap around.
    if (o.size == 0 || o.blocks.empty()) return;
    // Byte ranges are inclusive. An object of kBlockSize + 10 bytes has two blocks, so first is
    // kBlockSize, last is kBlockSize + 9, and ten bytes are expected.
    const std::uint64_t first = (o.blocks.size() - 1) * distribution::kBlockSize;
    const std::uint64_t last = o.size - 1;
    const std::string range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(o.size);
    // If-Range makes the server send the part only while its tag still matches; otherwise it sends
    // the whole object with 200, which fails the wanted 206.
    auto got = answer(
        path, 206,
        {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}, {"If-Range", quoted(o.sha256)}});
    if (!got) return;
    if (auto problem = etag_problem(*got, o.sha256, "its digest")) return note(path, problem);
    if (auto problem = immutable_problem(*got)) return note(path, problem);
    const auto ranges = got->values("Content-Range");
    if (ranges.size() != 1 || ranges.front() != range) {
      return note(path, "Content-Range " + shown(ranges) + ", not \"" + range + "\"");
    }
    if (distribution::sha256_hex(got->body) != o.blocks.back()) {
      return note(path, "the bytes of " + range + " are not the object's last block");
    }
    note(path, std::nullopt);
  }

 private:
  const distribution::Service& service_;
  LiveReport& report_;
};

}  // namespace

Result<LiveReport> check_live(const std::string& base_url, const std::string& ca_pem, const Repository* repo,
                              std::int64_t now) {
  if (!base_url.starts_with("https://")) return fail("--url " + base_url + ": clients read the service over HTTPS");
  std::string base = base_url;
  while (base.ends_with('/')) base.pop_back();
  distribution::Service service = TRY(in_context("--url", distribution::open_service({base, ca_pem})));
  LiveReport report;
  Checker checker(service, report);
  std::optional<distribution::VerifiedRoot> root = checker.roots(now);
  // Without a verified root no decision can be checked; roots has already noted why.
  if (!root) return report;
  if (repo != nullptr) {
    for (const distribution::ChannelTarget& target : every_stream(*repo)) {
      auto read = read_channel(*repo, target);
      if (!read || !*read) continue;  // the repository's own check reports it
      // The pointer refers to this iteration's read and is valid only during the call.
      checker.stream(*root, target, &**read, now);
    }
  } else {
    // Every stream a client may follow.
    for (std::string_view component : distribution::kStreamComponents) {
      // Content has a single platform constant, wrapped as a span of one so that the same loop
      // serves both cases.
      const std::span<const std::string_view> platforms = component == distribution::kComponentContent
                                                              ? std::span(&distribution::kContentPlatform, 1)
                                                              : std::span(distribution::kProgramPlatforms);
      for (std::string_view platform : platforms) {
        for (std::string_view channel : distribution::kStreamChannels) {
          checker.stream(*root, {std::string(component), std::string(platform), std::string(channel)}, nullptr, now);
        }
      }
    }
    // Absent streams leave no note in this mode, so without this entry a service with roots but no
    // channels would look faultless.
    if (report.streams.empty()) report.checks.push_back({"channels/", "no stream a client follows answers"});
  }
  return report;
}

}  // namespace publish
