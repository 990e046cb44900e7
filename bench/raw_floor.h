// The floor of a call between two processes, and what rpc_bench and frameworks_bench both do
// around it: a raw ping-pong over a Unix stream socketpair with a forked child that reads `request`
// bytes and answers `reply` bytes, until end of file; pinning to one CPU; a fresh temporary folder.
// One copy, so that the frameworks' calls are held to the very floor ours is held to.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// Pins the calling thread, and every thread and child it starts later, to CPU 0; exits if it cannot.
inline void PinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::perror("sched_setaffinity");
        std::exit(2);
    }
}

// A fresh folder /tmp/aai-bench-<label>-XXXXXX; exits if it cannot be made.
inline std::string MakeTempDir(const char* label) {
    std::string pattern = std::string("/tmp/aai-bench-") + label + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return pattern;
}

inline bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class EchoChild {
public:
    EchoChild(std::size_t request, std::size_t reply)
        : request_(request), reply_(reply), buffer_(std::max(request, reply), 'x') {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only async-signal-safe calls here: the parent may have threads.
            ::close(fds[0]);
            while (ReadAll(fds[1], buffer_.data(), request_) && WriteAll(fds[1], buffer_.data(), reply_)) {
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~EchoChild() {
        ::close(fd_);
        ::waitpid(pid_, nullptr, 0);
    }
    EchoChild(const EchoChild&) = delete;
    EchoChild& operator=(const EchoChild&) = delete;

    void RoundTrip() {
        if (!WriteAll(fd_, buffer_.data(), request_) || !ReadAll(fd_, buffer_.data(), reply_)) {
            throw std::runtime_error("the echo child went away");
        }
    }

private:
    std::size_t request_;
    std::size_t reply_;
    std::vector<char> buffer_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace bench
