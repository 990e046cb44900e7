/*
 * Loads, creates and replaces fixed-size secret keys kept in files, and refuses any file whose
 * type, owner, mode or size differ from what the service itself writes. ReadKeyFile opens the path
 * without following a link and without blocking, then ReadChecked examines that same open
 * descriptor before reading it, so the checks and the read concern one file. LoadOrCreateKey first
 * tries to create the file exclusively with fresh random bytes and reads the file only when that
 * creation did not happen. Each refusal is built by Refused, whose text carries the path and a
 * reason but never key bytes.
 */
#include "key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "atomic_file.h"

namespace example {

namespace {

std::runtime_error Refused(const std::filesystem::path& path, const std::string& why) {
    return std::runtime_error("refusing the key file " + path.string() + ": " + why);
}

std::string_view View(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Why the file described by `st` is not to be trusted as a key of `size` bytes; empty when it is.
std::string Distrust(const struct stat& st, std::size_t size) {
    // The first failing check decides the reason; a mode of 0644 passes the type and owner checks,
    // and 0644 & 077 gives 044, so it is refused for its mode.
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to " + std::to_string(::geteuid());
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        // Masking with 07777 keeps the setuid, setgid and sticky bits, which still fit four octal
        // digits and the terminator in the 8-byte buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("its mode is ") + mode + ", which lets group or others reach it (0600 expected)";
    }
    if (static_cast<std::size_t>(st.st_size) != size)
        return "it has " + std::to_string(st.st_size) + " bytes, a key has " + std::to_string(size);
    return {};
}

SecretBytes ReadChecked(int fd, const std::filesystem::path& path, std::size_t size) {
    struct stat st {};
    // The descriptor, not the path, is examined, so a file swapped in after open cannot pass the
    // checks in place of the one read.
    if (::fstat(fd, &st) != 0) throw Refused(path, std::string("cannot examine it: ") + std::strerror(errno));
    if (const std::string why = Distrust(st, size); !why.empty()) throw Refused(path, why);
    SecretBytes key(size);
    std::size_t done = 0;
    while (done < size) {
        // A read may return fewer bytes than asked; the loop resumes at `done` until all `size`
        // bytes are in.
        const ssize_t n = ::read(fd, key.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Refused(path, std::string("cannot read it: ") + std::strerror(errno));
        // The file ended before `size` bytes although fstat reported that size, as when it was
        // truncated after the check.
        if (n == 0) throw Refused(path, "it ended before the key did");
        done += static_cast<std::size_t>(n);
    }
    return key;
}

}  // namespace

std::optional<SecretBytes> ReadKeyFile(const std::filesystem::path& path, std::size_t size) {
    // O_NONBLOCK: opening a FIFO put in the key's place must not hang the service.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is no refusal: the caller decides what its absence means.
        if (errno == ENOENT) return std::nullopt;
        // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
        if (errno == ELOOP) throw Refused(path, "it is a symbolic link");
        throw Refused(path, std::string("cannot open it: ") + std::strerror(errno));
    }
    // The descriptor is closed on both the return and the throw path; the exception is then passed
    // on unchanged.
    try {
        SecretBytes key = ReadChecked(fd, path, size);
        ::close(fd);
        return key;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

SecretBytes LoadOrCreateKey(const std::filesystem::path& path, std::size_t size) {
    SecretBytes fresh(size);
    randombytes_buf(fresh.data(), fresh.size());
    // A true result means this call made the file, so the random bytes just written are the key.
    if (CreateFileExclusively(path, View(fresh), 0600)) return fresh;
    // It existed already (or was made by another instance meanwhile): that one is the key.
    if (auto existing = ReadKeyFile(path, size)) return std::move(*existing);
    // The exclusive create failed, yet the file was gone when it was opened for reading.
    throw Refused(path, "it vanished while it was being read");
}

void ReplaceKeyFile(const std::filesystem::path& path, const SecretBytes& key) {
    // Written with mode 0600 so that a later ReadKeyFile does not refuse the replacement for its
    // mode.
    WriteFileAtomically(path, View(key), 0600);
}

}  // namespace example
