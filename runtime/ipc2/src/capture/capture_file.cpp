#include "capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "../socket/fd.h"
#include "../sync.h"
#include "ipc2/capture.h"
#include "ipc2/errors.h"
#include "pcapng.h"

namespace zel::proglibs::ipc2::capture {

std::atomic<bool> gCapturing{false};

namespace {

std::atomic<bool> masking{true};
std::atomic<std::uint64_t> connectionIds{0};

// One capture, from its start to its end.
struct Session {
    std::string path;
    socket::UniqueFd fd;
    CaptureOptions options;
    std::uint64_t written = 0;
    bool opened = false;  // the section header is in the file
    std::uint32_t nextInterface = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> interfaces;  // connection id → interface number
    std::uint64_t lastTime = 0;
};

// Never destroyed: connections may end during exit.
struct State {
    Mutex mu;
    std::unique_ptr<Session> session ZEL_GUARDED_BY(mu);
};

State& TheState() {
    static State* state = new State;
    return *state;
}

std::uint64_t NowNs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n, int& error) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            error = k < 0 ? errno : ENOSPC;
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void End(State& state) ZEL_REQUIRES(state.mu) {
    gCapturing.store(false, std::memory_order_relaxed);
    state.session.reset();
}

// Writes `bytes` whole at the end of the session's file; false, with the capture ended and said so
// on standard error, when it could not.
bool Write(State& state, const std::vector<unsigned char>& bytes) ZEL_REQUIRES(state.mu) {
    Session& s = *state.session;
    int error = 0;
    std::string why;
    if (s.written + bytes.size() > s.options.maxBytes) {
        why = "the file reached its bound of " + std::to_string(s.options.maxBytes) + " bytes";
    } else if (!WriteAll(s.fd.get(), bytes.data(), bytes.size(), error)) {
        why = "writing failed: " + socket::ErrnoText(error);
    } else {
        s.written += bytes.size();
        return true;
    }
    std::fprintf(stderr, "zel ipc2: the capture to %s stopped: %s\n", s.path.c_str(), why.c_str());
    End(state);
    return false;
}

bool OpenSection(State& state) ZEL_REQUIRES(state.mu) {
    if (state.session->opened) return true;
    std::vector<unsigned char> header;
    pcapng::AppendSectionHeader(header, "zel ipc2");
    if (!Write(state, header)) return false;
    state.session->opened = true;
    return true;
}

}  // namespace

bool MasksSecrets() noexcept { return masking.load(std::memory_order_relaxed); }

std::uint64_t NewConnectionId() noexcept { return connectionIds.fetch_add(1, std::memory_order_relaxed) + 1; }

void Append(const Connection& connection, const Captured& packet) noexcept {
    try {
        std::vector<unsigned char> block;
        pcapng::Packet p{packet.inbound, packet.bytes.data(), packet.bytes.size(), packet.originalLength,
                         packet.comment};
        pcapng::AppendPacket(block, p);
        State& state = TheState();
        MutexLock lock(state.mu);
        if (!state.session || !OpenSection(state)) return;
        Session& s = *state.session;
        auto found = s.interfaces.find(connection.id);
        if (found == s.interfaces.end()) {
            std::vector<unsigned char> interface;
            pcapng::AppendInterface(interface, connection.name, connection.description);
            if (!Write(state, interface)) return;
            found = s.interfaces.emplace(connection.id, s.nextInterface++).first;
        }
        s.lastTime = std::max(NowNs(), s.lastTime + 1);
        pcapng::SetPacketInterface(block.data(), found->second);
        pcapng::SetPacketTime(block.data(), s.lastTime);
        Write(state, block);
    } catch (const std::exception& e) {
        // Out of memory for a copy of the frame: the capture goes without it.
        std::fprintf(stderr, "zel ipc2: a frame was left out of the capture: %s\n", e.what());
    }
}

void Forget(std::uint64_t connection) noexcept {
    State& state = TheState();
    MutexLock lock(state.mu);
    if (state.session) state.session->interfaces.erase(connection);
}

void FromEnvironmentOnce() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv("ZEL_IPC_CAPTURE");
        if (path == nullptr || *path == '\0' || On()) return;
        try {
            StartCapture(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zel ipc2: ZEL_IPC_CAPTURE: %s\n", e.what());
        }
    });
}

}  // namespace zel::proglibs::ipc2::capture

namespace zel::proglibs::ipc2 {

namespace {

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw IpcError("cannot capture to " + path + ": " + why);
}

// The capture's file, emptied and its owner's alone; or, through a link, a pipe or a device (a
// packet analyser reading a FIFO, /dev/stdout). Nothing is truncated before it is known to be a
// file of this user's: a link planted in a shared directory must not make a service empty, or
// write its frames into, someone else's file.
socket::UniqueFd OpenCaptureFile(const std::string& path) {
    socket::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == ELOOP) {
        fd = socket::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        struct stat st;
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            Refuse(path, "it is a symbolic link to a file; name the file itself");
    }
    if (fd.get() < 0) Refuse(path, socket::ErrnoText(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) Refuse(path, socket::ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return fd;
    if (st.st_uid != ::geteuid()) Refuse(path, "the file belongs to uid " + std::to_string(st.st_uid));
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) Refuse(path, socket::ErrnoText(errno));
    return fd;
}

}  // namespace

void StartCapture(const std::string& path, const CaptureOptions& options) {
    socket::UniqueFd fd = OpenCaptureFile(path);
    auto session = std::make_unique<capture::Session>();
    session->path = path;
    session->fd = std::move(fd);
    session->options = options;
    capture::State& state = capture::TheState();
    MutexLock lock(state.mu);
    std::swap(session, state.session);  // the capture under way ends as the old session goes
    capture::masking.store(options.maskSecrets, std::memory_order_relaxed);
    capture::gCapturing.store(true, std::memory_order_relaxed);
}

void StopCapture() {
    capture::State& state = capture::TheState();
    MutexLock lock(state.mu);
    if (!state.session) return;
    // A capture that saw no frame is still a file a reader opens.
    if (capture::OpenSection(state)) capture::End(state);
}

bool IsCapturing() noexcept { return capture::On(); }

}  // namespace zel::proglibs::ipc2
