// The most heap a piece of work holds at once, for a benchmark whose global operator new and
// delete report to it (rpc_bench.cpp's do).
//
// Bytes are followed only while a measurement runs, so that every other allocation costs a
// flag's load more, no more. A block freed meanwhile that was allocated before counts negative:
// the peak is what the work held above what was held when it began.
#pragma once

#include <malloc.h>

#include <atomic>

namespace bench {

inline std::atomic<bool> g_trackHeap{false};
inline std::atomic<long long> g_heapOutstanding{0};
inline std::atomic<long long> g_heapPeak{0};

// From operator new, with the block it returns.
inline void TrackAllocated(void* p) noexcept {
    if (p == nullptr || !g_trackHeap.load(std::memory_order_relaxed)) return;
    const auto size = static_cast<long long>(::malloc_usable_size(p));
    const long long now = g_heapOutstanding.fetch_add(size, std::memory_order_relaxed) + size;
    long long peak = g_heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// From operator delete, before the block goes back to the allocator.
inline void TrackFreed(void* p) noexcept {
    if (p == nullptr || !g_trackHeap.load(std::memory_order_relaxed)) return;
    g_heapOutstanding.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
}

// The most heap that `work` held at once beyond what was held when it began, in bytes, over every
// thread of the process.
template <class Work>
long long PeakHeapDuring(Work work) {
    g_heapOutstanding = 0;
    g_heapPeak = 0;
    g_trackHeap = true;
    work();
    g_trackHeap = false;
    return g_heapPeak.load();
}

}  // namespace bench
