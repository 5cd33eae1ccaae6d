#pragma once
// Signed metadata protocol: canonical JSON, time stamps, versions, digests,
// base64, signed envelopes, roots, channel decisions and object descriptors.
// Everything here is a pure function of its arguments.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "distribution/error.hpp"

namespace distribution {

// ---- Limits -----------------------------------------------------------------

inline constexpr std::size_t kMaxRootBytes = 65536;
inline constexpr std::size_t kMaxDecisionBytes = 32768;
inline constexpr std::size_t kMaxRetirementBytes = 4194304;
inline constexpr std::size_t kMaxManifestBytes = 16777216;
inline constexpr std::uint64_t kBlockSize = 4194304;
inline constexpr std::uint64_t kMaxJsonInteger = 9007199254740991;  // 2^53 - 1
inline constexpr std::int64_t kRootMaxDays = 366;
inline constexpr std::int64_t kRootMaxLifetime = kRootMaxDays * 86400;

// Every signed document names the application and its schema.
inline constexpr std::string_view kAppId = "Quilvane";
inline constexpr std::uint64_t kSchema = 2;

// ---- Streams ----------------------------------------------------------------

// A stream is a component on a platform on a channel: every name a client follows.
inline constexpr std::string_view kComponentLauncher = "launcher";
inline constexpr std::string_view kComponentSystem = "system";
inline constexpr std::string_view kComponentContent = "content";
inline constexpr std::array<std::string_view, 3> kStreamComponents = {kComponentLauncher, kComponentSystem,
                                                                      kComponentContent};
// The launcher and the system are built per platform; content is one for all of them.
inline constexpr std::array<std::string_view, 2> kProgramPlatforms = {"linux-x64", "win-x64"};
inline constexpr std::string_view kContentPlatform = "common";
inline constexpr std::array<std::string_view, 2> kStreamChannels = {"stable", "beta"};

// ---- JSON value tree --------------------------------------------------------

// JsonValue is the parsed tree. Canonical documents hold only objects, arrays,
// strings and unsigned integers; the other kinds exist so the writer can refuse them.
class JsonValue {
 public:
  struct Null {};
  struct Real {  // a number read with fraction or exponent
    double value;
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  // The reader gives members ordered by name in UTF-16 code units (canonical order),
  // names unique; the writer puts any other object in that order itself.
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, real, string, array, object };

  JsonValue() : value_(Null{}) {}
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(std::in_place_type<bool>, b); }
  static JsonValue unsigned_integer(std::uint64_t n) { return JsonValue(std::in_place_type<std::uint64_t>, n); }
  static JsonValue negative_integer(std::int64_t n) { return JsonValue(std::in_place_type<std::int64_t>, n); }
  static JsonValue real(double d) { return JsonValue(std::in_place_type<Real>, Real{d}); }
  static JsonValue string(std::string s) { return JsonValue(std::in_place_type<std::string>, std::move(s)); }
  static JsonValue array(Array a = {}) { return JsonValue(std::in_place_type<Array>, std::move(a)); }
  static JsonValue object(Object o = {}) { return JsonValue(std::in_place_type<Object>, std::move(o)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_string() const { return kind() == Kind::string; }

  // Accessors give nullptr when the kind differs.
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&value_); }
  const std::int64_t* as_negative() const { return std::get_if<std::int64_t>(&value_); }
  const bool* as_boolean() const { return std::get_if<bool>(&value_); }
  const Real* as_real() const { return std::get_if<Real>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  const Object* as_object() const { return std::get_if<Object>(&value_); }
  std::string* as_string() { return std::get_if<std::string>(&value_); }
  Array* as_array() { return std::get_if<Array>(&value_); }
  Object* as_object() { return std::get_if<Object>(&value_); }

  // find gives the member named `name` of an object, or nullptr (not an object, or absent).
  const JsonValue* find(std::string_view name) const;
  // set inserts or replaces a member, keeping canonical order. The value must be an
  // object whose members are in canonical order.
  void set(std::string name, JsonValue value);

 private:
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, Real, std::string, Array, Object>;
  // Values are built in place: the reader makes one per token of a document.
  template <class T, class... Args>
  explicit JsonValue(std::in_place_type_t<T> kind, Args&&... args) : value_(kind, std::forward<Args>(args)...) {}
  Storage value_;
};

// utf16_less orders two UTF-8 names by their UTF-16 code units (canonical member order).
bool utf16_less(std::string_view a, std::string_view b);

// parse_canonical_json reads `bytes` strictly and accepts them only when writing
// the value canonically reproduces them byte for byte. Errors: "document size",
// the reader's own, "JSON value", "JSON depth", "non-canonical JSON".
[[nodiscard]] Result<JsonValue> parse_canonical_json(std::string_view bytes, std::size_t limit);

// parse_json reads `bytes` strictly, with the same limit and reader as parse_canonical_json,
// but accepts any JSON. Members come in canonical order, the later of two equal names
// replacing the earlier; integers beyond 64 bits are held as reals, rounded. Errors:
// "document size", the reader's own (nesting beyond 128 levels is one).
[[nodiscard]] Result<JsonValue> parse_json(std::string_view bytes, std::size_t limit);

// write_canonical_json appends the canonical form of `value` to `out`.
// Errors: "JSON value", "JSON depth", met in canonical order.
[[nodiscard]] Result<> write_canonical_json(const JsonValue& value, int depth, std::string& out);

// append_json_string appends `text` as a JSON string with the canonical escapes.
void append_json_string(std::string& out, std::string_view text);

// ---- Records for the programs -------------------------------------------------

class RecordReader;

// JsonRecord reads one JSON object as a record, by the library's own strict reader: each
// member is taken by name, and finish() refuses any member left untaken. Errors name the
// member: "missing member NAME", "unknown member NAME", "mistyped member NAME"; open()
// fails with "mistyped member RECORD" when the value is not an object. The value must
// outlive the reader.
class JsonRecord {
 public:
  [[nodiscard]] static Result<JsonRecord> open(const JsonValue& value, std::string_view record);
  JsonRecord(JsonRecord&&) noexcept;
  JsonRecord& operator=(JsonRecord&&) noexcept;
  ~JsonRecord();

