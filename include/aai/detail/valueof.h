// Between the binding's C++ values and their spelled-out form (aai::Value, aai/invoke.h), written
// once over what every type of a kind has: a record's fields through its implementation's field
// list (aai/detail/record.h), a list as a sequence, an enumeration through its text form. The
// generated calls by id and reporting objects (src/aaiinvoke.cpp, src/aaireporting.cpp) only name
// the types. Only the binding's own sources include this header.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aai/detail/record.h"
#include "aai/invoke.h"
#include "aai/tostring.h"

namespace zel::iface::aai::detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<const T&>().equals(std::declval<const T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<T, std::void_t<typename T::value_type, decltype(std::declval<T&>().push_back(
                                                                  std::declval<typename T::value_type>()))>>
    : std::bool_constant<!std::is_same_v<T, std::string>> {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsObject : std::false_type {};
template <class T>
struct IsObject<std::shared_ptr<T>> : std::true_type {};

// The text form: a bool as true or false; everything else as its operator<< writes it, which the
// sibling libraries' types have too (their enumerations' texts among them).
template <class T>
std::string TextOf(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (IsObject<T>::value) {
        return ToString(value);
    } else {
        std::ostringstream os;
        os << value;
        return os.str();
    }
}

// ---------------------------------------------------------------------------------------------
// From a value to its spelled-out form. Secret fields are withheld while a masked text is being
// made on this thread (SecretsMasked), as in the text forms.

template <class T>
Value ValueOf(const T& value);

template <class T>
Value FieldValueOf(const FieldInfo& field, const T& value) {
    if constexpr (IsOptional<T>::value) {
        if (!value) {
            Value absent;
            absent.absent = true;
            return absent;
        }
        return FieldValueOf(field, *value);
    } else {
        if (!field.secret || !SecretsMasked::Active()) return ValueOf(value);
        Value masked = Value::Text(kSecretMask);
        masked.masked = true;
        return masked;
    }
}

template <class Impl, std::size_t... I>
void AddFieldValues(Value& out, const Impl& impl, std::index_sequence<I...>) {
    (out.items.push_back(FieldValueOf(Impl::kFields[I], impl.*std::get<I>(Impl::kMembers))), ...);
}

template <class T>
Value ValueOf(const T& value) {
    Value out = Value::Text(TextOf(value));
    if constexpr (IsRecord<T>::value) {
        const auto& impl = ImplAccess::Of(value);
        AddFieldValues(out, impl, FieldOrder<std::remove_const_t<std::remove_reference_t<decltype(impl)>>>());
    } else if constexpr (IsSequence<T>::value) {
        for (const auto& element : value) out.items.push_back(ValueOf(element));
    } else if constexpr (IsObject<T>::value) {
        out.object = value;
    }
    return out;
}

// A whole argument or result: a secret one withheld when masked, every secret field in it too.
template <class T>
Value ValueOf(const T& value, bool secret, bool masked) {
    if (secret && masked) {
        Value withheld = Value::Text(kSecretMask);
        withheld.masked = true;
        return withheld;
    }
    std::optional<SecretsMasked> scope;
    if (masked) scope.emplace();
    return ValueOf(value);
}

// ---------------------------------------------------------------------------------------------
// From the spelled-out form to a value. What arrives here has been checked against the catalog
// (src/invoke.cpp): the texts read, the records have every field, the lists hold their elements.

template <class T>
T FromValue(const Value& value);

// A sibling library's value from its fields, for each that the description gives fields: the
// generated calls (src/aaiinvoke.cpp) specialise it, with Make(value) calling its constructor. The
// catalog's check refuses the others before a call gets here.
template <class T>
struct ExternalOf {
    static T Make(const Value& value) {
        throw InvokeError("a value of a sibling library without fields cannot be given: '" + value.text + "'");
    }
};

// An enumeration's value whose text form is `text`, the sibling libraries' included (they have no
// FromString): looked for among the first numbers, where every enumeration of the description keeps
// its values.
template <class E>
E EnumerationOf(const std::string& text) {
    constexpr int kMostValues = 256;
    for (int n = 0; n < kMostValues; ++n) {
        if (TextOf(static_cast<E>(n)) == text) return static_cast<E>(n);
    }
    throw InvokeError("'" + text + "' is no value of its enumeration");
}

template <class T>
void ReadField(T& field, const Value& value) {
    if constexpr (IsOptional<T>::value) {
        if (value.absent) {
            field.reset();
        } else {
            field = FromValue<typename T::value_type>(value);
        }
    } else {
        field = FromValue<T>(value);
    }
}

template <class Impl, std::size_t... I>
void ReadFields(Impl& impl, const Value& value, std::index_sequence<I...>) {
    (ReadField(impl.*std::get<I>(Impl::kMembers), value.items.at(I)), ...);
}

template <class T>
T FromValue(const Value& value) {
    if constexpr (std::is_same_v<T, int>) {
        return std::stoi(value.text);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.text == "true";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.text;
    } else if constexpr (std::is_enum_v<T>) {
        return EnumerationOf<T>(value.text);
    } else if constexpr (IsRecord<T>::value) {
        T record;
        auto& impl = ImplAccess::Of(record);
        ReadFields(impl, value, FieldOrder<std::remove_reference_t<decltype(impl)>>());
        return record;
    } else if constexpr (IsSequence<T>::value) {
        T list;
        for (const Value& element : value.items) list.push_back(FromValue<typename T::value_type>(element));
        return list;
    } else if constexpr (IsObject<T>::value) {
        return std::static_pointer_cast<typename T::element_type>(value.object);
    } else {
        return ExternalOf<T>::Make(value);
    }
}

// ---------------------------------------------------------------------------------------------
// The reporting objects: each method of a client's interface hands its call to the report.

class Reporting {
public:
    Reporting(CallbackReport report, bool masked) : report_(std::move(report)), masked_(masked) {}

protected:
    template <class T>
    Callback::Argument Argument(const char* name, const T& value, bool secret) const {
        std::optional<SecretsMasked> scope;
        if (masked_) scope.emplace();
        std::string text = secret && masked_ ? std::string(kSecretMask) : TextOf(value);
        return {name, std::move(text), ValueOf(value, secret, masked_)};
    }

    // `method`: the method's entry in its interface's table (aai/methods.h).
    template <class MethodEntry, class... Arguments>
    void Report(const MethodEntry& method, Arguments&&... arguments) const {
        report_(Callback{method.id, method.methodName, {std::forward<Arguments>(arguments)...}});
    }

private:
    CallbackReport report_;
    bool masked_;
};

}  // namespace zel::iface::aai::detail
