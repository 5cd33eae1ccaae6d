// Key sets: generation, the public summary, private key files and signing.

#include "key_set.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "commands.hpp"
#include "pkcs11_signer.hpp"

namespace publish {

using distribution::JsonRecord;
using distribution::PublicKey;
using distribution::Role;

namespace {

// Serves both ends: private_key_record opens its output with these 15 characters and
// looks_like_private_key tests for them. The recognition works because privateKey sorts before
// publicKey and role, so it is the first member of a canonical record. Changing the text here
// without the record's layout would let place_file in files.cpp replace a private key with a
// public document.
constexpr std::string_view kPrivateKeyPrefix = "{\"privateKey\":\"";
constexpr std::size_t kKeyFileLimit = 4096;

// Wipe wipes a buffer of secret bytes when it goes out of scope.
struct Wipe {
  // The pointer and size are taken once, so a Wipe is declared after its buffer, which must not
  // grow, shrink or move while the Wipe lives. Destruction runs in reverse order of declaration:
  // the bytes are zeroed before the buffer's own destructor frees them.
  void* data;
  std::size_t size;
  ~Wipe() { sodium_memzero(data, size); }
};

// An empty directory gives the bare name, "keys" gives "keys/NAME", and "keys/" gains no second
// slash.
std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Gives nullptr for a name outside the layout, so it doubles as the test for a valid role. The
// pointer refers to the layout table itself and need not be released.
const RoleLayout* layout_named(std::string_view role) {
  for (const RoleLayout& layout : kRoleLayout) {
    if (layout.name == role) return &layout;
  }
  return nullptr;
}

// For names already validated; an unknown name would silently get the first role's layout. Where a
// name comes from input, layout_named is asked first, as read_partial_summary and
// create_single_key do.
const RoleLayout& layout_of(std::string_view role) {
  if (const RoleLayout* layout = layout_named(role)) return *layout;
  return kRoleLayout.front();  // callers pass role names of the layout only
}

// ---- Public summary -----------------------------------------------------------

[[nodiscard]] Result<Role> read_summary_role(const JsonValue& value, std::string_view name) {
  // Checks only the shape of one role: the key texts are copied as they stand and are decoded
  // later by the role check that read_summary_checked runs.
  auto reader = TRY(JsonRecord::open(value, name));
  Role role;
  const JsonValue::Array* keys = TRY(reader.array("keys"));
  role.threshold = TRY(reader.unsigned_integer("threshold"));
  TRY(reader.finish());
  for (const JsonValue& key : *keys) {
    if (!key.is_string()) return fail("mistyped member keys");
    role.keys.push_back(*key.as_string());
  }
  return role;
}

// check_roles holds the summary to the same role rules as a root, so a root made
// from it never fails them.
[[nodiscard]] Result<> check_roles(const std::map<std::string, Role>& roles) {
  // Equal counts together with finding each layout name below mean that the map holds exactly the
  // layout's roles, with no extra one.
  if (roles.size() != kRoleLayout.size()) return fail("role count");
  // One set spans all the roles, so a key shared between two roles is refused just like one listed
  // twice in a single role. Decoded keys are compared, not their texts.
  std::set<PublicKey> seen;
  for (const RoleLayout& layout : kRoleLayout) {
    auto found = roles.find(std::string(layout.name));
    if (found == roles.end()) return fail("role " + std::string(layout.name));
    if (found->second.threshold != layout.threshold || found->second.keys.size() != layout.keys) {
      return fail("role threshold");
    }
    for (const std::string& text : found->second.keys) {
      PublicKey key = TRY(distribution::decode_public_key(text));
      if (!seen.insert(key).second) return fail("reused key");
    }
  }
  return {};
}

// Identifiers are matched to keys by position: the identifier at index i must be the one computed
// from the key at index i of the same role. A summary with the right identifiers in another order
// is therefore refused. Run it after the role check, as read_summary_checked does, so that role
// errors are reported first.
[[nodiscard]] Result<> check_key_ids(const JsonValue::Object& ids, const std::map<std::string, Role>& roles) {
  if (ids.size() != roles.size()) return fail("key identifiers");
  for (const auto& [name, list] : ids) {
    auto role = roles.find(name);
    const JsonValue::Array* listed = list.as_array();
    if (role == roles.end() || listed == nullptr || listed->size() != role->second.keys.size()) {
      return fail("key identifiers");
    }
    // The sizes were compared above, so i is a valid index in both lists.
    for (std::size_t i = 0; i < listed->size(); ++i) {
      PublicKey key = TRY(distribution::decode_public_key(role->second.keys[i]));
      const std::string* id = (*listed)[i].as_string();
      if (id == nullptr || *id != distribution::key_id(key)) return fail("key identifiers");
    }
  }
  return {};
}

// read_summary_checked reads a public summary, holds its roles to `check_roles_of`, then its
// key identifiers to its keys.
template <class Check>
[[nodiscard]] Result<std::map<std::string, Role>> read_summary_checked(std::string_view bytes, Check check_roles_of) {
  // The parsed value stays in this scope until the roles are copied out, because the records and
  // pointers below are used to read from it.
  JsonValue value = TRY(distribution::parse_canonical_json(bytes, distribution::kMaxRootBytes));
  auto reader = TRY(JsonRecord::open(value, "key set"));
  const JsonValue::Object* ids = TRY(reader.object("keyIds"));
  const JsonValue::Object* role_values = TRY(reader.object("roles"));
  TRY(reader.finish());
  std::map<std::string, Role> roles;
  for (const auto& [name, role_value] : *role_values) {
    roles[name] = TRY(read_summary_role(role_value, name));
  }
  TRY(check_roles_of(roles));
  TRY(check_key_ids(*ids, roles));
  return roles;
}

// For a complete key set: all roles of the layout, with exact thresholds and key counts and no key
// used twice.
[[nodiscard]] Result<std::map<std::string, Role>> read_summary(std::string_view bytes) {
  return read_summary_checked(bytes, check_roles);
}

// read_partial_summary reads a summary that may list only some roles, each with some of its
// keys: what one holder of single keys publishes. Role names and keys are checked; counts are not.
[[nodiscard]] Result<std::map<std::string, Role>> read_partial_summary(std::string_view bytes) {
  // Since nothing is counted here, a repeated key also passes; merge_public_keys catches that when
  // it runs check_roles on the combined roles.
  return read_summary_checked(bytes, [](const std::map<std::string, Role>& roles) -> Result<> {
    for (const auto& [name, role] : roles) {
      if (layout_named(name) == nullptr) return fail("role " + name);
      for (const std::string& text : role.keys) (void)TRY(distribution::decode_public_key(text));
    }
    return {};
  });
}

// Derives the identifiers from the keys instead of taking them from the caller, and lists them in
// the order of the keys, which is the order check_key_ids demands when the summary is read back.
[[nodiscard]] Result<std::string> write_summary(const std::map<std::string, Role>& roles) {
  JsonValue ids = JsonValue::object();
  for (const auto& [name, role] : roles) {
    JsonValue::Array list;
    for (const std::string& text : role.keys) {
      PublicKey key = TRY(distribution::decode_public_key(text));
      list.push_back(JsonValue::string(distribution::key_id(key)));
    }
    ids.set(name, JsonValue::array(std::move(list)));
  }
  JsonValue summary = JsonValue::object();
  summary.set("keyIds", std::move(ids));
  summary.set("roles", roles_json(roles));
  std::string out;
  TRY(distribution::write_canonical_json(summary, 0, out));
  return out;
}

// ---- Private key files ----------------------------------------------------------

[[nodiscard]] Result<> check_key_file_access(int fd) {
  // The open descriptor is examined, not the path, so the file that passes these checks is the
  // very one read_key_file then reads, even if the name is pointed elsewhere in between.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return distribution::os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail("private key is not a regular file");
  // Compared with the effective user, so even root is refused a key file that belongs to another
  // account.
  if (st.st_uid != ::geteuid()) return fail("private key owned by another user");
  // The mask 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 and
  // 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // 07777 keeps the set-id and sticky bits in the message too. That is at most four octal digits
    // and a terminator, which fit the eight bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("private key accessible to group or others (mode ") + mode + ")");
  }
  return {};
}

[[nodiscard]] Result<std::string> read_key_file(int fd) {
  // Allocated at full size at once, so reading never regrows the string and leaves part of a
  // secret in a freed block. The extra byte makes a longer file visible: it comes back as 4097
  // bytes, one more than the limit parse_key_file hands to the parser.
  std::string bytes(kKeyFileLimit + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The caller's Wipe exists only once this function has returned a string, so on a failed
      // read the partial contents are cleared here.
      sodium_memzero(bytes.data(), bytes.size());
      return distribution::os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Only cuts off the tail that was never filled; what was read remains for the caller to wipe.
  bytes.resize(used);
  return bytes;
}

// parse_key_file reads a private key record; an empty `role` or `expected_key` takes the record's own.
[[nodiscard]] Result<Signer> parse_key_file(std::string_view bytes, std::string_view role,
                                            const std::string& expected_key) {
  JsonValue value = TRY(distribution::parse_canonical_json(bytes, kKeyFileLimit));
  auto reader = TRY(JsonRecord::open(value, "private key"));
  std::string seed_text = TRY(reader.text("privateKey"));
  // Set up directly after the text is read, so that all later returns, failures included, clear
  // it.
  Wipe wipe_text{seed_text.data(), seed_text.size()};
  std::string public_text = TRY(reader.text("publicKey"));
  std::string role_text = TRY(reader.text("role"));
  TRY(reader.finish());
  // With no role asked for, the record's own role is adopted, but it must still be one of the
  // layout. The comparison below then holds by construction.
  if (role.empty()) {
    if (layout_named(role_text) == nullptr) return fail("private key of an unknown role " + role_text);
    role = role_text;
  }
  if (role_text != role) return fail("private key of role " + role_text + ", not " + std::string(role));
  auto seed = TRY(distribution::decode_base64(seed_text));
  Wipe wipe_seed{seed.data(), seed.size()};
  // Must come before from_seed: the span below has a fixed extent of 32, and building it over a
  // shorter buffer would be undefined behaviour.
  if (seed.size() != crypto_sign_SEEDBYTES) return fail("private key length");
  Signer signer;
  signer.role = role_text;
  signer.secret = SecretKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  signer.public_key = signer.secret.public_key();
  // The public key is recomputed from the seed and compared with the one recorded, so a damaged
  // seed or a record pieced together from two keys is refused before it signs anything.
  if (distribution::encode_base64(signer.public_key) != public_text) {
    return fail("private key does not match its public key");
  }
  // Ties the file to the summary: a valid key of the right role is still refused if it is not the
  // one listed at this position.
  if (!expected_key.empty() && public_text != expected_key) return fail("private key is not the key set's key");
  return signer;
}

// load_signer gives nullopt when the key file is absent: signing needs only as
// many keys as the threshold, and the others may be kept elsewhere.
[[nodiscard]] Result<std::optional<Signer>> load_signer(const std::string& path, std::string_view role,
                                                        const std::string& expected_key) {
  // O_NONBLOCK: a FIFO in a key's place is refused below instead of blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Absence alone gives nullopt. Other failures to open are errors, among them a symbolic link as
  // the last part of the path, which O_NOFOLLOW rejects.
  if (fd < 0 && errno == ENOENT) return std::optional<Signer>();
  if (fd < 0) return std::unexpected(wrap(path, distribution::os_error_value(errno)));
  // The lambda gathers the early returns of its steps in one place, so the descriptor is closed
  // once whichever step fails, and the path is added to the error in one spot.
  auto loaded = [&]() -> Result<Signer> {
    TRY(check_key_file_access(fd));
    std::string bytes = TRY(read_key_file(fd));
    // Covers the file's raw bytes both when parsing succeeds and when it fails.
    Wipe wipe{bytes.data(), bytes.size()};
    return parse_key_file(bytes, role, expected_key);
  }();
  ::close(fd);
  if (!loaded) return std::unexpected(wrap(path, std::move(loaded).error()));
  loaded->file = path;
  return std::optional<Signer>(std::move(*loaded));
}

// private_key_record writes the canonical record by hand: every text in it is
// base64 or a role name, which need no escapes, and no tree keeps a copy of the seed.
std::string private_key_record(const SecretKey& secret, std::span<const std::uint8_t> seed, std::string_view role) {
  std::string seed_text = distribution::encode_base64(seed);
  Wipe wipe{seed_text.data(), seed_text.size()};
  std::string public_text = distribution::encode_base64(secret.public_key());
  std::string out;
  // The fixed text after the prefix is 27 characters, so the spare 32 suffice and the appends
  // never reallocate. A reallocation would leave a copy of the seed in freed memory that no Wipe
  // covers. Lengthening the literals below means raising this number.
  out.reserve(kPrivateKeyPrefix.size() + seed_text.size() + public_text.size() + role.size() + 32);
  out += kPrivateKeyPrefix;
  out += seed_text;
  // The members must stay in this order, privateKey, publicKey, role, because parse_key_file reads
  // the record back as canonical JSON.
  out += "\",\"publicKey\":\"";
  out += public_text;
  out += "\",\"role\":\"";
  out += role;
  out += "\"}";
  // The record holds the secret in clear text and is not wiped here; both callers put a Wipe on it
  // as soon as they receive it.
  return out;
}

// make_key_directory creates `dir` (mode 0700) when absent, durably in its parent: the key files
// written into it are synced, and must not vanish with their directory's entry on a power cut.
[[nodiscard]] Result<> make_key_directory(const std::string& dir) {
  // Trying mkdir first and looking at errno afterwards leaves no gap between a test for existence
  // and the creation.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A plain "keys" has an empty parent path, which stands for the current directory, hence the
    // "." below; "a/keys" syncs "a".
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    return in_context(dir, distribution::sync_directory(parent.empty() ? "." : parent));
  }
  // A directory that exists is accepted with the mode it has; 0700 applies only to one made here.
  if (errno != EEXIST) return std::unexpected(wrap(dir, distribution::os_error_value(errno)));
  return {};
}

[[nodiscard]] Result<> prepare_directory(const std::string& dir) {
  TRY(make_key_directory(dir));
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the directory's place is refused with
  // ENOTDIR even when it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(wrap(dir, distribution::os_error_value(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(wrap(dir, distribution::os_error_value(ENOTDIR)));
  // Refuse before generating anything, so a second run leaves the first set whole.
  for (const RoleLayout& layout : kRoleLayout) {
    for (std::size_t i = 0; i < layout.keys; ++i) {
      std::string path = join_path(dir, key_file_name(layout, i));
      // With lstat, a dangling link under a key's name counts as taken too.
      if (::lstat(path.c_str(), &st) == 0) return std::unexpected(wrap(path, distribution::os_error_value(EEXIST)));
    }
  }
  return {};
}

}  // namespace

