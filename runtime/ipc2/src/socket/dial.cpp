#include "dial.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "../capture/capture_file.h"
#include "address.h"
#include "handshake.h"
#include "ipc2/errors.h"

namespace zel::proglibs::ipc2::socket {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);

// Connects a stream socket. A server that stopped accepting (stopped, or hung) leaves its backlog
// full, where a blocking connect would wait for good: the socket connects without blocking, and a
// full backlog is tried again until the deadline. Returns 0 or an errno value (ETIMEDOUT: the
// backlog stayed full).
int ConnectBefore(int fd, const sockaddr_un& a, Deadline deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int error;
    for (auto pause = std::chrono::milliseconds(1);;) {
        error = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        if (error == EINTR) continue;
        if (error != EAGAIN) break;
        if (std::chrono::steady_clock::now() + pause > deadline) {
            error = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (error == 0 && ::fcntl(fd, F_SETFL, flags) != 0) error = errno;
    return error;
}

// Empty when the peer is `expected` or root; otherwise why it is not trusted.
std::string CheckServerUser(int fd, uid_t expected) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return "cannot tell who the server is: " + ErrnoText(errno);
    if (cred.uid == expected || cred.uid == 0) return {};
    // Whoever could put a socket there could be waiting for our first request (a password).
    return "the server runs as " + UserText(cred.uid) + ", not as " + UserText(expected) +
           " or root; nothing was sent to it (SetServerUser names the user a service runs as)";
}

}  // namespace

std::string UserText(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

UniqueFd Reach(const std::string& path, uid_t serverUser, Deadline deadline) {
    auto fail = [&](const std::string& what) { return ConnectError("cannot connect to " + path + ": " + what); };
    sockaddr_un a;
    if (!MakeAddress(path, a)) throw fail(path.empty() ? "no path" : "the path is too long for a Unix socket");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw fail("socket: " + ErrnoText(errno));
    if (const int e = ConnectBefore(fd.get(), a, deadline))
        throw fail(e == ETIMEDOUT ? "the server did not accept the connection within 5 s" : ErrnoText(e));
    const std::string why = CheckServerUser(fd.get(), serverUser);
    if (!why.empty()) throw fail(why);
    return fd;
}

Dialed Dial(const std::string& path, const std::vector<std::string>& modules, uid_t serverUser) {
    auto fail = [&](const std::string& what) { return ConnectError("cannot connect to " + path + ": " + what); };
    capture::FromEnvironmentOnce();
    Dialed dialed;
    // Connecting and the handshake together take at most this long.
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    dialed.fd = Reach(path, serverUser, deadline);
    std::string why;
    dialed.tap = std::make_shared<FrameTap>(false, path, dialed.fd.get());
    switch (SayHello(dialed.fd.get(), modules, deadline, dialed.ack, why, dialed.tap.get())) {
    case HandshakeStatus::Ok: return dialed;
    case HandshakeStatus::Timeout: throw fail("the server did not answer the handshake within 5 s");
    case HandshakeStatus::Failed: break;
    }
    throw fail(why);
}

}  // namespace zel::proglibs::ipc2::socket
