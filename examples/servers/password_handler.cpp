/*
 * Implements the password handler over two stored forms: one-way argon2id hashes, made and checked
 * by functions declared in password_hash.h, and two-way values sealed under a key loaded once in
 * the constructor. Each entry point first tells the form apart, testing IsPasswordHash before the
 * two-way prefix, then goes to the hash functions or to Seal and Open. Stored values come from
 * clients, so work is bounded before it starts: a hash must pass CostWithinBounds before it is
 * verified, and Open rejects values too long for anything Seal can produce. Plain texts live in
 * SecretBytes, wiped when they go out of scope.
 */
#include "password_handler.h"

#include <sodium.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "base64.h"
#include "key_file.h"

namespace example {

namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Used by encrypt only; validatePassword returns false for an overlong password instead of
// throwing.
void CheckLength(const std::string& password) {
    if (password.size() > PasswordHandler::kMaxPasswordBytes)
        throw std::invalid_argument("a password may have at most " +
                                    std::to_string(PasswordHandler::kMaxPasswordBytes) + " bytes");
}

// The number that follows `key` in `text` (as in "m=65536,"), or none.
std::optional<unsigned long long> NumberAfter(std::string_view text, std::string_view key) {
    // Only the first occurrence of `key` is read; for "$argon2id$v=19$m=65536,t=2,p=1$..." and
    // "$m=" the result is 65536.
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    unsigned long long value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // Twelve digits stay below 10^12, so `value * 10` can never overflow an unsigned long
        // long.
        if (digits == 12) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // The key was found but no digit follows it, as in "$m=,": no number.
    if (digits == 0) return std::nullopt;
    return value;
}

// Whether checking `hash` costs no more than a hash this service would make at most. The stored
// value comes from the client, and a hash carries its own cost: one that asks for gigabytes and
// thousands of passes would make a single call tie up the service.
bool CostWithinBounds(std::string_view hash) {
    // The libsodium limit is in bytes while the hash's m= is in KiB, hence the division by 1024.
    constexpr unsigned long long kMaxMemoryKiB = crypto_pwhash_MEMLIMIT_MODERATE / 1024;
    constexpr unsigned long long kMaxPasses = crypto_pwhash_OPSLIMIT_SENSITIVE;
    const auto memory = NumberAfter(hash, "$m=");
    const auto passes = NumberAfter(hash, ",t=");
    const auto lanes = NumberAfter(hash, ",p=");
    // A missing parameter fails the check, and only one lane is accepted.
    return memory && passes && lanes && *memory <= kMaxMemoryKiB && *passes <= kMaxPasses && *lanes == 1;
}

}  // namespace

PasswordHandler::PasswordHandler(std::filesystem::path stateDir, HashCost cost)
    : cost_(cost), key_([&] {
          InitCrypto();
          // The key file holds crypto_aead_xchacha20poly1305_ietf_KEYBYTES bytes; any other size
          // is refused by the key-file checks.
          return LoadOrCreateKey(stateDir / "password.key", crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
      }()) {}

std::string PasswordHandler::encrypt(const std::string& password, EncryptionType type) {
    CheckLength(password);
    switch (type) {
        case ENCRYPTIONTYPE_ONE_WAY:
            return HashPassword(password, cost_);
        case ENCRYPTIONTYPE_TWO_WAY:
            return Seal(password);
    }
    // The switch has no default, so a value outside both enumerators falls through to here.
    throw std::invalid_argument("unknown encryption type " + std::to_string(static_cast<int>(type)));
}

std::string PasswordHandler::decrypt(const std::string& encrypted) {
    // Tested before the prefix, so a hash gets the message that names its form rather than the
    // generic one.
    if (IsPasswordHash(encrypted)) throw std::invalid_argument("a one-way encrypted password cannot be decrypted");
    if (!StartsWith(encrypted, kTwoWayPrefix)) throw std::invalid_argument("the value is no encrypted password");
    auto plain = Open(encrypted);
    if (!plain) throw std::invalid_argument("the encrypted password is damaged or was made under another key");
    return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

bool PasswordHandler::validatePassword(const std::string& password, const std::string& stored) {
    if (password.size() > kMaxPasswordBytes) return false;
    // && stops at CostWithinBounds, so a hash asking for too much memory, passes or lanes is never
    // run.
    if (IsPasswordHash(stored)) return CostWithinBounds(stored) && VerifyPassword(stored, password);
    if (!StartsWith(stored, kTwoWayPrefix)) return false;
    const auto plain = Open(stored);
    // sodium_memcmp compares only `password.size()` bytes, so the sizes must match first; the
    // content comparison then takes the same time wherever the bytes differ.
    return plain && plain->size() == password.size() &&
           sodium_memcmp(plain->data(), Bytes(password), password.size()) == 0;
}

EncryptionType PasswordHandler::getEncryptionType(const std::string& stored) {
    if (IsPasswordHash(stored)) return ENCRYPTIONTYPE_ONE_WAY;
    if (StartsWith(stored, kTwoWayPrefix)) return ENCRYPTIONTYPE_TWO_WAY;
    throw std::invalid_argument("the value is no encrypted password of a known form");
}

std::string PasswordHandler::Seal(const std::string& password) const {
    const std::string_view prefix = kTwoWayPrefix;
    // Layout is nonce, cipher text, tag: an 8-byte password gives 24 + 8 + 16 = 48 bytes, which
    // base64 turns into 64 characters after the prefix.
    SecretBytes sealed(kNonceBytes + password.size() + kTagBytes);
    randombytes_buf(sealed.data(), kNonceBytes);
    unsigned long long cipherSize = 0;
    // The prefix is passed as additional data, so Open succeeds only when the same prefix precedes
    // the value; `cipherSize` equals password size plus tag and is not needed further.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceBytes, &cipherSize, Bytes(password),
                                               password.size(), Bytes(prefix), prefix.size(), nullptr,
                                               sealed.data(), key_.data());
    return std::string(prefix) + ToBase64(sealed);
}

std::optional<SecretBytes> PasswordHandler::Open(const std::string& stored) const {
    const std::string_view prefix = kTwoWayPrefix;
    // Nothing this handler makes is longer; a longer value is not worth decoding.
    if (stored.size() > prefix.size() + 2 * kMaxPasswordBytes) return std::nullopt;
    const auto sealed = FromBase64(std::string_view(stored).substr(prefix.size()));
    // Fewer bytes than nonce plus tag cannot be a sealed value, and this also keeps the
    // subtraction below from wrapping.
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return std::nullopt;
    // The plain text is the sealed length minus the 40 bytes of nonce and tag.
    SecretBytes plain(sealed->size() - kNonceBytes - kTagBytes);
    unsigned long long plainSize = 0;
    // A nonzero result means the tag did not verify under this key and prefix; the partly filled
    // `plain` is wiped as it goes.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainSize, nullptr, sealed->data() + kNonceBytes,
                                                   sealed->size() - kNonceBytes, Bytes(prefix), prefix.size(),
                                                   sealed->data(), key_.data()) != 0)
        return std::nullopt;
    return plain;
}

}  // namespace example
