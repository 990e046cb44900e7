/*
 * Reads frames off a socket through a 16 KiB buffer that keeps untaken bytes between calls, so one
 * recv can yield several small frames. Read has FillHeader buffer the 20-byte fixed header, checks
 * it with CheckHeader, and buffers the 4-byte budget when flagged. It then hands over to
 * ReadPayload, which copies what the buffer already holds and fetches the rest through
 * ReceivePayload. Every recv that brings no bytes goes through Resume, which retries, polls within
 * the stall bound, or fails with a reason. pos_ and end_ delimit the untaken bytes and drop to
 * zero whenever the buffer drains.
 */
#include "frame_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.h"

namespace zel::proglibs::ipc2::socket {

FrameReader::FrameReader(FrameTap* tap) : tap_(tap), buffer_(new unsigned char[kBufferSize]) {}

// The buffered header is decoded but not checked. Writing the test as `h.length <= have -
// h.Size()` means a huge length cannot overflow a sum. Example: 30 bytes buffered, no budget,
// length 10 gives 10 <= 10, so the frame is whole.
bool FrameReader::HasWholeFrame() const noexcept {
    const std::size_t have = end_ - pos_;
    if (have < FrameHeader::kSize) return false;
    const FrameHeader h = FrameHeader::Decode(buffer_.get() + pos_);
    return have >= h.Size() && h.length <= have - h.Size();
}

FrameReader::Status FrameReader::Read(int fd, bool mayBlock, const Bounds& bounds, Frame& out, Failure& failure) {
    Status st = FillHeader(fd, mayBlock, FrameHeader::kSize, bounds, failure);
    if (st != Status::Got) return st;
    // pos_ is not advanced yet, so the budget bytes can still be read right after the fixed part.
    out.header = FrameHeader::Decode(buffer_.get() + pos_);
    failure.why = CheckHeader(out.header, bounds.maxPayload);
    if (!failure.why.empty()) {
        failure.fault = true;
        return Status::Failed;
    }
    if (out.header.HasBudget()) {
        // pos_ still points at the header's start, so asking for 24 bytes waits only for the 4
        // budget bytes.
        st = FillHeader(fd, mayBlock, FrameHeader::kMaxSize, bounds, failure);
        if (st != Status::Got) return st;
        out.header.DecodeBudget(buffer_.get() + pos_ + FrameHeader::kSize);
    }
    // pos_ moves past the header only here, once every part of it is buffered.
    pos_ += out.header.Size();
    st = ReadPayload(fd, bounds, out, failure);
    if (st == Status::Got && capture::On() && tap_ != nullptr)
        tap_->Received(out.header, out.payload ? out.payload->Data() : nullptr);
    return st;
}

FrameReader::Status FrameReader::FillHeader(int fd, bool mayBlock, std::size_t size, const Bounds& bounds,
                                            Failure& failure) {
    // Bytes left over from an earlier call count as the frame having begun, so the reader never
    // blocks for the rest of it.
    bool started = HasBytes();
    while (end_ - pos_ < size) {
        // Untaken bytes are moved to the front so the header lies contiguous, and recv gets the
        // most room.
        if (pos_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        // recv blocks only for a frame's first byte, and only when mayBlock. Once anything has
        // come, recv does not block, and Resume does the bounded waiting.
        const ssize_t n = ::recv(fd, buffer_.get() + end_, kBufferSize - end_, !started && mayBlock ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            started = true;
            continue;
        }
        const int error = errno;
        // Between frames a service thread does not wait: its wake-up may have been for bytes that
        // another reader took.
        if (n < 0 && !started && (error == EAGAIN || error == EWOULDBLOCK)) return Status::Nothing;
        // Handles a peer close, a hard error, or EAGAIN after part of the header came, which
        // Resume waits on.
        if (!Resume(fd, n, error, started, "a frame header", bounds, failure)) return Status::Failed;
    }
    return Status::Got;
}

FrameReader::Status FrameReader::ReadPayload(int fd, const Bounds& bounds, Frame& f, Failure& failure) {
    const std::size_t length = f.header.length;
    unsigned char* p = nullptr;
    try {
        // Only requests are charged to the peer's memory. A null stream means the request is
        // refused, but its bytes are still read past so the next frame starts in the right place.
        const bool counted = f.header.kind == FrameKind::Request && bounds.memory != nullptr;
        f.payload = counted ? bounds.memory->StreamFor(length) : std::make_shared<ByteStream>(length);
        if (!f.payload) {
            f.refusal = "a request of " + std::to_string(length) + " bytes cannot be taken: " +
                        bounds.memory->RefusalText(length + PeerMemory::kOverhead);
        } else if (length != 0) {
            p = f.payload->Extend(length);
        }
    } catch (const std::exception& e) {
        failure.fault = false;
        failure.why = "cannot take a frame of " + std::to_string(length) + " bytes: " + e.what();
        return Status::Failed;
    }
    // Example: length 100 with 40 bytes buffered copies 40 and leaves 60 to receive.
    std::size_t got = std::min(length, end_ - pos_);
    if (got != 0 && p != nullptr) std::memcpy(p, buffer_.get() + pos_, got);
    pos_ += got;
    // If the payload is still short here, every buffered byte was taken. The buffer is therefore
    // empty, as ReceivePayload's small path requires.
    if (pos_ == end_) pos_ = end_ = 0;
    if (got == length) return Status::Got;
    // The whole frame within two pauses' worth plus its size at the least rate: a peer that never
    // quite pauses cannot make a frame last for ever either.
    const auto start = std::chrono::steady_clock::now();
    // Example: stallMs 1000 and a 2 MiB payload give 2000 ms + 2,097,152 * 1000 / 1,048,576 = 2000
    // ms, so 4 s in all.
    const auto until = start + std::chrono::milliseconds(2LL * bounds.stallMs) +
                       std::chrono::milliseconds(length * 1000 / kLeastBytesPerSecond);
    while (got < length) {
        const long n = ReceivePayload(fd, p != nullptr ? p + got : nullptr, length - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (!Resume(fd, n, errno, true, "a frame", bounds, failure, until)) {
            // Past the overall deadline, the rate explanation replaces Resume's stall message.
            if (std::chrono::steady_clock::now() >= until) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                failure.why = "the peer sent " + std::to_string(got) + " of a frame's " + std::to_string(length) +
                              " bytes in " + std::to_string(took.count()) + " ms, slower than a frame may come";
            }
            return Status::Failed;
        }
    }
    return Status::Got;
}

// Payloads of 8 KiB or more go straight into `to`. When `to` is null and the bytes are being read
// past, the buffer serves as scratch of at most 16 KiB, and pos_ and end_ stay zero.
long FrameReader::ReceivePayload(int fd, unsigned char* to, std::size_t need) {
    // Large: straight into the message, or into the buffer and forgotten when read past.
    if (need >= kBufferSize / 2)
        return to != nullptr ? ::recv(fd, to, need, MSG_DONTWAIT)
                             : ::recv(fd, buffer_.get(), std::min(need, kBufferSize), MSG_DONTWAIT);
    // Small: through the buffer (empty here), which picks up the next frames on the way.
    const ssize_t n = ::recv(fd, buffer_.get(), kBufferSize, MSG_DONTWAIT);
    if (n <= 0) return n;
    // Bytes beyond `need` belong to the following frames and stay buffered. Example: need 100 and
    // a recv of 300 copy 100 and keep 200 for the next Read.
    const std::size_t take = std::min(need, static_cast<std::size_t>(n));
    if (to != nullptr) std::memcpy(to, buffer_.get(), take);
    pos_ = take;
    end_ = static_cast<std::size_t>(n);
    if (pos_ == end_) pos_ = end_ = 0;
    return static_cast<long>(take);
}

bool FrameReader::Resume(int fd, long received, int error, bool started, const char* inside, const Bounds& bounds,
                         Failure& failure, std::chrono::steady_clock::time_point until) {
    // A return of 0 is an orderly close. It counts as a fault only when part of a frame had come;
    // ECONNRESET is not counted as a fault either.
    if (received == 0) {
        failure.fault = started;
        failure.why = started ? std::string("the peer closed the connection inside ") + inside
                              : "the peer closed the connection";
        return false;
    }
    if (error == EINTR) return true;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        failure.fault = error != ECONNRESET;
        failure.why = "reading failed: " + ErrnoText(error);
        return false;
    }
    // Inside a frame nobody waits longer than the stall bound for the rest, nor past `until`.
    int wait = bounds.stallMs;
    // With a deadline, the wait is the smaller of stallMs and the time left, rounded up and never
    // negative. A wait of 0 makes poll return at once and fail as a stall.
    if (until != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
    }
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
    }
    // A ready socket, including one with an error or hang-up pending, returns true; the next recv
    // then reports that condition.
    if (r > 0) return true;
    failure.fault = true;
    failure.why = r == 0 ? "the peer stalled inside a frame for " + std::to_string(wait) + " ms"
                         : "waiting for the rest of a frame failed: " + ErrnoText(errno);
    return false;
}

}  // namespace zel::proglibs::ipc2::socket
