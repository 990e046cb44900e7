// The one text form of binary values (keys, nonces, tags, signatures, cipher texts) that cross the
// interface as strings: base64, libsodium's ORIGINAL variant (with '+', '/' and '=' padding), which
// any other language's standard library reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "secret_bytes.h"

namespace example {

std::string ToBase64(const unsigned char* data, std::size_t size);
inline std::string ToBase64(const SecretBytes& bytes) { return ToBase64(bytes.data(), bytes.size()); }

// The bytes `text` encodes; none when it is no base64 of that variant (stray characters, missing
// padding, trailing garbage).
std::optional<SecretBytes> FromBase64(std::string_view text);
// As FromBase64, and none unless it encodes exactly `size` bytes.
std::optional<SecretBytes> FromBase64OfSize(std::string_view text, std::size_t size);

}  // namespace example
