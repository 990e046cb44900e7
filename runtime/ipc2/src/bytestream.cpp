/*
 * Implements the out-of-line parts of ByteStream: its buffer's growth, the errors it throws for
 * bad seeks and short reads, and the bound on what decoding one message may allocate for its
 * lists. A stream starts in its inline buffer and moves to the heap once it needs more room. The
 * decode bound is kept in decodeCap_ and decodeFree_ alone, or is drawn from a MemoryAccount in
 * grants that ReturnToAccount gives back.
 */
#include "ipc2/bytestream.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zel::proglibs::ipc2 {

ByteStream::ByteStream(const void* data, std::size_t size) {
    Reserve(size);
    CopyBytes(data_, data, size);
    size_ = size;
}

// Only grows, keeping the first size_ bytes; the inline buffer is never deleted.
void ByteStream::Reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    auto* fresh = new unsigned char[capacity];
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    if (data_ != inline_) delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
}

void ByteStream::Grow(std::size_t more) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Checked before adding, so that size_ + more cannot wrap.
    if (more > kMax - size_)
        throw StreamError("cannot append " + std::to_string(more) + " bytes to a message of " +
                          std::to_string(size_) + " bytes");
    const std::size_t needed = size_ + more;
    // Doubling keeps a message written field by field at amortised constant cost per byte.
    std::size_t target = capacity_ > kMax / 2 ? needed : capacity_ * 2;
    if (target < needed) target = needed;
    Reserve(target);
}

void ByteStream::ThrowBadSeek(std::size_t position) const {
    throw StreamError("seek to position " + std::to_string(position) + " past the end of a " +
                      std::to_string(size_) + "-byte message");
}

void ByteStream::ChargeBeyond(std::size_t count, std::size_t size) {
    // A list of more values than bytes left is refused before anything is charged.
    if (count > Remaining())
        throw StreamError("a list of " + std::to_string(count) + " values at position " + std::to_string(position_) +
                          " cannot fit in the " + std::to_string(Remaining()) + " bytes left of a " +
                          std::to_string(size_) + "-byte message");
    // Without an account, decodeFree_ counts down from decodeCap_: with a cap of 64 MiB and 60 MiB
    // free, 4 MiB is charged.
    const std::size_t charged = account_ != nullptr ? taken_ - decodeFree_ : decodeCap_ - decodeFree_;
    // Dividing rather than multiplying keeps count * size from overflowing.
    if (count > (decodeCap_ - charged) / size)
        throw StreamError("decoding a list of " + std::to_string(count) + " values of " + std::to_string(size) +
                          " bytes would allocate " + std::to_string(charged) + " + " + std::to_string(count) +
                          " x " + std::to_string(size) + " bytes for one message, more than the " +
                          std::to_string(decodeCap_) + " allowed");
    const std::size_t bytes = count * size;
    if (account_ == nullptr) {
        decodeFree_ -= bytes;
        return;
    }
    // Takes at least kDecodeGrant, so that short lists do not each go to the account, but never
    // past the cap.
    const std::size_t want = std::min(std::max(bytes - decodeFree_, kDecodeGrant), decodeCap_ - charged - decodeFree_);
    if (!account_->Take(want))
        throw StreamError("decoding a list of " + std::to_string(count) + " values of " + std::to_string(size) +
                          " bytes: " + account_->RefusalText(want));
    taken_ += want;
    decodeFree_ += want - bytes;
}

void ByteStream::ReturnToAccount() noexcept {
    // Gives back all that was taken, used or not, and detaches the account.
    if (account_ != nullptr && taken_ != 0) account_->Give(taken_);
    account_ = nullptr;
    taken_ = 0;
}

void ByteStream::ThrowShortRead(unsigned int n) const {
    throw StreamError("read of " + std::to_string(n) + " bytes at position " + std::to_string(position_) +
                      " of a " + std::to_string(size_) + "-byte message (" + std::to_string(size_ - position_) +
                      " remain)");
}

}  // namespace zel::proglibs::ipc2
