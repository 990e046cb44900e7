// The memory a connection's peer makes this process hold: the bytes of its requests from the
// moment their header is read until they have run (so a frame still arriving counts whole), what
// decoding them allocates, and the stubs of the objects it was given (registry.h). Bounded per
// connection, per user (with the other connections of the peer's user: so that one user's
// connections together cannot take all that the process allows and lock every other user out) and
// per process (Limits), and checked before the memory is committed: a request that does not fit is refused, its bytes read past without being
// kept; a stub that does not fit is not made.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <sys/types.h>

#include "ipc2/bytestream.h"
#include "ipc2/limits.h"

namespace zel::proglibs::ipc2 {

class PeerMemory final : public MemoryAccount, public std::enable_shared_from_this<PeerMemory> {
public:
    // `user`: the peer's, whose connections share a count; -1: none (a peer in this process).
    PeerMemory(const Limits& limits, uid_t user);
    ~PeerMemory();
    PeerMemory(const PeerMemory&) = delete;
    PeerMemory& operator=(const PeerMemory&) = delete;

    bool Take(std::size_t bytes) noexcept override;
    void Give(std::size_t bytes) noexcept override;
    std::string RefusalText(std::size_t bytes) const override;

    // The payload of a request of `size` bytes, counted (with its decode) until the stream goes;
    // null, counting nothing, when it would pass a bound (RefusalText says why).
    std::shared_ptr<ByteStream> StreamFor(std::size_t size);

    std::size_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }
    static std::size_t HeldInProcess() noexcept;

    // What a request's payload costs besides its bytes: its stream and their shared count.
    static constexpr std::size_t kOverhead = 1024;

    // What the connections of one user hold together.
    struct UserShare;

private:
    const std::size_t perConnection_;
    const std::size_t perUser_;
    const std::size_t perProcess_;
    std::atomic<std::size_t> held_{0};
    std::shared_ptr<UserShare> user_;  // null: counted for no user
};

}  // namespace zel::proglibs::ipc2
