// Blanks the secrets in the bytes of a request's arguments or a reply's result, in place, for a
// capture of the socket frames (ipc2/capture.h): every byte of a secret string becomes '*', every
// byte of any other secret value zero, and what says how the bytes are laid out stays as it is (a
// string's length, a list's count, an optional's presence byte), so that the masked bytes read as
// the same values with their secrets blanked. A secret record or list is blanked field by field,
// element by element.
//
// The bytes are walked by the types' encodings (aai/detail/codec.h, record.h) rather than decoded
// into values: an interface reference is four bytes, never a proxy, and nothing calls through the
// runtime. The generated VisitArguments and VisitResult drive it as they drive ArgumentText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "aai/detail/codec.h"
#include "aai/detail/record.h"
#include "aai/detail/referencecodec.h"
#include "aai/detail/wire.h"

namespace zel::iface::aai::detail {

// Why the bytes could not be walked: too short, a length past their end, a secret of a type whose
// layout this walker does not know.
class MaskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretMask {
public:
    SecretMask(unsigned char* bytes, std::size_t size) : start_(bytes), at_(bytes), end_(bytes + size) {}

    template <class T>
    void Value(const char* /*name*/) {
        Walk<T>(false);
    }
    template <class T>
    void Secret(const char* /*name*/) {
        Walk<T>(true);
    }
    void Reference(const char* /*name*/) { Take(kReferenceSize); }

    // Whether every byte has been walked: bytes past the last value are of no known layout.
    bool AtEnd() const noexcept { return at_ == end_; }

private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};
    template <class T>
    struct IsReference : std::false_type {};
    template <class T>
    struct IsReference<std::shared_ptr<T>> : std::true_type {};

    template <class T>
    void Walk(bool secret) {
        if constexpr (std::is_same_v<T, int> || std::is_enum_v<T>) {
            Fixed(4, secret);
        } else if constexpr (std::is_same_v<T, bool>) {
            Fixed(1, secret);
        } else if constexpr (std::is_same_v<T, std::string>) {
            String(secret);
        } else if constexpr (IsOptional<T>::value) {
            // Whether it is set is no secret.
            if (*Take(1) != 0) Walk<typename T::value_type>(secret);
        } else if constexpr (IsReference<T>::value) {
            Fixed(kReferenceSize, secret);
        } else if constexpr (std::is_base_of_v<ListCodec<T>, Codec<T>>) {
            List<T>(secret);
        } else if constexpr (std::is_base_of_v<RecordCodec<T>, Codec<T>>) {
            using Impl = ImplOf<T>;
            Fields<Impl>(secret, FieldOrder<Impl>());
        } else {
            Sibling<T>(secret);
        }
    }

    template <class L>
    void List(bool secret) {
        const std::int32_t count = Count();
        // Every element takes a byte at least: a count past the bytes cannot be right.
        if (count > 0 && static_cast<std::size_t>(count) > static_cast<std::size_t>(end_ - at_))
            throw MaskError("a list longer than its bytes");
        for (std::int32_t i = 0; i < count; ++i) Walk<typename L::value_type>(secret);
    }

    template <class Impl, std::size_t... I>
    void Fields(bool secret, std::index_sequence<I...>) {
        (Walk<FieldType<Impl, I>>(secret || Impl::kFields[I].secret), ...);
    }
    template <class Impl, std::size_t I>
    using FieldType = std::remove_reference_t<decltype(std::declval<Impl&>().*std::get<I>(Impl::kMembers))>;

    // The sibling libraries' types are read through their own marshallers, which need no
    // connection; what their bytes hold is theirs to know, so none of them may be secret.
    template <class T>
    void Sibling(bool secret) {
        if (secret) throw MaskError("a secret of a sibling library's type");
        const Stream& stream = ReadFromHere();
        Handler noHandler;
        (void)Codec<T>::decode(stream, Context{noHandler, SiblingBrokers()});
        at_ = start_ + stream->Position();
    }

    void Fixed(std::size_t size, bool secret);
    void String(bool secret);
    std::int32_t Count();
    const unsigned char* Take(std::size_t n);
    // A copy of the bytes, made once, read from where the walk stands.
    const Stream& ReadFromHere();
    static const Brokers& SiblingBrokers();

    unsigned char* const start_;
    unsigned char* at_;
    unsigned char* const end_;
    Stream copy_;
};

}  // namespace zel::iface::aai::detail
