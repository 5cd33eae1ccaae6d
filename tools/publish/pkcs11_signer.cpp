// Signing inside a PKCS#11 token: p11-kit parses the URI, the module is opened with dlopen,
// and the key is found, logged in to and used through the module's own function list.

#include "pkcs11_signer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "commands.hpp"

namespace publish {
namespace {

using distribution::PublicKey;
using distribution::SignatureBytes;
using Bytes = std::vector<std::uint8_t>;

// Opens an Ed25519 private key held in a PKCS#11 token and returns a Signer whose callback signs
// inside that token. open_signer sends a URI to open_token_key and anything else to load_key_file.
// open_token_key goes through fixed steps: parse the URI, load the module, pick the token, open a
// session and log in, find the private key, read its public half. Login comes before the search
// because tokens commonly hide private keys until then. The callback owns a TokenKey, which shares
// a Session, which shares a Module, so the session closes before the module is finalised.
constexpr std::string_view kUriScheme = "pkcs11:";
// The longest PIN taken, in bytes. read_pin_file reads one byte more to notice a longer one;
// prompt_pin simply stops here.
constexpr std::size_t kPinLimit = 256;

#ifndef QUILVANE_P11_KIT_PROXY
// A bare file name, so dlopen looks for it on the library search path. The proxy module presents
// the tokens of the modules configured in p11-kit; a build can define another path.
#define QUILVANE_P11_KIT_PROXY "p11-kit-proxy.so"
#endif

[[nodiscard]] std::unexpected<Error> ck_fail(std::string_view call, CK_RV rv) {
  return fail(std::string(call) + ": " + p11_kit_strerror(rv));
}

// SecretText is a PIN: wiped when it goes away. Copied, never moved, between strings: a
// moved short string leaves its bytes behind in the source's own buffer.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  ~SecretText() { wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    // Without this test a self-move would wipe the only copy of the PIN.
    if (this != &other) {
      wipe();
      text_ = other.text_;
      other.wipe();
    }
    return *this;
  }
  CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(text_.data()); }
  CK_ULONG size() const { return text_.size(); }

 private:
  void wipe() {
    // The wipe must come before clear(), which sets the size to 0 and would leave nothing to
    // overwrite. sodium_memzero is used because a plain memset on memory about to be dropped may
    // be optimised away.
    sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }
  std::string text_;
};

