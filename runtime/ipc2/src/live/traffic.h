// What crosses one connection, counted as the endpoint handles each message: relaxed counters, read
// only when the table of live connections is asked for (ipc2/liveconnections.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zel::proglibs::ipc2::live {

struct Traffic {
    std::atomic<int> callsOut{0};
    std::atomic<int> callsIn{0};
    std::atomic<std::uint64_t> bytesSent{0};
    std::atomic<std::uint64_t> bytesReceived{0};

    void Sent(std::size_t bytes) noexcept { bytesSent.fetch_add(bytes, std::memory_order_relaxed); }
    void Received(std::size_t bytes) noexcept { bytesReceived.fetch_add(bytes, std::memory_order_relaxed); }
};

// A call counted under way, one way, for its scope.
class InFlight {
public:
    explicit InFlight(std::atomic<int>& calls) noexcept : calls_(calls) { calls_.fetch_add(1, std::memory_order_relaxed); }
    ~InFlight() { calls_.fetch_sub(1, std::memory_order_relaxed); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& calls_;
};

}  // namespace zel::proglibs::ipc2::live
