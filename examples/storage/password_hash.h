// Password hashes: argon2id through libsodium, in the text form crypto_pwhash_str writes
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), which carries its own salt and cost, so a hash
// made under one cost still verifies after the cost is raised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace example {

// What one hash costs: passes over memory and the memory itself.
struct HashCost {
    unsigned long long opsLimit;
    std::size_t memLimit;

    // libsodium's interactive limits (2 passes over 64 MiB): tens of milliseconds a hash, which
    // is what a login can afford and what makes guessing offline expensive.
    static HashCost Interactive();
    // The least libsodium allows: for tests that hash hundreds of passwords.
    static HashCost Minimal();
};

// Makes libsodium ready; safe to call from any thread, any number of times. Throws when the
// library cannot start (no source of randomness).
void InitCrypto();

// A fresh salted hash of `password`. Throws std::runtime_error when the memory cannot be had.
std::string HashPassword(std::string_view password, HashCost cost);
// Whether `password` is the one `hash` was made from; false for anything that is no hash.
bool VerifyPassword(std::string_view hash, std::string_view password);
// Whether `text` has the form of a hash this module makes.
bool IsPasswordHash(std::string_view text);

// `bytes` random bytes from the system's generator, in lower-case hex: tokens and nonces.
std::string RandomHex(std::size_t bytes);
// A 32-byte BLAKE2b digest of `text`: what is stored of a token, so that the database alone
// gives no usable token.
std::string DigestOf(std::string_view text);
// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool EqualInConstantTime(std::string_view a, std::string_view b);

}  // namespace example
