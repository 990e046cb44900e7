// Encryption and checking of passwords.
//
// Two stored forms, told apart by their beginning:
//   - ONE_WAY: an argon2id hash in libsodium's text form, "$argon2id$v=19$m=...,t=...,p=1$<salt>$<hash>"
//     (password_hash.h). It carries its own salt and cost, and can only be checked.
//   - TWO_WAY: "$xchacha20poly1305$v=1$" followed by base64 (ORIGINAL variant) of a random 24-byte
//     nonce and the XChaCha20-Poly1305 cipher text of the password with its 16-byte tag. The
//     prefix is bound to the cipher text as additional data, so a value cannot be passed off under
//     another form or version. The 32-byte key is in `stateDir`/password.key (key_file.h), made on
//     first use; losing it loses every two-way password, so it belongs in the service's backups.
//
// A password, a key or a plain text never appears in an exception's text: a failure says what
// kind of value was wrong, never the value.
#pragma once

#include <filesystem>
#include <string>

#include "aai/aai.h"
#include "password_hash.h"
#include "secret_bytes.h"

namespace example {

using namespace zel::iface::aai;

class PasswordHandler : public IPasswordHandler {
public:
    // Reads or makes the key; throws std::runtime_error when the key file is not to be trusted.
    PasswordHandler(std::filesystem::path stateDir, HashCost cost);

    // Throws std::invalid_argument for a password longer than kMaxPasswordBytes.
    std::string encrypt(const std::string& password, EncryptionType type) override;
    // Throws std::invalid_argument for a one-way value, one of no known form, or a damaged one.
    std::string decrypt(const std::string& encrypted) override;
    // False for anything but a value of either form made from `password`.
    bool validatePassword(const std::string& password, const std::string& stored) override;
    // Throws std::invalid_argument for a value of no known form.
    EncryptionType getEncryptionType(const std::string& stored) override;

    // The longest password taken: far beyond any a person types, and a bound on the work a hostile
    // client can ask of one hash.
    static constexpr std::size_t kMaxPasswordBytes = 4096;
    static constexpr const char* kTwoWayPrefix = "$xchacha20poly1305$v=1$";

private:
    std::string Seal(const std::string& password) const;
    // The plain text, or none when `stored` is no intact two-way value under this key.
    std::optional<SecretBytes> Open(const std::string& stored) const;

    const HashCost cost_;
    const SecretBytes key_;
};

}  // namespace example
