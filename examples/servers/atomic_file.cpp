/*
 * Stores small state files so that a crash leaves a whole old or whole new file, never a partial
 * one. Every path opens its file with O_EXCL|O_NOFOLLOW, then WriteSyncClose pushes the bytes out
 * through WriteAll, syncs and closes, and SyncDirectory finally makes the directory entry durable.
 * WriteFileAtomically stages the bytes in a sibling ".tmp" file and renames it over the target.
 * CreateFileExclusively writes the target itself and removes it again on failure. Failure turns
 * each failing step into a std::runtime_error.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace example {

namespace {

std::runtime_error Failure(const std::filesystem::path& path, const char* step, int error) {
    return std::runtime_error("cannot " + std::string(step) + " " + path.string() + ": " + std::strerror(error));
}

// Writes and syncs; closes `fd` in every case.
void WriteSyncClose(int fd, const std::filesystem::path& path, std::string_view contents) {
    const bool written = WriteAll(fd, contents.data(), contents.size());
    // Captured at once, because the close below can overwrite errno before it is reported.
    const int writeError = errno;
    if (!written) {
        ::close(fd);
        throw Failure(path, "write", writeError);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw Failure(path, "sync", error);
    }
    if (::close(fd) != 0) throw Failure(path, "close", errno);
}

void SyncDirectory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(dir, "open the directory", errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) throw Failure(dir, "sync the directory", error);
}

std::filesystem::path DirectoryOf(const std::filesystem::path& path) {
    // A bare name such as "cluster.key" has no parent, so its directory is the working one.
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as failure, so the loop cannot spin without making
        // progress.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // A temporary file left by a crash is only a leftover: unlinking removes it (or a link put in its
    // place, never what the link points to).
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw Failure(temporary, "remove", errno);
    // O_EXCL makes the open fail with anything already at the name, a dangling link included, so
    // only a freshly made file is written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Failure(temporary, "create", errno);
    try {
        WriteSyncClose(fd, temporary, contents);
        // Only a suffix was added, so the temporary lies in the target's directory and rename
        // swaps the new file in as one step.
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw Failure(path, "replace", errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Runs after the rename: if it throws, the new contents are already in place but the rename
    // may not survive a crash.
    SyncDirectory(DirectoryOf(path));
}

bool CreateFileExclusively(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw Failure(path, "create", errno);
    }
    try {
        WriteSyncClose(fd, path, contents);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    SyncDirectory(DirectoryOf(path));
    return true;
}

}  // namespace example
