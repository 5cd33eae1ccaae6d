#pragma once
// Keys that never leave a PKCS#11 token (an OpenPGP card through OpenSC, a YubiHSM 2, a
// Nitrokey HSM, SoftHSM2 in tests). A token key is named by an RFC 7512 URI,
// "pkcs11:token=release;object=root-1?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/run/pin",
// and signs inside the token with CKM_EDDSA (Ed25519). Without module-path the p11-kit proxy
// loads the modules the system registers; without pin-value or pin-source the PIN is asked
// for on the terminal.

#include <string>
#include <string_view>

#include "key_set.hpp"

namespace publish {

// is_token_uri: `key` is a PKCS#11 URI, not the path of a key file.
bool is_token_uri(std::string_view key);

// printable_key_name gives `key` fit for messages: a URI loses its pin-value.
std::string printable_key_name(std::string_view key);

// open_token_key loads the module, finds the one token and the one Ed25519 private key the
// URI names, logs in and reads the key's public half. The signer's role is empty (the key set
// or the document it signs places it); its signatures are checked against the public key
// before they are given out. Errors say what is wrong in words: a module that does not load,
// no such token present, a wrong or missing PIN, no such key or several.
[[nodiscard]] distribution::Result<Signer> open_token_key(std::string_view uri);

// open_signer opens a key given on its own: a PKCS#11 URI, or else a private key file.
[[nodiscard]] distribution::Result<Signer> open_signer(std::string_view key);

}  // namespace publish