// Uri owns a parsed URI.
struct UriFree {
  void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using Uri = std::unique_ptr<P11KitUri, UriFree>;

// ---- Modules ---------------------------------------------------------------------

// Module is one loaded and initialised module. Keys of one module share it: a module is
// initialised once per process, and its tokens' logins are shared by all its sessions.
// Finalised, it stays mapped: modules may leave threads or exit handlers behind that an
// unload would pull the code from under.
class Module {
 public:
  Module(std::string path, CK_FUNCTION_LIST* functions) : path_(std::move(path)), functions_(functions) {}
  // Pairs with the C_Initialize in open_module. Each Session holds a shared_ptr to its Module, so
  // no session of this file is still open when this runs.
  ~Module() { functions_->C_Finalize(nullptr); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  CK_FUNCTION_LIST& f() const { return *functions_; }

 private:
  std::string path_;
  // Points into the loaded library, which stays mapped after success, so it needs no freeing.
  CK_FUNCTION_LIST* functions_;
};

[[nodiscard]] Result<std::shared_ptr<Module>> open_module(const std::string& path) {
  // Weak pointers let keys opened from the same path share one Module without keeping it alive.
  // Once the last key is gone the entry is expired, and the next call loads and initialises the
  // module again.
  static std::map<std::string, std::weak_ptr<Module>> loaded;
  if (auto existing = loaded[path].lock()) return existing;
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of at a later call;
  // RTLD_LOCAL keeps the module's symbols from resolving those of other libraries.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; it may return null.
    const char* why = ::dlerror();
    return fail("cannot load the PKCS#11 module " + path + (why != nullptr ? std::string(": ") + why : ""));
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  // The tests run in this order so that a missing symbol is never called. Unloading happens only
  // on the failure paths, before a Module exists.
  if (get_list == nullptr || get_list(&functions) != CKR_OK || functions == nullptr) {
    ::dlclose(library);
    return fail(path + " is not a PKCS#11 module");
  }
  CK_C_INITIALIZE_ARGS init{};
  // Allows the module to use the operating system's own locks, so that it can be called from
  // several threads.
  init.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions->C_Initialize(&init);
  if (rv != CKR_OK) {
    ::dlclose(library);
    return std::unexpected(wrap("PKCS#11 module " + path, ck_fail("C_Initialize", rv).error()));
  }
  auto module = std::make_shared<Module>(path, functions);
  // Stored only after C_Initialize succeeded: a failed attempt leaves an empty entry, and a later
  // call tries afresh.
  loaded[path] = module;
  return module;
}

// ---- Tokens ----------------------------------------------------------------------

std::string padded_text(const CK_UTF8CHAR* field, std::size_t size) {
  // Token text fields have a fixed width and no terminator, so the length comes from the caller: a
  // 32-byte label holding "release" and 25 blanks becomes "release".
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// A token as find_token saw it. The flags in info decide in log_in whether and how to log in; the
// trimmed label serves messages only.
struct Token {
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
  std::string label;
};

[[nodiscard]] Result<std::vector<CK_SLOT_ID>> present_slots(const Module& module) {
  CK_ULONG count = 0;
  // With a null list the call only reports how many slots there are.
  CK_RV rv = module.f().C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return ck_fail("C_GetSlotList", rv);
  std::vector<CK_SLOT_ID> slots(count);
  // count goes in as the capacity and comes out as the number filled. If a token was removed since
  // the first call the resize below shortens the list; if one was added the call reports a buffer
  // that is too small, and that error is returned.
  rv = module.f().C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) return ck_fail("C_GetSlotList", rv);
  slots.resize(count);
  return slots;
}

// find_token gives the one present token the URI matches; the message lists what is there.
[[nodiscard]] Result<Token> find_token(const Module& module, P11KitUri* uri) {
  std::vector<Token> matching;
  std::string present;
  const CK_SLOT_ID wanted_slot = p11_kit_uri_get_slot_id(uri);
  for (CK_SLOT_ID slot : TRY(present_slots(module))) {
    CK_SLOT_INFO slot_info{};
    Token token;
    token.slot = slot;
    // A slot that stops answering, for instance because its token was just pulled out, is passed
    // over and does not fail the whole search.
    if (module.f().C_GetSlotInfo(slot, &slot_info) != CKR_OK) continue;
    if (module.f().C_GetTokenInfo(slot, &token.info) != CKR_OK) continue;
    if ((token.info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    token.label = padded_text(token.info.label, sizeof token.info.label);
    // Recorded before the URI is compared, so the error can also name the tokens that did not
    // match.
    present += (present.empty() ? "\"" : ", \"") + token.label + "\"";
    // p11-kit gives -1, cast to a slot id, when the URI names no slot.
    if (wanted_slot != static_cast<CK_SLOT_ID>(-1) && wanted_slot != slot) continue;
    if (p11_kit_uri_match_slot_info(uri, &slot_info) != 1) continue;
    if (p11_kit_uri_match_token_info(uri, &token.info) != 1) continue;
    matching.push_back(token);
  }
  // Several matches are refused instead of taking the first, so the token that signs never depends
  // on the order of the slots.
  if (matching.size() == 1) return matching.front();
  if (present.empty()) return fail("no token is present (module " + module.path() + ")");
  if (matching.empty()) return fail("no token present matches the URI (present: " + present + ")");
  return fail(std::to_string(matching.size()) + " tokens match the URI (" + present + "): name one with token=");
}

// Session closes its session when the last key using it goes.
class Session {
 public:
  Session(std::shared_ptr<Module> module, CK_SESSION_HANDLE handle) : module_(std::move(module)), handle_(handle) {}
  // The destructor body runs before module_ is released, so the module is still initialised for
  // this call.
  ~Session() { module_->f().C_CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CK_FUNCTION_LIST& f() const { return module_->f(); }
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  std::shared_ptr<Module> module_;
  CK_SESSION_HANDLE handle_;
};

// ---- PINs --------------------------------------------------------------------------

[[nodiscard]] Result<SecretText> read_pin_file(const std::string& source) {
  std::string path = source.starts_with("file:") ? source.substr(5) : source;
  if (path.starts_with("//")) path = path.substr(2);  // file:///run/pin
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(wrap("pin-source " + path, distribution::os_error_value(errno)));
  std::array<char, kPinLimit + 1> bytes{};
  ssize_t n = ::read(fd, bytes.data(), bytes.size());
  // Saved because close may change errno before the read error is reported.
  int saved = errno;
  ::close(fd);
  std::string_view pin(bytes.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.remove_suffix(1);
  SecretText secret(pin);
  // The secret is copied out first, since pin is a view into this buffer. The wipe comes ahead of
  // the error returns so that they leave no PIN bytes on the stack either.
  sodium_memzero(bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(wrap("pin-source " + path, distribution::os_error_value(saved)));
  // The limit counts the raw bytes, a trailing newline included: 256 characters and a newline make
  // 257 and are refused.
  if (static_cast<std::size_t>(n) > kPinLimit) return fail("pin-source " + path + ": longer than a PIN");
  return secret;
}

// prompt_pin asks on the terminal with echo off; without a terminal there is no one to ask.
[[nodiscard]] Result<SecretText> prompt_pin(const std::string& label) {
  if (::isatty(STDIN_FILENO) != 1) {
    return fail("token \"" + label +
                "\" needs a PIN: add pin-source=file:PATH to the URI, or run on a terminal to be asked");
  }
  // Echo goes off before the prompt shows: what is typed after it is never displayed.
  termios saved{};
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    // Only echo is cleared. Line editing stays on, so backspace works and the input arrives when
    // Enter is pressed.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  auto prompted = distribution::write_all(STDERR_FILENO, "PIN for token \"" + label + "\": ");
  std::array<char, kPinLimit> typed{};
  std::size_t used = 0;
  ssize_t n = 0;
  // Reads single bytes so that nothing after the newline is consumed. It ends at a newline, end of
  // input, an error or a full buffer; "1234" and Enter leave used at 4, the newline not counted.
  while (prompted && used < typed.size() && (n = ::read(STDIN_FILENO, &typed[used], 1)) == 1 && typed[used] != '\n') {
    ++used;
  }
  const int read_errno = errno;
  // Runs before any return that follows the prompt, or the terminal would be left without echo.
  // TCSAFLUSH also discards the unread rest of an overlong line, which the shell would otherwise
  // receive.
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  SecretText secret(std::string_view(typed.data(), used));
  sodium_memzero(typed.data(), typed.size());
  if (!prompted) return std::unexpected(std::move(prompted).error());
  (void)distribution::write_all(STDERR_FILENO, "\n");
  if (n < 0) return os_error(read_errno);
  return secret;
}

// pin_for gives the PIN the URI carries or points at, or asks for it.
[[nodiscard]] Result<SecretText> pin_for(const P11KitUri* uri, const std::string& label) {
  // A PIN in the URI wins over a pin-source, and the prompt is the last resort.
  if (const char* value = p11_kit_uri_get_pin_value(uri)) return SecretText(value);
  if (const char* source = p11_kit_uri_get_pin_source(uri)) return read_pin_file(source);
  return prompt_pin(label);
}

[[nodiscard]] Result<> check_login(CK_RV rv, const std::string& label) {
  // Login state belongs to the token and is shared by the process's sessions, so opening a second
  // key on the same token finds the user already logged in. That is a success.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  if (rv == CKR_PIN_INCORRECT) return fail("wrong PIN for token \"" + label + "\"");
  if (rv == CKR_PIN_LOCKED) return fail("the PIN of token \"" + label + "\" is locked");
  return ck_fail("C_Login", rv);
}

// ---- Objects -----------------------------------------------------------------------

[[nodiscard]] Result<std::vector<CK_OBJECT_HANDLE>> find_objects(const Session& s, std::vector<CK_ATTRIBUTE> want) {
  CK_RV rv = s.f().C_FindObjectsInit(s.handle(), want.data(), want.size());
  if (rv != CKR_OK) return ck_fail("C_FindObjectsInit", rv);
  std::vector<CK_OBJECT_HANDLE> found(2);  // two are enough to tell "several"
  CK_ULONG count = 0;
  rv = s.f().C_FindObjects(s.handle(), found.data(), found.size(), &count);
  // Called before rv is examined: a search left open would make the next C_FindObjectsInit on this
  // session fail.
  s.f().C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) return ck_fail("C_FindObjects", rv);
  found.resize(count);
  return found;
}

// attribute gives an attribute's bytes, or nullopt when the object has none to give.
std::optional<Bytes> attribute(const Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // A null pValue asks for the length only; the second call below fills a buffer of that size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (s.f().C_GetAttributeValue(s.handle(), object, &a, 1) != CKR_OK) return std::nullopt;
  // This marker is the largest CK_ULONG, not a length, and must not reach the vector's
  // constructor.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  if (s.f().C_GetAttributeValue(s.handle(), object, &a, 1) != CKR_OK) return std::nullopt;
  value.resize(a.ulValueLen);
  return value;
}

// The attributes it hands out point at its own object_class and key_type and into the URI. Both
// the template and the URI must therefore outlive each search that uses them, and the template
// must not be moved meanwhile.
struct KeyTemplate {
  CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
  CK_KEY_TYPE key_type = CKK_EC_EDWARDS;
  std::vector<CK_ATTRIBUTE> named;  // label and id, pointing into the URI

  std::vector<CK_ATTRIBUTE> attributes(bool with_type) {
    std::vector<CK_ATTRIBUTE> out = named;
    out.push_back({CKA_CLASS, &object_class, sizeof object_class});
    if (with_type) out.push_back({CKA_KEY_TYPE, &key_type, sizeof key_type});
    return out;
  }
};

[[nodiscard]] Result<KeyTemplate> key_template(P11KitUri* uri) {
  KeyTemplate t;
  if (const CK_ATTRIBUTE* type = p11_kit_uri_get_attribute(uri, CKA_CLASS)) {
    CK_OBJECT_CLASS given = 0;
    // A value of the wrong length leaves given at 0, which is not the private key class either, so
    // it is refused as well.
    if (type->ulValueLen == sizeof given) std::memcpy(&given, type->pValue, sizeof given);
    if (given != CKO_PRIVATE_KEY) return fail("the URI names an object that is not a private key");
  }
  // Attributes the URI lacks are left out of the search. With neither label nor id the search
  // covers all Ed25519 candidates on the token, and find_private_key insists on a single one.
  for (CK_ATTRIBUTE_TYPE name : {CKA_LABEL, CKA_ID}) {
    if (const CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, name)) t.named.push_back(*a);
  }
  return t;
}

[[nodiscard]] Result<CK_OBJECT_HANDLE> find_private_key(const Session& s, P11KitUri* uri, const std::string& label) {
  KeyTemplate t = TRY(key_template(uri));
  auto found = TRY(find_objects(s, t.attributes(true)));
  if (found.size() == 1) return found.front();
  if (found.size() > 1) {
    return fail("several Ed25519 private keys on token \"" + label + "\" match the URI: name one with object= or id=");
  }
  // This second search, without the key type, only picks the better message: a key of another
  // type, or no key at all.
  if (!TRY(find_objects(s, t.attributes(false))).empty()) {
    return fail("the private key the URI names on token \"" + label + "\" is not an Ed25519 key");
  }
  return fail("no private key on token \"" + label + "\" matches the URI");
}

// Tokens may name the curve in CKA_EC_PARAMS by object identifier or by the string "edwards25519".
// The comparison is byte for byte, so another encoding is refused.
bool is_ed25519_params(const Bytes& p) {
  static const Bytes kOid = {0x06, 0x03, 0x2b, 0x65, 0x70};  // 1.3.101.112
  static const Bytes kName = {0x13, 0x0c, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'};
  return p == kOid || p == kName;
}

// point_bytes takes the 32 key bytes out of CKA_EC_POINT: a DER OCTET STRING, or bare.
std::optional<PublicKey> point_bytes(const Bytes& point) {
  PublicKey key{};
  // The lengths tell the forms apart: 32 bytes are a bare key whatever its first byte, while 34
  // bytes must begin with the octet string tag and the length 32.
  if (point.size() == key.size()) {
    std::copy(point.begin(), point.end(), key.begin());
  } else if (point.size() == key.size() + 2 && point[0] == 0x04 && point[1] == key.size()) {
    std::copy(point.begin() + 2, point.end(), key.begin());
  } else {
    return std::nullopt;
  }
  return key;
}

// public_key_of reads the key's public half from its public key object (same CKA_ID), or from
// the private key object where a token keeps it there.
[[nodiscard]] Result<PublicKey> public_key_of(const Session& s, CK_OBJECT_HANDLE private_key,
                                              const std::string& label) {
  std::optional<Bytes> point;
  std::optional<Bytes> params = attribute(s, private_key, CKA_EC_PARAMS);
  // An empty id is not searched for, since it could match a public key that has nothing to do with
  // this one.
  if (std::optional<Bytes> id = attribute(s, private_key, CKA_ID); id && !id->empty()) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_EC_EDWARDS;
    auto found = TRY(find_objects(
        s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_ID, id->data(), id->size()}}));
    // Two public keys with the same id are ambiguous; neither is used, and the private key object
    // is asked instead.
    if (found.size() == 1) {
      point = attribute(s, found.front(), CKA_EC_POINT);
      if (!params) params = attribute(s, found.front(), CKA_EC_PARAMS);
    }
  }
  if (!point) point = attribute(s, private_key, CKA_EC_POINT);
  // CKK_EC_EDWARDS also covers other Edwards curves, so the key type alone does not prove Ed25519.
  // Missing parameters are tolerated; the point's length is still checked below.
  if (params && !is_ed25519_params(*params)) {
    return fail("the key the URI names on token \"" + label + "\" is an Edwards key but not Ed25519");
  }
  if (!point) {
    return fail("token \"" + label + "\" shows no public key for the key the URI names (a public key object " +
                "with the same id is needed)");
  }
  std::optional<PublicKey> key = point_bytes(*point);
  if (!key) return fail("the public key of the key the URI names on token \"" + label + "\" is not Ed25519");
  // The decoded result is dropped. The round trip through base64 is there so that
  // decode_public_key can reject the key.
  TRY(distribution::decode_public_key(distribution::encode_base64(*key)));
  return *key;
}

// ---- Signing -------------------------------------------------------------------------

// TokenKey signs with one private key inside its token.
class TokenKey {
 public:
  TokenKey(std::shared_ptr<Session> session, CK_OBJECT_HANDLE key, PublicKey public_key, std::string label,
           bool always_authenticate, SecretText pin)
      : session_(std::move(session)),
        key_(key),
        public_key_(public_key),
        label_(std::move(label)),
        always_authenticate_(always_authenticate),
        pin_(std::move(pin)) {}

  // sign checks the token's signature before giving it out: a token that signs with
  // another key than it shows, or a damaged signature, fails here, not at the clients.
  [[nodiscard]] Result<SignatureBytes> sign(std::string_view message) {
    // No mechanism parameter means plain Ed25519, without prehash or context, which is what the
    // libsodium check below expects.
    CK_MECHANISM mechanism{CKM_EDDSA, nullptr, 0};
    CK_RV rv = f().C_SignInit(session_->handle(), &mechanism, key_);
    if (rv != CKR_OK) return ck_fail("C_SignInit", rv);
    // This login authorises only the signing operation in progress, so it has to fall between
    // C_SignInit and C_Sign and be repeated for each signature.
    if (always_authenticate_) {
      // No PIN kept: a PIN pad asks for it itself.
      CK_UTF8CHAR_PTR pin = pin_.size() == 0 ? nullptr : pin_.data();
      TRY(check_login(f().C_Login(session_->handle(), CKU_CONTEXT_SPECIFIC, pin, pin_.size()), label_));
    }
    SignatureBytes signature{};
    // Goes in as the room available and comes back as the bytes written; any other length than a
    // full signature is refused below.
    CK_ULONG length = signature.size();
    auto* data = const_cast<CK_BYTE_PTR>(reinterpret_cast<const CK_BYTE*>(message.data()));
    rv = f().C_Sign(session_->handle(), data, message.size(), signature.data(), &length);
    if (rv != CKR_OK) return ck_fail("C_Sign", rv);
    if (length != signature.size() ||
        crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), public_key_.data()) != 0) {
      return fail("the signature of token \"" + label_ + "\" does not verify under the key's public key");
    }
    return signature;
  }

