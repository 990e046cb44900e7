// The call log's text of this library's requests (ipc2/calltext.h): "Interface.method(name=text,
// ...)", each argument in its text form with its secrets masked, a secret argument as a whole as
// kSecretMask, an interface reference as the id of the object it names. The generated part,
// DescribeArguments, reads each method's arguments in wire order; what reading and showing one
// means is decided here, once.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "aai/detail/codec.h"
#include "aai/tostring.h"
#include "ipc2/calltext.h"

namespace zel::iface::aai::detail {

// Reads a request's arguments from a copy of its bytes and appends their texts to a line.
class ArgumentText {
public:
    ArgumentText(const unsigned char* args, std::size_t size, std::string& line);

    template <class T>
    void Value(const char* name) {
        Append(name, TextOf(Codec<T>::decode(stream_, context_)));
    }
    // Read all the same, so that the arguments after it are found.
    template <class T>
    void Secret(const char* name) {
        (void)Codec<T>::decode(stream_, context_);
        Append(name, kSecretMask);
    }
    void Reference(const char* name);

private:
    template <class T, class = void>
    struct Streamable : std::false_type {};
    template <class T>
    struct Streamable<T, std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
        : std::true_type {};

    // The sibling libraries' types have only their operator<<; the lists only their ToString.
    template <class T>
    static std::string TextOf(const T& value) {
        const SecretsMasked masked;
        if constexpr (Streamable<T>::value) {
            std::ostringstream os;
            os << value;
            return os.str();
        } else {
            return ToString<T>(value);
        }
    }
    void Append(const char* name, const std::string& text);

    Stream stream_;
    Handler noHandler_;
    Context context_;
    std::string& line_;
    const char* separator_ = "";
};

// Appends the texts of the arguments of the request `methodId`; throws what decoding them throws.
// Generated from the description.
void DescribeArguments(int methodId, ArgumentText& text);

// This library's CallText, registered for its module when the library is loaded.
class CallTextOfAai : public proglibs::ipc2::CallText {
public:
    void Describe(std::int32_t methodId, const unsigned char* args, std::size_t size, bool withArguments,
                  std::string& line) const override;
};

}  // namespace zel::iface::aai::detail
