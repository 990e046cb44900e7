// What a record is, written once over its field list. Each record's implementation class names
// its fields in the description's order: kFields (label, and whether it is secret) and kMembers
// (the members, as pointers to them); equality, order, the text form and the codec follow from
// those. The members are reached through constant pointers rather than a tuple of references, so
// that the codec finds each at its fixed offset, as code written out by hand would. Only the
// binding's own sources include this header.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "aai/detail/codec.h"
#include "aai/tostring.h"

namespace zel::iface::aai::detail {

struct FieldInfo {
    const char* label;  // the field's name in the text form
    bool secret;        // shown as kSecretMask in a masked text
};

// The codecs read and build a record's fields in its implementation object, so that encoding makes
// no copies through the getters and decoding builds each field where it stays.
struct ImplAccess {
    template <class Record>
    static auto& Of(Record& record) {
        return *record.impl_;
    }
    template <class Record>
    static const auto& Of(const Record& record) {
        return *record.impl_;
    }
};

template <class Record>
using ImplOf = std::remove_reference_t<decltype(ImplAccess::Of(std::declval<Record&>()))>;

template <class Impl>
using FieldOrder = std::make_index_sequence<std::tuple_size_v<decltype(Impl::kMembers)>>;

// The fields of `impl` tied, in order.
template <class Impl, std::size_t... I>
auto TieFields(Impl& impl, std::index_sequence<I...>) {
    return std::tie(impl.*std::get<I>(std::remove_const_t<Impl>::kMembers)...);
}

template <class Impl>
auto Fields(Impl& impl) {
    return TieFields(impl, FieldOrder<std::remove_const_t<Impl>>());
}

// Field by field in order; an unset optional field is less than a set one (std::optional's order).
template <class Impl>
bool FieldsEqual(const Impl& a, const Impl& b) {
    return Fields(a) == Fields(b);
}

template <class Impl>
bool FieldsLess(const Impl& a, const Impl& b) {
    return Fields(a) < Fields(b);
}

// "Name; label=value; ...": an unset optional field as "label='none'", a secret as kSecretMask
// while a masked text is being made on this thread (SecretsMasked); whether it is set is no secret.
template <class T>
void WriteField(std::ostream& os, const FieldInfo& field, const T& value) {
    os << "; " << field.label << '=';
    if (field.secret && SecretsMasked::Active()) {
        os << kSecretMask;
    } else {
        os << value;
    }
}

template <class T>
void WriteField(std::ostream& os, const FieldInfo& field, const std::optional<T>& value) {
    if (value) {
        WriteField(os, field, *value);
    } else {
        os << "; " << field.label << "='none'";
    }
}

template <class Impl, std::size_t... I>
void WriteFields(std::ostream& os, const Impl& impl, std::index_sequence<I...>) {
    (WriteField(os, Impl::kFields[I], impl.*std::get<I>(Impl::kMembers)), ...);
}

template <class Impl>
std::string FieldsText(const Impl& impl) {
    std::ostringstream os;
    os << Impl::kName;
    WriteFields(os, impl, FieldOrder<Impl>());
    return os.str();
}

// A record on the wire: its fields one after the other, each in its own type's encoding. The fields
// go to the field codecs as one argument list, as if written out by hand, so that a record whose
// every field has a raw form is written and read in one pass.
template <class Impl, std::size_t... I>
ZEL_IPC2_ALWAYS_INLINE int SizeOfFields(const Impl& impl, std::index_sequence<I...>) {
    return (0 + ... + SizeOfField(impl.*std::get<I>(Impl::kMembers)));
}

template <class Impl, std::size_t... I>
ZEL_IPC2_ALWAYS_INLINE void EncodeFields(const Stream& stream, const Context& context, const Impl& impl,
                                         std::index_sequence<I...>) {
    EncodeFields(stream, context, impl.*std::get<I>(Impl::kMembers)...);
}

template <class Impl, std::size_t... I>
ZEL_IPC2_ALWAYS_INLINE void DecodeFields(const Stream& stream, const Context& context, Impl& impl,
                                         std::index_sequence<I...>) {
    DecodeFields(stream, context, impl.*std::get<I>(Impl::kMembers)...);
}

// Not inline: each record's codec is instantiated once, in the marshallers' source, and called
// from everywhere else, as the codecs of the field types are.
template <class Record>
struct RecordCodec {
    using Impl = ImplOf<Record>;
    using Order = FieldOrder<Impl>;

    static int size(const Record& value);
    static void encode(const Stream& stream, const Record& value, const Context& context);
    static Record decode(const Stream& stream, const Context& context);
};

template <class Record>
int RecordCodec<Record>::size(const Record& value) {
    return SizeOfFields(ImplAccess::Of(value), Order());
}

template <class Record>
void RecordCodec<Record>::encode(const Stream& stream, const Record& value, const Context& context) {
    EncodeFields(stream, context, ImplAccess::Of(value), Order());
}

template <class Record>
Record RecordCodec<Record>::decode(const Stream& stream, const Context& context) {
    // The fields live apart from the record: counted against what the message may make us allocate,
    // so that a list of records whose every field is empty cannot grow far past its bytes.
    stream->ChargeDecode(1, sizeof(Impl));
    Record value;
    DecodeFields(stream, context, ImplAccess::Of(value), Order());
    return value;
}

}  // namespace zel::iface::aai::detail
