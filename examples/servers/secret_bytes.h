// Bytes of a key or of a plain text, wiped when they go: a secret should not outlive its use in
// freed memory, where a later allocation or a core dump would find it.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <string>
#include <vector>

namespace example {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
    ~SecretBytes() { Wipe(); }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            Wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        Wipe();
        bytes_ = std::move(other.bytes_);
        return *this;
    }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void resize(std::size_t size) {
        // Shrinking leaves the tail in the vector's storage; wipe it first.
        if (size < bytes_.size()) sodium_memzero(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

private:
    void Wipe() {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};

// Wipes a string that held a secret, before it is freed or reused.
inline void WipeString(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace example