// ---- Signers ------------------------------------------------------------------

Result<distribution::SignatureBytes> Signer::sign(std::string_view message) const {
  if (external) return external(message);
  return secret.sign(message);
}

Result<Signer> load_key_file(const std::string& path) {
  // The two empty arguments accept whichever layout role the record names and skip the comparison
  // with a key set; KeySet::use makes that comparison later.
  auto signer = TRY(load_signer(path, "", ""));
  // Here the file was named explicitly, so absence is an error, unlike in KeySet::signers, which
  // goes on to the next key.
  if (!signer) return std::unexpected(wrap(path, distribution::os_error_value(ENOENT)));
  return std::move(*signer);
}

// ---- SecretKey ----------------------------------------------------------------

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Moving an array copies its bytes, so the source is cleared by hand; otherwise each move would
// leave another copy of the key behind.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test, a self-assignment would zero the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// The seed stays the caller's to wipe. The public half that libsodium also returns is dropped, as
// public_key() can get it back from the secret key.
SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  SecretKey key;
  PublicKey public_key{};
  crypto_sign_seed_keypair(public_key.data(), key.bytes_.data(), seed.data());
  return key;
}

// libsodium's Ed25519 secret key is the seed followed by the public key, so this extracts stored
// bytes and does no curve arithmetic.
PublicKey SecretKey::public_key() const {
  PublicKey key{};
  crypto_sign_ed25519_sk_to_pk(key.data(), bytes_.data());
  return key;
}

