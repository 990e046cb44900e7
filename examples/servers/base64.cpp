#include "base64.h"

#include <sodium.h>

namespace example {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
}  // namespace

std::string ToBase64(const unsigned char* data, std::size_t size) {
    std::string text(sodium_base64_encoded_len(size, kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, kVariant);
    text.resize(text.size() - 1);  // the encoder's terminating NUL
    return text;
}

std::optional<SecretBytes> FromBase64(std::string_view text) {
    SecretBytes bytes(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, &end, kVariant) != 0)
        return std::nullopt;
    // The decoder stops at the first character it cannot read; whatever follows makes the text
    // no encoding of ours.
    if (end != text.data() + text.size()) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

std::optional<SecretBytes> FromBase64OfSize(std::string_view text, std::size_t size) {
    auto bytes = FromBase64(text);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

}  // namespace example