 private:
  CK_FUNCTION_LIST& f() const { return session_->f(); }

  std::shared_ptr<Session> session_;
  // The handle was obtained through session_, which is held alongside it so that the session stays
  // open.
  CK_OBJECT_HANDLE key_;
  PublicKey public_key_;
  std::string label_;
  bool always_authenticate_;
  SecretText pin_;  // kept only for keys that ask for it at every signature
};

// check_query refuses query attributes p11-kit keeps as vendor queries: a misspelt
// pin-source would otherwise fall through to a prompt, a misspelt module-path to the proxy.
[[nodiscard]] Result<> check_query(std::string_view text) {
  std::size_t mark = text.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = text.substr(mark + 1);
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    // The min covers the last item, which has no "&" after it. For "pin-source=a&x=1" the first
    // pass removes 13 characters; the second has an item of 3 and removes 3, not 4.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    std::string_view name = item.substr(0, item.find('='));
    if (name != "pin-value" && name != "pin-source" && name != "module-path") {
      return fail("the URI has a query attribute this tool does not know: " + std::string(name));
    }
  }
  return {};
}

[[nodiscard]] Result<Uri> parse_uri(std::string_view text) {
  TRY(check_query(text));
  Uri uri(p11_kit_uri_new());
  int code = p11_kit_uri_parse(std::string(text).c_str(), P11_KIT_URI_FOR_ANY, uri.get());
  if (code != P11_KIT_URI_OK) return fail(std::string("not a PKCS#11 URI: ") + p11_kit_uri_message(code));
  // A misspelt attribute would widen the match to keys it was meant to exclude.
  if (p11_kit_uri_any_unrecognized(uri.get()) != 0) return fail("the URI has an attribute this tool does not know");
  return uri;
}

