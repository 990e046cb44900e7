/*
 * Implements the epoll set and the read token. The set registers the connection's socket and an
 * eventfd kick in one epoll instance, each one-shot and tagged in data.u64. One-shot means each
 * event wakes a single waiter, after which EPOLL_CTL_MOD must re-arm it. ReadToken records the
 * holder and what the socket is armed for, and disarms or re-arms it through the set.
 */
#include "read_token.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace zel::proglibs::ipc2::socket {

namespace {
// What an epoll event is about.
constexpr std::uint64_t kSocketEvent = 1;
// Wait uses these tags to tell which descriptor fired.
constexpr std::uint64_t kKickEvent = 2;

bool Add(int epoll, int fd, std::uint64_t what) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = what;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}
}  // namespace

EpollSet::EpollSet(int socket) noexcept {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    kick_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If any step fails, errno from that step is kept for Error(), and both descriptors are closed
    // so that Usable() is false.
    if (epoll_ >= 0 && kick_ >= 0 && Add(epoll_, socket, kSocketEvent) && Add(epoll_, kick_, kKickEvent)) return;
    error_ = errno;
    if (epoll_ >= 0) ::close(epoll_);
    if (kick_ >= 0) ::close(kick_);
    epoll_ = kick_ = -1;
}

EpollSet::~EpollSet() { Release(); }

void EpollSet::Release() noexcept {
    if (epoll_ >= 0) ::close(epoll_);
    if (kick_ >= 0) ::close(kick_);
    epoll_ = kick_ = -1;
}

void EpollSet::WatchSocket(int socket, std::uint32_t events) const noexcept {
    if (epoll_ < 0 || socket < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = kSocketEvent;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &ev);
}

void EpollSet::WatchKick(std::uint32_t events) const noexcept {
    if (epoll_ < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = kKickEvent;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, kick_, &ev);
}

void EpollSet::RaiseKick() const noexcept {
    if (kick_ < 0) return;
    const std::uint64_t one = 1;
    // The kick is nonblocking, so only EINTR is retried: a write that fails with EAGAIN is
    // dropped.
    while (::write(kick_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollSet::ConsumeKick() const noexcept {
    if (kick_ < 0) return;
    std::uint64_t count;
    // A read resets the eventfd counter to zero, taking every raise pending so far.
    while (::read(kick_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

EpollSet::Events EpollSet::Wait(int timeoutMs) const noexcept {
    epoll_event events[2];
    const int n = ::epoll_wait(epoll_, events, 2, timeoutMs);
    Events fired;
    // When epoll_wait fails, n is negative and all three flags stay false.
    fired.timedOut = n == 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kSocketEvent) {
            fired.socket = true;
        } else {
            fired.kick = true;
        }
    }
    return fired;
}

bool ReadToken::Take(const TokenHolder* taker) noexcept {
    if (holder_ != nullptr) return false;
    // A watch for the hang-up stays: no frame wakes it, and the holder reads the end itself.
    if (watch_ == Watch::Frames) {
        watch_ = Watch::None;
        // With no input interest, only the conditions epoll always reports, such as error and
        // hang-up, can still fire the socket.
        set_.WatchSocket(socket_, EPOLLONESHOT);
    }
    holder_ = taker;
    return true;
}

void ReadToken::Arm() noexcept {
    holder_ = nullptr;
    watch_ = Watch::Frames;
    set_.WatchSocket(socket_, EPOLLIN | EPOLLONESHOT);
}

void ReadToken::WatchHangUp() noexcept {
    holder_ = nullptr;
    if (watch_ == Watch::HangUp) return;
    watch_ = Watch::HangUp;
    set_.WatchSocket(socket_, EPOLLRDHUP | EPOLLONESHOT);
}

void ReadToken::Kick() noexcept {
    // kickPending_ caps wake-ups at one, since repeated raises would only add to the eventfd
    // counter.
    if (kickPending_ || !set_.Usable()) return;
    kickPending_ = true;
    set_.RaiseKick();
    set_.WatchKick(EPOLLIN | EPOLLONESHOT);
}

void ReadToken::KickForever() noexcept {
    set_.RaiseKick();
    kickPending_ = true;
    // Without EPOLLONESHOT the kick keeps firing for as long as it stays unread.
    set_.WatchKick(EPOLLIN);
}

}  // namespace zel::proglibs::ipc2::socket