  [[nodiscard]] Result<std::string> text(std::string_view name);
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::string_view name);
  [[nodiscard]] Result<const JsonValue::Array*> array(std::string_view name);
  [[nodiscard]] Result<const JsonValue::Object*> object(std::string_view name);
  [[nodiscard]] Result<const JsonValue*> value(std::string_view name);
  // Optional members: absent gives nullopt / nullptr; present but mistyped is an error.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view name);
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view name);
  [[nodiscard]] Result<const JsonValue::Array*> optional_array(std::string_view name);
  [[nodiscard]] Result<const JsonValue::Object*> optional_object(std::string_view name);
  [[nodiscard]] Result<const JsonValue*> optional_value(std::string_view name);
  // Lists of texts: a member that is not an array, or an item that is not a text, is
  // "mistyped member NAME". An absent optional list reads as empty.
  [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view name);
  [[nodiscard]] Result<std::vector<std::string>> optional_texts(std::string_view name);
  bool has(std::string_view name) const;
  // "unknown member NAME" for the first untaken member.
  [[nodiscard]] Result<> finish() const;

 private:
  explicit JsonRecord(std::unique_ptr<RecordReader> reader);
  std::unique_ptr<RecordReader> reader_;
};

// ---- Shared textual forms ---------------------------------------------------

// parse_timestamp reads "%Y-%m-%dT%H:%M:%SZ" (UTC, proleptic Gregorian) into seconds
// since the epoch. Errors: the parser's own, "UTC".
[[nodiscard]] Result<std::int64_t> parse_timestamp(std::string_view text);
// format_timestamp writes seconds since the epoch in the same form; "UTC" outside
// the years 0001 to 9999.
[[nodiscard]] Result<std::string> format_timestamp(std::int64_t seconds);

// check_validity_window: now >= issued, expires > issued, now < expires, span <= days.
// Errors: those of parse_timestamp, "clock or expiry".
[[nodiscard]] Result<> check_validity_window(std::string_view issued_at, std::string_view expires_at, std::int64_t days,
                                             std::int64_t now);

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};
// parse_version reads MAJOR.MINOR.PATCH. Errors: the number reader's own, "version".
[[nodiscard]] Result<VersionTriple> parse_version(std::string_view text);
std::string version_text(const VersionTriple& v);

std::string sha256_hex(std::string_view bytes);
bool is_hex_digest(std::string_view text);

// decode_base64 accepts only the canonical form: standard alphabet, exact padding,
// zero unused bits, no whitespace. Error: "invalid base64".
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// ---- Envelopes, roots and roles ---------------------------------------------

using PublicKey = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;
// Key identifier (hex digest of the raw key) to signature; identifiers unique.
using SignatureMap = std::map<std::string, SignatureBytes>;

// Endorsement is one entry of an envelope's "signatures": who signed, and the signature.
struct Endorsement {
  std::string key_id;  // "keyId": hex digest of the signer's raw public key
  std::string sig;     // "sig": base64 of the 64 signature bytes
};

struct Envelope {
  JsonValue signed_value;
  std::string signed_bytes;  // canonical form of "signed"
  SignatureMap signatures;
};

struct Role {
  std::uint64_t threshold = 0;
  std::vector<std::string> keys;  // base64 Ed25519 public keys
};

struct Root {
  std::uint64_t schema = 0;
  std::string app_id;
  std::string type;
  std::uint64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  std::map<std::string, Role> roles;
};

inline constexpr std::array<std::string_view, 5> kRoleNames = {"root", kComponentLauncher, kComponentSystem,
                                                               kComponentContent, "recovery"};

// Texts of the Ed25519 facility's own failures.
inline constexpr std::string_view kSignatureFormatError = "signature length";
inline constexpr std::string_view kKeyLengthError = "public key length";
inline constexpr std::string_view kKeyEncodingError = "public key encoding";
inline constexpr std::string_view kVerificationError = "signature verification";

