// Files of the state directory that are replaced whole: a reader (or the service after a crash)
// finds either the old contents or the new, never a mix or a truncated file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace example {

// Replaces `path` with `contents`, readable by its owner alone unless `mode` says otherwise: written
// to `path`.tmp (made anew, never through a link), synced, renamed over `path`, and the directory
// synced so that the rename itself survives a crash. Throws std::runtime_error naming the file and
// the failing step; the text never holds the contents.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Makes `path` with `contents` only when it does not exist yet (O_EXCL, never through a link),
// synced. False when it existed already; throws std::runtime_error for any other failure, after
// removing what it made.
bool CreateFileExclusively(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600);

// Writes all of `size` bytes to `fd`, across short writes and interruptions. False on error.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace example
