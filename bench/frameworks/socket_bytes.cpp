// This executable's read, write and their kin stand in front of the C library's (the target exports
// them, so the frameworks' shared libraries call these), counting only while a measurement runs.
#include "socket_bytes.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// Set only inside MeasureSocketBytes; while it is false, each wrapped call costs one relaxed load
// beyond the real one.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_sent{0};
std::atomic<long long> g_received{0};

template <class F>
F Next(const char* name) {
    // RTLD_NEXT finds the next definition after this executable's, which is the C library's.
    // Without it there is nothing to forward to, so the process aborts.
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) std::abort();
    return reinterpret_cast<F>(f);
}

// Pipes and event descriptors that wake threads are no part of a call's bytes.
void Count(std::atomic<long long>& total, int fd, ssize_t n) {
    // Errors and end of file (n <= 0) add nothing. On each counted call, fstat checks the
    // descriptor's type, so only sockets add.
    if (n <= 0 || !g_counting.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) total += n;
}

}  // namespace

extern "C" ssize_t read(int fd, void* data, size_t size) {
    // Resolved once, on the first call from any thread, as a function-local static.
    static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t n = next(fd, data, size);
    Count(g_received, fd, n);
    return n;
}

extern "C" ssize_t readv(int fd, const struct iovec* iov, int count) {
    static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("readv");
    const ssize_t n = next(fd, iov, count);
    Count(g_received, fd, n);
    return n;
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    static const auto next = Next<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
    const ssize_t n = next(fd, message, flags);
    Count(g_received, fd, n);
    return n;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t n = next(fd, data, size);
    // Adds what write reports having written, which may be less than size.
    Count(g_sent, fd, n);
    return n;
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const ssize_t n = next(fd, iov, count);
    Count(g_sent, fd, n);
    return n;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static const auto next = Next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    const ssize_t n = next(fd, message, flags);
    Count(g_sent, fd, n);
    return n;
}

namespace frameworks {

SocketBytes MeasureSocketBytes(const std::function<void()>& call, int calls) {
    g_sent = 0;
    g_received = 0;
    // The counters are zeroed before the flag is raised, so nothing from before the batch is kept.
    g_counting = true;
    for (int i = 0; i < calls; ++i) call();
    g_counting = false;
    SocketBytes bytes;
    // An unrounded mean per call: for example, 200 calls that send 40600 bytes give sent = 203.0.
    bytes.sent = static_cast<double>(g_sent.load()) / calls;
    bytes.received = static_cast<double>(g_received.load()) / calls;
    return bytes;
}

}  // namespace frameworks
