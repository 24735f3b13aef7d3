#pragma once
// What the updater reads from outside the program: versions, the update
// manifest, addresses, and the minisign public key and signature files.

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "core/error.hpp"
#include "lib/updater.hpp"

namespace kasmo {

// A semantic version.
struct SemVer {
  std::array<std::string, 3> core;  // major, minor, patch
  std::vector<std::string> pre;     // pre-release identifiers; build metadata is dropped
  std::string text;                 // as given, without a leading "v"
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", optionally after a "v".
Result<SemVer> parse_version(std::string_view given);

// Semantic-version precedence: the core numbers, then a version with a
// pre-release below the same one without; identifiers compare one by one,
// numbers by value and below words, words in ASCII order, and a shorter list
// is below a longer one that it begins.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// What the updater fetches must come over https. Plain http is taken only for
// a loopback host, whose traffic never leaves the machine, and only in an
// update that began on a loopback host: `first` is the address the update
// began with (the configured manifest address). Every later address, each
// redirect and the manifest's download address, is held to that rule, so that
// a remote update host can never send the program to a service of this machine.
Result<void> check_update_address(const std::string& url, const std::string& first);

// The update that the manifest text `body` offers for this platform when its
// version is above `current`; nothing when it is not.
Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view body, const SemVer& current);

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 hash of the file; "Ed": over the file
  MinisignKeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The configured key: base64 of a minisign public-key file (comment line, then
// the base64 of "Ed" + key id + Ed25519 key).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

// The manifest's signature: base64 of a minisign signature file (untrusted
// comment, signature line, trusted comment, global signature line).
Result<MinisignSignature> parse_minisign_signature(std::string_view manifest_value);

// Everything that can be checked before a byte is downloaded: the key ids and
// the trusted comment's signature (over the signature and the comment).
Result<void> check_signature_frame(const MinisignPublicKey& key, const MinisignSignature& sig);

}  // namespace kasmo