// Makes a detached Ed25519 signature. It is deterministic: the same key and message give the same
// bytes again. The null argument declines the length, which is fixed.
distribution::SignatureBytes SecretKey::sign(std::string_view message) const {
  distribution::SignatureBytes signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), bytes_.data());
  return signature;
}

// ---- Key sets -------------------------------------------------------------------

bool looks_like_private_key(std::string_view head) { return head.starts_with(kPrivateKeyPrefix); }

// `index` counts from 0 and the name from 1: a role laid out with three keys gives NAME-1 to
// NAME-3, a role with one key just NAME, followed by the suffix. Creation, the check for existing
// files and KeySet::signers all rely on this one mapping.
std::string key_file_name(const RoleLayout& role, std::size_t index) {
  std::string name(role.name);
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on "-" + to_string(...).
  if (role.keys > 1) {
    name += '-';
    name += std::to_string(index + 1);
  }
  name += kPrivateKeySuffix;
  return name;
}

// Reads the public summary only. Private key files are first opened by signers(), so a set loads
// even when some or all of them are kept elsewhere.
Result<KeySet> KeySet::load(const std::string& dir) {
  std::string path = join_path(dir, kPublicSummaryName);
  auto bytes = read_document(path, distribution::kMaxRootBytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto roles = read_summary(*bytes);
  // The path is added here because parse errors do not carry it, while read_document's errors
  // above already do.
  if (!roles) return std::unexpected(wrap(path, std::move(roles).error()));
  KeySet set;
  set.dir_ = dir;
  set.roles_ = std::move(*roles);
  return set;
}

// Collects exactly `count` signers or fails. Keys given through use() come first, then key files
// in layout order until the count is reached. With a count of 2 and one key given, the first other
// key file that is present completes the list, and later files are not opened.
Result<std::vector<Signer>> KeySet::signers(std::string_view role, std::size_t count) const {
  const RoleLayout& layout = layout_of(role);
  const Role& keys = this->role(role);
  std::vector<Signer> found;
  std::set<std::string> taken;
  for (const auto& given : given_) {
    // Given keys beyond the count are passed over without an error.
    if (given->role != role || found.size() == count) continue;
    Signer& signer = found.emplace_back();
    signer.role = given->role;
    signer.file = given->file;
    signer.public_key = given->public_key;
    // The lambda holds a shared reference to the given signer, so the result can still sign after
    // the KeySet is gone, and the secret itself is not copied.
    signer.external = [given](std::string_view message) { return given->sign(message); };
    taken.insert(distribution::encode_base64(given->public_key));
  }
  // Index i selects both the file name and the expected public key. This relies on the summary
  // listing keys in the order create_key_set numbered the files, and on check_roles having made
  // the list as long as the layout says.
  for (std::size_t i = 0; i < layout.keys && found.size() < count; ++i) {
    // A key already given must not be loaded again from its file: it would fill two places in the
    // count but yield only one signature in sign_envelope.
    if (taken.contains(keys.keys[i])) continue;
    auto signer = TRY(load_signer(join_path(dir_, key_file_name(layout, i)), role, keys.keys[i]));
    if (signer) found.push_back(std::move(*signer));
  }
  if (found.size() < count) return fail("missing private keys of role " + std::string(role) + " in " + dir_);
  return found;
}

// Joins the partial summaries of several key holders into the complete roles of a root. The keys
// of a role end up in the order of the files, so giving the files in another order gives another
// key order.
Result<std::map<std::string, Role>> merge_public_keys(std::span<const std::string> files) {
  std::map<std::string, Role> roles;
  for (const std::string& file : files) {
    std::string bytes = TRY(read_document(file, distribution::kMaxRootBytes));
    for (auto& [name, role] : TRY(in_context(file, read_partial_summary(bytes)))) {
      Role& merged = roles[name];
      // Set from the layout, so a threshold written in a holder's file has no influence on the
      // result. layout_of is in order here because read_partial_summary has refused unknown names.
      merged.threshold = layout_of(name).threshold;
      merged.keys.insert(merged.keys.end(), role.keys.begin(), role.keys.end());
    }
  }
  for (const RoleLayout& layout : kRoleLayout) {
    // contains() is asked first so that operator[] does not add an empty role for a name nobody
    // supplied.
    const std::size_t have = roles.contains(std::string(layout.name)) ? roles[std::string(layout.name)].keys.size() : 0;
    // Tested ahead of check_roles to give a message with numbers: two files with one key each for
    // a role of three report 2 held and 3 needed.
    if (have != layout.keys) {
      return fail("the public keys given hold " + std::to_string(have) + " " + std::string(layout.name) +
                  " key(s); a root names exactly " + std::to_string(layout.keys) + " (" +
                  std::to_string(layout.threshold) + " of them sign)");
    }
  }
  // The counts match by now; what this still finds is a repeated key, for example from one file
  // given twice.
  TRY(check_roles(roles));
  return roles;
}

// Takes ownership of the signer and files it under the role whose key list holds its public key. A
// key outside the set is refused, since its signature would count for no role.
Result<> KeySet::use(Signer signer) {
  const std::string text = distribution::encode_base64(signer.public_key);
  for (const auto& given : given_) {
    // Counted once by the threshold, a key given twice would leave a signature missing.
    if (given->public_key == signer.public_key) {
      return fail("key " + distribution::key_id(signer.public_key) + " given twice");
    }
  }
  for (const auto& [name, role] : roles_) {
    if (std::find(role.keys.begin(), role.keys.end(), text) == role.keys.end()) continue;
    // A signer without a role takes the one found in the set; one that states a role must agree
    // with it.
    if (!signer.role.empty() && signer.role != name) {
      return fail("a key of role " + signer.role + " is the key set's " + name + " key");
    }
    // signers() selects given keys by this field, so it has to be filled before the signer is
    // stored as const.
    signer.role = name;
    given_.push_back(std::make_shared<const Signer>(std::move(signer)));
    return {};
  }
  return fail("key " + distribution::key_id(signer.public_key) + " is not in the key set " + dir_);
}

Result<std::string> create_key_set(const std::string& dir) {
  // libsodium must be initialised before random bytes are drawn. A negative result means failure;
  // 1 only says that it was initialised already.
  if (sodium_init() < 0) return fail("libsodium initialisation");
  TRY(prepare_directory(dir));
  std::map<std::string, Role> roles;
  std::string listing;
  for (const RoleLayout& layout : kRoleLayout) {
    Role& role = roles[std::string(layout.name)];
    role.threshold = layout.threshold;
    for (std::size_t i = 0; i < layout.keys; ++i) {
      std::array<std::uint8_t, 32> seed{};
      // Declared inside the loop, so each seed is wiped before the next one is drawn.
      Wipe wipe{seed.data(), seed.size()};
      randombytes_buf(seed.data(), seed.size());
      SecretKey secret = SecretKey::from_seed(seed);
      std::string record = private_key_record(secret, seed, layout.name);
      Wipe wipe_record{record.data(), record.size()};
      // Never replaces a file, so a key file that appeared after prepare_directory looked makes
      // this fail instead of being lost.
      TRY(write_new_private_file(join_path(dir, key_file_name(layout, i)), record));
      role.keys.push_back(distribution::encode_base64(secret.public_key()));
      // The listing holds public data only: file name, key identifier and public key, one line per
      // key.
      listing +=
          key_file_name(layout, i) + " " + distribution::key_id(secret.public_key()) + " " + role.keys.back() + "\n";
    }
  }
  // Written after all the private files, so the summary never names a key that has not been
  // stored. If a run stops before this point, KeySet::load finds no summary and refuses the
  // directory.
  std::string summary = TRY(write_summary(roles));
  TRY(write_output(join_path(dir, kPublicSummaryName), summary));
  return listing;
}

Result<std::string> create_single_key(const std::string& dir, std::string_view role) {
  if (sodium_init() < 0) return fail("libsodium initialisation");
  // Checked before the directory is made, so a mistyped role leaves nothing behind; it also makes
  // the layout_named dereference further down valid.
  if (layout_named(role) == nullptr) {
    return fail("--role " + std::string(role) + ": not a role (root, launcher, system, content or recovery)");
  }
  TRY(make_key_directory(dir));
  std::array<std::uint8_t, 32> seed{};
  Wipe wipe{seed.data(), seed.size()};
  randombytes_buf(seed.data(), seed.size());
  SecretKey secret = SecretKey::from_seed(seed);
  std::string record = private_key_record(secret, seed, role);
  Wipe wipe_record{record.data(), record.size()};
  const std::string id = distribution::key_id(secret.public_key());
  // Named by its identifier: several keys of one role may share a directory.
  const std::string name = std::string(role) + "-" + id.substr(0, 16) + std::string(kPrivateKeySuffix);
  // The holder's public summary lists every single key made in the directory.
  const std::string summary_path = join_path(dir, kPublicSummaryName);
  std::map<std::string, Role> listed;
  struct stat st{};
  // An existing summary is read and extended. If it cannot be read or parsed, the call fails here,
  // before any key file is written.
  if (::lstat(summary_path.c_str(), &st) == 0) {
    std::string bytes = TRY(read_document(summary_path, distribution::kMaxRootBytes));
    listed = TRY(in_context(summary_path, read_partial_summary(bytes)));
  }
  // Creates the role's entry on its first key and appends to it afterwards, so two keys made for
  // one role are both listed.
  Role& entry = listed[std::string(role)];
  entry.threshold = layout_named(role)->threshold;
  entry.keys.push_back(distribution::encode_base64(secret.public_key()));
  // Built before either write, so a failure to encode leaves the directory's files untouched. The
  // private key is then stored ahead of the summary that announces it.
  std::string summary = TRY(write_summary(listed));
  TRY(write_new_private_file(join_path(dir, name), record));
  TRY(write_output(summary_path, summary));
  return name + " " + id + " " + entry.keys.back() + "\n";
}

JsonValue roles_json(const std::map<std::string, Role>& roles) {
  JsonValue out = JsonValue::object();
  for (const auto& [name, role] : roles) out.set(name, distribution::role_value(role));
  return out;
}

// Signs the canonical bytes of `signed_value` alone, not the envelope around it, so signatures can
// be added or dropped without invalidating the rest. One failing signer fails the whole call.
Result<std::string> sign_envelope(const JsonValue& signed_value, std::span<const Signer* const> signers) {
  std::string message;
  TRY(distribution::write_canonical_json(signed_value, 0, message));
  distribution::SignatureMap endorsements;  // ordered by key identifier
  for (const Signer* signer : signers) {
    std::string id = distribution::key_id(signer->public_key);
    // A signer that appears twice, for instance when two lists are joined by signer_pointers, is
    // asked to sign once and gets one entry.
    if (endorsements.contains(id)) continue;
    endorsements.emplace(std::move(id), TRY(signer->sign(message)));
  }
  return envelope_with(signed_value, endorsements);
}

// Builds the envelope from signatures that already exist, needing no keys. The map's order fixes
// the order of the list, so the same signatures give the same bytes whatever order they were made
// in.
Result<std::string> envelope_with(const JsonValue& signed_value, const distribution::SignatureMap& signatures) {
  JsonValue::Array list;
  for (const auto& [id, signature] : signatures) {
    JsonValue endorsement = JsonValue::object();
    endorsement.set("keyId", JsonValue::string(id));
    endorsement.set("sig", JsonValue::string(distribution::encode_base64(signature)));
    list.push_back(std::move(endorsement));
  }
  JsonValue envelope = JsonValue::object();
  envelope.set("signatures", JsonValue::array(std::move(list)));
  envelope.set("signed", signed_value);
  std::string out;
  TRY(distribution::write_canonical_json(envelope, 0, out));
  return out;
}

// Loads the directory named by `option`, then adds the keys given singly. `option` must be
// non-empty and present in the arguments, as its value is dereferenced without a test.
Result<KeySet> load_keys(const ParsedArgs& args, std::string_view option) {
  std::string dir(*args.value(option));
  KeySet keys = TRY(in_context("--" + std::string(option) + " " + dir, KeySet::load(dir)));
  // The option for single keys is the directory option without its last letter: "keys" leads to
  // "--key". Renaming one option means renaming the other.
  const std::string key_option(option.substr(0, option.size() - 1));
  for (const std::string& given : args.values(key_option)) {
    const std::string context = "--" + key_option + " " + printable_key_name(given);
    Signer signer = TRY(in_context(context, open_signer(given)));
    // The signer is moved into the set, which rejects it if it is foreign, repeated or of another
    // role; the context tells the user which argument was at fault.
    TRY(in_context(context, keys.use(std::move(signer))));
  }
  return keys;
}

// The pointers borrow from both vectors, which must outlive the result and must not be resized
// while it is in use. Duplicates are kept, as sign_envelope drops them by identifier.
std::vector<const Signer*> signer_pointers(const std::vector<Signer>& a, const std::vector<Signer>& b) {
  std::vector<const Signer*> out;
  for (const Signer& s : a) out.push_back(&s);
  for (const Signer& s : b) out.push_back(&s);
  return out;
}

}  // namespace publish