// pin is an output: it is filled only when this tool obtains the PIN itself, and stays empty when
// no login is needed or the token asks on its own.
[[nodiscard]] Result<std::shared_ptr<Session>> log_in(std::shared_ptr<Module> module, const Token& token,
                                                      P11KitUri* uri, SecretText& pin) {
  CK_SESSION_HANDLE handle = 0;
  // PKCS#11 requires the serial flag. Without the read-write flag the session is read-only, which
  // is enough for finding a key and signing.
  CK_RV rv = module->f().C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return ck_fail("C_OpenSession", rv);
  // Wrapped at once, so that each later return, errors included, closes the session.
  auto session = std::make_shared<Session>(module, handle);
  if ((token.info.flags & CKF_LOGIN_REQUIRED) == 0) return session;
  // A PIN or pin-source in the URI takes precedence over the token's own way of asking.
  if ((token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 && p11_kit_uri_get_pin_value(uri) == nullptr &&
      p11_kit_uri_get_pin_source(uri) == nullptr) {
    // A PIN pad or a touch: the token asks, not this tool.
    TRY(check_login(module->f().C_Login(handle, CKU_USER, nullptr, 0), token.label));
    return session;
  }
  pin = TRY(pin_for(uri, token.label));
  TRY(check_login(module->f().C_Login(handle, CKU_USER, pin.data(), pin.size()), token.label));
  return session;
}

}  // namespace

