/*
 * Hashes passwords with argon2id through libsodium, verifies them, and makes random hex tokens,
 * BLAKE2b digests and constant-time comparisons. Every function except IsPasswordHash and
 * EqualInConstantTime calls InitCrypto first, so callers need no start-up step of their own.
 */
#include "password_hash.h"

#include <sodium.h>

#include <stdexcept>

namespace example {

HashCost HashCost::Interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost HashCost::Minimal() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

void InitCrypto() {
    // sodium_init is itself thread-safe and returns 1 once it has run.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start (no source of randomness)");
}

std::string HashPassword(std::string_view password, HashCost cost) {
    InitCrypto();
    // crypto_pwhash_STRBYTES includes the terminating NUL, so returning `out` builds the string up
    // to that NUL.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.opsLimit, cost.memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("cannot hash a password: " + std::to_string(cost.memLimit) +
                                 " bytes of memory are not to be had");
    }
    return out;
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
    InitCrypto();
    if (!IsPasswordHash(hash)) return false;
    // Checking the form first makes text that is no hash return false without reaching libsodium.
    const std::string terminated(hash);  // crypto_pwhash_str_verify reads up to a NUL
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

bool IsPasswordHash(std::string_view text) {
    static constexpr std::string_view kPrefix = "$argon2id$";
    // The `<` leaves room for the NUL that crypto_pwhash_STRBYTES counts, so any text this
    // module's HashPassword returns passes.
    return text.size() < crypto_pwhash_STRBYTES && text.substr(0, kPrefix.size()) == kPrefix;
}

std::string RandomHex(std::size_t bytes) {
    InitCrypto();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex writes a NUL after the digits, hence the extra byte, dropped by pop_back: 16
    // bytes give a 33-byte buffer and 32 hex characters.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    sodium_memzero(raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

std::string DigestOf(std::string_view text) {
    InitCrypto();
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
    return digest;
}

bool EqualInConstantTime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace example