// read_envelope: canonical check with `limit`, the envelope record, the signature map.
// Errors: parse_canonical_json's, the record reader's, decode_base64's, kSignatureFormatError,
// "repeated or invalid key". An empty signature list is not an error here.
[[nodiscard]] Result<Envelope> read_envelope(std::string_view bytes, std::size_t limit);
// decode_public_key: base64, 32 bytes, a valid point encoding not of small order.
// Errors: decode_base64's, kKeyLengthError, kKeyEncodingError, "invalid public key".
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view text);
std::string key_id(const PublicKey& key);  // sha256_hex of the raw key
// verify_threshold verifies every signature of `signatures` made by a key of the roles, in
// role order; each role must reach its threshold and no other key may have signed.
// Errors: decode_public_key's, kVerificationError, "signature threshold", "unauthorized signature".
[[nodiscard]] Result<> verify_threshold(std::string_view message, const SignatureMap& signatures,
                                        std::span<const Role* const> roles);
class VerifiedRoot;
// verify_root accepts a root document, as the direct successor of `previous` when given.
// `now` is compared with "issuedAt" only: an expired root still verifies.
[[nodiscard]] Result<VerifiedRoot> verify_root(std::string_view bytes, const VerifiedRoot* previous, std::int64_t now);

// VerifiedRoot is a root that passed verify_root, which alone makes one: a successor and a
// channel decision are judged only under such a root. It reads as a const Root.
class VerifiedRoot {
 public:
  const Root& operator*() const { return root_; }
  const Root* operator->() const { return &root_; }
  operator const Root&() const { return root_; }  // reading it as a plain one is always allowed

 private:
  explicit VerifiedRoot(Root root) : root_(std::move(root)) {}
  friend Result<VerifiedRoot> verify_root(std::string_view bytes, const VerifiedRoot* previous, std::int64_t now);
  friend struct RootForTests;  // defined by the tests alone, to judge roots no signer made
  Root root_;
};

// ---- Channel decisions and objects ------------------------------------------

struct Object {
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> blocks;
  std::optional<std::string> format;
  bool operator==(const Object&) const = default;
};

struct Rollback {
  std::uint64_t sequence = 0;
  std::string version;
  std::string manifest_sha256;
  std::string reason;
  bool operator==(const Rollback&) const = default;
};

struct Decision {
  std::uint64_t schema = 0;
  std::string app_id;
  std::string type;
  std::string component;
  std::string platform;
  std::string channel;
  std::string version;
  std::string highest_version;
  std::uint64_t sequence = 0;
  std::uint64_t root_version = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_size = 0;
  std::string mode;
  std::string issued_at;
  std::string expires_at;
  std::optional<Rollback> rollback_of;
  std::optional<Object> retirements;
  bool operator==(const Decision&) const = default;
};

struct ChannelTarget {
  std::string component;
  std::string platform;
  std::string channel;
};

// VerifiedDecision is a channel decision that passed verify_decision, which alone makes
// one: the ledger admits and records nothing else. It reads as a const Decision.
class VerifiedDecision {
 public:
  const Decision& operator*() const { return decision_; }
  const Decision* operator->() const { return &decision_; }
  operator const Decision&() const { return decision_; }  // reading it as a plain one is always allowed
  bool operator==(const VerifiedDecision&) const = default;

 private:
  explicit VerifiedDecision(Decision decision) : decision_(std::move(decision)) {}
  friend Result<VerifiedDecision> verify_decision(const VerifiedRoot& root, std::string_view bytes,
                                                  const ChannelTarget& target, std::int64_t now);
  Decision decision_;
};

// read_object reads an `Object` record (strict record reader).
[[nodiscard]] Result<Object> read_object(const JsonValue& value);
// read_decision_record reads the members of a channel decision (strict record reader) and
// judges nothing else: what a release engineer is asked to sign, before it has signatures.
[[nodiscard]] Result<Decision> read_decision_record(const JsonValue& value);
// check_object: size in 1..bound, format as expected, digests, block count. Error: "object descriptor".
[[nodiscard]] Result<> check_object(const Object& object, std::uint64_t bound, std::optional<std::string_view> format);
// verify_decision accepts a channel decision envelope under `root` for `target` at `now`.
[[nodiscard]] Result<VerifiedDecision> verify_decision(const VerifiedRoot& root, std::string_view bytes,
                                                       const ChannelTarget& target, std::int64_t now);

// Stored forms kept by the trust ledger: members in declaration order, absent optionals left out.
void append_stored_object(std::string& out, const Object& object);
void append_stored_rollback(std::string& out, const Rollback& rollback);
void append_stored_decision(std::string& out, const Decision& decision);

// The signed form of a descriptor, as a JSON value (members
// from the same tables; absent optionals left out).
JsonValue object_value(const Object& object);
// The signed forms of a channel decision, a root and a role, as JSON values: what the
// release tool signs.
JsonValue decision_value(const Decision& decision);
JsonValue root_value(const Root& root);
JsonValue role_value(const Role& role);

}  // namespace distribution
