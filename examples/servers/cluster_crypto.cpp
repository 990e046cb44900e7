/*
 * Implements the cluster's key handling on libsodium, with no state of its own. A sender seals the
 * cluster key and name for a receiver's KeyMaterial, and the receiver opens that box with the
 * private key and nonce kept from NewExchangeKeys. Both sides derive the same box nonce through
 * BoxNonce. Signing and cluster-key encryption never use the cluster key directly: each uses a
 * subkey derived by Subkey under its own id. Every binary result leaves as base64, and every
 * binary input is decoded with its size checked before any primitive sees it.
 */
#include "cluster_crypto.h"

#include <sodium.h>

#include <algorithm>

#include "base64.h"

namespace example::cluster {

namespace {

constexpr std::size_t kNonceBytes = crypto_box_NONCEBYTES;
// 16 bytes of check value encode to 24 base64 characters.
constexpr std::size_t kCheckValueBytes = 16;
constexpr std::size_t kMaxNameBytes = 64;
// Subkey ids must stay distinct and fixed: changing one changes the derived key, and signatures or
// data made under the old key stop verifying or decrypting.
constexpr std::uint64_t kSigningSubkey = 1;
constexpr std::uint64_t kDataSubkey = 2;
// crypto_kdf takes exactly crypto_kdf_CONTEXTBYTES characters; the extra array slot holds the
// literal's NUL.
constexpr char kSubkeyContext[crypto_kdf_CONTEXTBYTES + 1] = "aaiclust";
constexpr std::string_view kCheckValueText = "aai cluster key check value";
// Bound into every data cipher text as associated data, so a change here makes all existing values
// fail to decrypt.
constexpr std::string_view kDataAssociated = "aai cluster data v1";
constexpr std::size_t kDataNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kDataTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// This lets one 32-byte value be the cluster key, the kdf master key, and the size of each subkey.
static_assert(kKeyBytes == crypto_auth_KEYBYTES && kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES &&
                  kKeyBytes == crypto_kdf_KEYBYTES,
              "one cluster key serves every primitive through its subkeys");

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

SecretBytes Subkey(const SecretBytes& clusterKey, std::uint64_t id) {
    SecretBytes subkey(kKeyBytes);
    crypto_kdf_derive_from_key(subkey.data(), subkey.size(), id, kSubkeyContext, clusterKey.data());
    return subkey;
}

SecretBytes RandomBytes(std::size_t size) {
    SecretBytes bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// The box's nonce: both sides' nonces hashed into one.
SecretBytes BoxNonce(const SecretBytes& receiverNonce, const SecretBytes& senderNonce) {
    // Receiver nonce first, then sender nonce. SealFor and OpenWith both pass them in that order,
    // so both sides hash the same 48 bytes into the same 24-byte nonce.
    SecretBytes both(receiverNonce.data(), receiverNonce.size());
    both.resize(receiverNonce.size() + senderNonce.size());
    std::copy(senderNonce.data(), senderNonce.data() + senderNonce.size(), both.data() + receiverNonce.size());
    SecretBytes nonce(kNonceBytes);
    crypto_generichash(nonce.data(), nonce.size(), both.data(), both.size(), nullptr, 0);
    return nonce;
}

}  // namespace

SecretBytes NewClusterKey() { return RandomBytes(kKeyBytes); }

// The cluster key is BLAKE2b's key and the fixed text is the message, so the value depends on the
// key without containing it.
std::string CheckValue(const SecretBytes& clusterKey) {
    unsigned char value[kCheckValueBytes];
    crypto_generichash(value, sizeof value, Bytes(kCheckValueText), kCheckValueText.size(), clusterKey.data(),
                       clusterKey.size());
    return ToBase64(value, sizeof value);
}

bool IsValidClusterName(std::string_view name) {
    // Each byte must be printable ASCII, 0x20 to 0x7e. For example "a b" passes, while " ab", an
    // empty name and a 65-byte name do not.
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == ' ' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

ExchangeKeys NewExchangeKeys() {
    ExchangeKeys keys;
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    keys.privateKey = SecretBytes(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(publicKey, keys.privateKey.data());
    keys.nonce = RandomBytes(kNonceBytes);
    keys.material = KeyMaterial(ToBase64(publicKey, sizeof publicKey), ToBase64(keys.nonce));
    return keys;
}

std::optional<ClusterInfo> SealFor(const Membership& membership, const KeyMaterial& material) {
    const auto receiverKey = FromBase64OfSize(material.getReceiverPublicKey(), crypto_box_PUBLICKEYBYTES);
    const auto receiverNonce = FromBase64OfSize(material.getReceiverNonce(), kNonceBytes);
    if (!receiverKey || !receiverNonce) return std::nullopt;

    // The plain text is the 32 key bytes followed by the name. With a 16-character name it is 48
    // bytes, and sealed is 32 + 48 = 80 bytes.
    SecretBytes plain(membership.key.data(), membership.key.size());
    plain.resize(kKeyBytes + membership.name.size());
    std::copy(membership.name.begin(), membership.name.end(), plain.data() + kKeyBytes);

    SecretBytes ephemeralPrivate(crypto_box_SECRETKEYBYTES);
    SecretBytes sealed(crypto_box_PUBLICKEYBYTES + plain.size());  // ephemeral public key || cipher text
    // The ephemeral public key is written straight into the first 32 bytes of sealed, which
    // OpenWith later reads back as the sender's key.
    crypto_box_keypair(sealed.data(), ephemeralPrivate.data());
    const SecretBytes senderNonce = RandomBytes(kNonceBytes);
    unsigned char mac[crypto_box_MACBYTES];
    if (crypto_box_detached(sealed.data() + crypto_box_PUBLICKEYBYTES, mac, plain.data(), plain.size(),
                            BoxNonce(*receiverNonce, senderNonce).data(), receiverKey->data(),
                            ephemeralPrivate.data()) != 0)
        return std::nullopt;  // a public key of low order: no shared secret with it
    // The arguments are, in order, key, name in clear, tag and sender nonce, the same order
    // generateNewClusterInfo uses.
    return ClusterInfo(ToBase64(sealed), membership.name, ToBase64(mac, sizeof mac), ToBase64(senderNonce));
}

std::optional<Membership> OpenWith(const ClusterInfo& info, const ExchangeKeys& own) {
    const auto sealed = FromBase64(info.getKey());
    const auto mac = FromBase64OfSize(info.getTag(), crypto_box_MACBYTES);
    const auto senderNonce = FromBase64OfSize(info.getSenderNonce(), kNonceBytes);
    // The box must hold more than 32 key bytes, so a boxed empty name is refused before any
    // decryption.
    if (!sealed || !mac || !senderNonce || sealed->size() <= crypto_box_PUBLICKEYBYTES + kKeyBytes) return std::nullopt;
    SecretBytes plain(sealed->size() - crypto_box_PUBLICKEYBYTES);
    // The MAC is checked before anything is written out, so a forged or damaged box leaves plain
    // unused.
    if (crypto_box_open_detached(plain.data(), sealed->data() + crypto_box_PUBLICKEYBYTES, mac->data(), plain.size(),
                                 BoxNonce(own.nonce, *senderNonce).data(), sealed->data(),
                                 own.privateKey.data()) != 0)
        return std::nullopt;
    Membership membership{SecretBytes(plain.data(), kKeyBytes),
                          std::string(reinterpret_cast<const char*>(plain.data()) + kKeyBytes, plain.size() - kKeyBytes)};
    // The clear name must equal the boxed one byte for byte, and the boxed name must also pass the
    // naming rule.
    if (membership.name != info.getClusterName() || !IsValidClusterName(membership.name)) return std::nullopt;
    return membership;
}

std::string Sign(const SecretBytes& clusterKey, std::string_view data) {
    const SecretBytes key = Subkey(clusterKey, kSigningSubkey);
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, Bytes(data), data.size(), key.data());
    return ToBase64(mac, sizeof mac);
}

bool IsValidSignature(const SecretBytes& clusterKey, std::string_view data, std::string_view signature) {
    const auto mac = FromBase64OfSize(signature, crypto_auth_BYTES);
    if (!mac) return false;
    const SecretBytes key = Subkey(clusterKey, kSigningSubkey);
    return crypto_auth_verify(mac->data(), Bytes(data), data.size(), key.data()) == 0;
}

SecretBytes DataKey(const SecretBytes& clusterKey) { return Subkey(clusterKey, kDataSubkey); }

std::string Encrypt(const SecretBytes& key, std::string_view data) {
    // The layout is nonce || cipher text || tag. A 5-byte input gives 24 + 5 + 16 = 45 bytes,
    // which is 60 base64 characters.
    SecretBytes sealed(kDataNonceBytes + data.size() + kDataTagBytes);
    randombytes_buf(sealed.data(), kDataNonceBytes);
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kDataNonceBytes, &size, Bytes(data), data.size(),
                                               Bytes(kDataAssociated), kDataAssociated.size(), nullptr,
                                               sealed.data(), key.data());
    return ToBase64(sealed);
}

std::optional<SecretBytes> Decrypt(const SecretBytes& key, std::string_view text) {
    const auto sealed = FromBase64(text);
    // 40 bytes is the smallest valid value, a nonce and a tag around empty data.
    if (!sealed || sealed->size() < kDataNonceBytes + kDataTagBytes) return std::nullopt;
    SecretBytes plain(sealed->size() - kDataNonceBytes - kDataTagBytes);
    unsigned long long size = 0;
    // The length passed includes the 16-byte tag that follows the cipher text.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &size, nullptr, sealed->data() + kDataNonceBytes,
                                                   sealed->size() - kDataNonceBytes, Bytes(kDataAssociated),
                                                   kDataAssociated.size(), sealed->data(), key.data()) != 0)
        return std::nullopt;
    return plain;
}

}  // namespace example::cluster
