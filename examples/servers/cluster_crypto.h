// The cryptography of cluster security, apart from its state: every value here is a libsodium
// primitive's, and every binary value in or out is base64 (base64.h).
//
// Key exchange (the receiving controller R, the sending controller S):
//   1. R makes a fresh X25519 key pair and a random 24-byte nonce; the public key and the nonce are
//      its KeyMaterial.
//   2. S makes an ephemeral X25519 key pair of its own and a random 24-byte sender nonce, and boxes
//      (crypto_box_detached: X25519, XSalsa20-Poly1305) the cluster key followed by the cluster's
//      name for R's public key, under the nonce BLAKE2b-24(receiver nonce || sender nonce), so that
//      the box is bound to that KeyMaterial and both sides' freshness. The ClusterInfo carries
//      key = base64(ephemeral public key || cipher text), tag = base64(Poly1305 MAC),
//      senderNonce = base64(sender nonce), clusterName = the name in clear.
//   3. R opens the box with its private key; a forged or damaged tag, key or nonce fails to open.
//      The name in clear must equal the boxed one.
// Cluster information outside an exchange (generated, or imported directly) carries the key
// itself in base64 and, as tag, the key's check value BLAKE2b-128 keyed by the cluster key over a
// fixed text: it tells a damaged or mistyped key from the right one and reveals nothing of it.
//
// Signatures are HMAC-SHA-512-256 (crypto_auth) under a subkey of the cluster key; data is
// encrypted with XChaCha20-Poly1305 as base64(nonce || cipher text || tag), under a caller's
// 32-byte key or another subkey of the cluster key (crypto_kdf), so that no key serves two uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aai/aai.h"
#include "secret_bytes.h"

namespace example::cluster {

using zel::iface::aai::ClusterInfo;
using zel::iface::aai::KeyMaterial;

constexpr std::size_t kKeyBytes = 32;

// A cluster's key and name.
struct Membership {
    SecretBytes key;
    std::string name;
};

// A receiver's half of an exchange: the KeyMaterial given out and the private key kept for it.
struct ExchangeKeys {
    KeyMaterial material;
    SecretBytes privateKey;
    SecretBytes nonce;
};

SecretBytes NewClusterKey();
// The key's check value, base64.
std::string CheckValue(const SecretBytes& clusterKey);
// Whether `name` may name a cluster: 1 to 64 printable ASCII characters, no space at either end.
bool IsValidClusterName(std::string_view name);

ExchangeKeys NewExchangeKeys();
// `membership` boxed for the receiver of `material`; none when the material is no public key and
// nonce of the right sizes in base64.
std::optional<ClusterInfo> SealFor(const Membership& membership, const KeyMaterial& material);
// What `info` boxed for `own`; none when it does not open (forged, damaged, or for other keys).
std::optional<Membership> OpenWith(const ClusterInfo& info, const ExchangeKeys& own);

std::string Sign(const SecretBytes& clusterKey, std::string_view data);
bool IsValidSignature(const SecretBytes& clusterKey, std::string_view data, std::string_view signature);

// The subkey of the cluster key that data is encrypted with.
SecretBytes DataKey(const SecretBytes& clusterKey);
std::string Encrypt(const SecretBytes& key, std::string_view data);
// The plain text; none when `text` is no intact value under `key`.
std::optional<SecretBytes> Decrypt(const SecretBytes& key, std::string_view text);

}  // namespace example::cluster
