// Secret keys kept in files of the service's state directory (which its caller made 0700).
//
// A key file holds the raw key bytes and nothing else, mode 0600. It is trusted only as the file
// this service made: read back only when it is a regular file (not a link: opened with
// O_NOFOLLOW), owned by the service's user, with no permission bits for group or others, and of
// exactly the key's size. Anything else is refused with a std::runtime_error that names the file and
// what is wrong with it, never the key: a key another user could have read or put there is no
// secret, and the service should stop rather than use it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "secret_bytes.h"

namespace example {

// The key of `size` bytes in `path`, made from randombytes_buf on first use: created with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, written whole and synced before it is used. A crash
// while it is written leaves a file of the wrong size, which is refused rather than trusted.
SecretBytes LoadOrCreateKey(const std::filesystem::path& path, std::size_t size);

// The key in `path`, checked as above; none when the file does not exist.
std::optional<SecretBytes> ReadKeyFile(const std::filesystem::path& path, std::size_t size);

// Replaces the key in `path` by `key` (atomic_file.h): a reader finds the old key or the new.
void ReplaceKeyFile(const std::filesystem::path& path, const SecretBytes& key);

}  // namespace example
