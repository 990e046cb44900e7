/*
 * Walks a request's or reply's bytes in place with a cursor between start_ and end_, overwriting
 * secret values without changing the layout. Fixed-size secrets become zero bytes, and a secret
 * string keeps its length prefix while its characters become '*'. Values that need an ordinary
 * decoder are read through a ByteStream copy that ReadFromHere positions at the cursor.
 */
#include "aai/detail/secretmask.h"

#include <algorithm>
#include <cstring>

#include "aai/detail/calltext.h"
#include "ipc2/bytestream.h"

namespace zel::iface::aai::detail {

void SecretMask::Fixed(std::size_t size, bool secret) {
    Take(size);
    // Take has already moved the cursor past the value, so the span just taken ends at at_.
    if (secret) std::memset(at_ - size, 0, size);
}

void SecretMask::String(bool secret) {
    const std::int32_t length = Count();
    if (length < 0) throw MaskError("a string of negative length");
    const auto size = static_cast<std::size_t>(length);
    Take(size);
    if (secret) std::fill(at_ - size, at_, static_cast<unsigned char>('*'));
}

std::int32_t SecretMask::Count() {
    return static_cast<std::int32_t>(proglibs::ipc2::LoadLe32(Take(4)));
}

const unsigned char* SecretMask::Take(std::size_t n) {
    // Compared against the bytes remaining, so at_ + n is never formed past the end.
    if (n > static_cast<std::size_t>(end_ - at_)) throw MaskError("the bytes end inside a value");
    const unsigned char* p = at_;
    at_ += n;
    return p;
}

const Stream& SecretMask::ReadFromHere() {
    if (!copy_) copy_ = std::make_shared<proglibs::ipc2::ByteStream>(start_, static_cast<std::size_t>(end_ - start_));
    // The copy is made once and only repositioned on later calls.
    copy_->Seek(static_cast<std::size_t>(at_ - start_));
    return copy_;
}

const Brokers& SecretMask::SiblingBrokers() { return TextBrokers(); }

}  // namespace zel::iface::aai::detail