bool is_token_uri(std::string_view key) { return key.starts_with(kUriScheme); }

// Replaces the value of each pin-value up to the next "&" or the end:
// "pkcs11:token=a?pin-value=1234&module-path=m" becomes
// "pkcs11:token=a?pin-value=...&module-path=m". A key file path is returned unchanged.
std::string printable_key_name(std::string_view key) {
  if (!is_token_uri(key)) return std::string(key);
  std::string out(key);
  for (std::size_t at = out.find("pin-value="); at != std::string::npos; at = out.find("pin-value=", at + 1)) {
    std::size_t start = at + std::string_view("pin-value=").size();
    std::size_t end = out.find('&', start);
    out.replace(start, (end == std::string::npos ? out.size() : end) - start, "...");
  }
  return out;
}

Result<Signer> open_token_key(std::string_view text) {
  // Calling this again after main did is harmless: it returns 1 then, and only a negative result
  // is a failure.
  if (sodium_init() < 0) return fail("libsodium initialisation");
  Uri uri = TRY(parse_uri(text));
  const char* module_path = p11_kit_uri_get_module_path(uri.get());
  std::shared_ptr<Module> module = TRY(open_module(module_path != nullptr ? module_path : QUILVANE_P11_KIT_PROXY));
  Token token = TRY(find_token(*module, uri.get()));
  SecretText pin;
  std::shared_ptr<Session> session = TRY(log_in(module, token, uri.get(), pin));
  CK_OBJECT_HANDLE key = TRY(find_private_key(*session, uri.get(), token.label));
  std::optional<Bytes> always = attribute(*session, key, CKA_ALWAYS_AUTHENTICATE);
  // The attribute is a one-byte boolean. A token that does not give it is treated as not asking
  // for the PIN at each signature.
  const bool always_authenticate = always && always->size() == 1 && (*always)[0] != CK_FALSE;
  // Assigning an empty secret wipes the PIN as soon as it is known that signing will not need it
  // again.
  if (!always_authenticate) pin = SecretText();
  Signer signer;
  // The printable form is used because this name also goes into the context of signing errors.
  signer.file = printable_key_name(text);
  signer.public_key = TRY(public_key_of(*session, key, token.label));
  auto token_key =
      std::make_shared<TokenKey>(session, key, signer.public_key, token.label, always_authenticate, std::move(pin));
  signer.external = [token_key, name = signer.file](std::string_view message) {
    return in_context(name, token_key->sign(message));
  };
  return signer;
}

// The scheme test is case-sensitive, so "PKCS11:..." is taken for a file path.
Result<Signer> open_signer(std::string_view key) {
  if (is_token_uri(key)) return open_token_key(key);
  return load_key_file(std::string(key));
}

}  // namespace publish
