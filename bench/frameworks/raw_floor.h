// The floor of a call between two processes: a raw ping-pong over a Unix stream socketpair with a
// forked child that reads `request` bytes and answers `reply` bytes, until end of file. The same as
// rpc_bench's, so that the frameworks' calls are held to the floor ours is held to.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace frameworks {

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
            // Only async-signal-safe calls here: the parent has the frameworks' threads.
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

}  // namespace frameworks
