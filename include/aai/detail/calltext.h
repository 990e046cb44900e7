// The call log's text of this library's requests (ipc2/calltext.h): "Interface.method(name=text,
// ...)", each argument in its text form with its secrets masked, a secret argument as a whole as
// kSecretMask, an interface reference as the id of the object it names; and the blanking of the
// secrets in a capture's bytes (aai/detail/secretmask.h). The generated part, VisitArguments and
// VisitResult, reads each method's arguments and result in wire order with a visitor (ArgumentText
// or SecretMask); what reading and showing one means is decided here, once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "aai/detail/codec.h"
#include "aai/tostring.h"
#include "ipc2/calltext.h"

namespace zel::iface::aai::detail {

// The brokers the text of a value is read with: the sibling libraries' codecs take theirs from the
// bundle, and text needs no connection.
const Brokers& TextBrokers();

// Reads a request's arguments, or a reply's result, from a copy of its bytes and appends their
// texts to a line: "name=text, ...", or the text alone for a value read without a name (null).
// Secrets are shown as kSecretMask when `masked`.
class ArgumentText {
public:
    ArgumentText(const unsigned char* args, std::size_t size, std::string& line, bool masked = true);

    template <class T>
    void Value(const char* name) {
        Append(name, TextOf(Codec<T>::decode(stream_, context_)));
    }
    // Read all the same, so that the arguments after it are found.
    template <class T>
    void Secret(const char* name) {
        T value = Codec<T>::decode(stream_, context_);
        Append(name, masked_ ? std::string(kSecretMask) : TextOf(value));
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
    std::string TextOf(const T& value) const {
        std::optional<SecretsMasked> masked;
        if (masked_) masked.emplace();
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
    const bool masked_;
    const char* separator_ = "";
};

// Reads the arguments of the request `methodId`, or the result of the reply to it, with `visitor`
// (ArgumentText, SecretMask); false for an id that names no method. Throws what reading throws.
// Generated from the description.
template <class Visitor>
bool VisitArguments(int methodId, Visitor& visitor);
template <class Visitor>
bool VisitResult(int methodId, Visitor& visitor);

// The texts of a request (with its method's name) and of a reply's result, for the call log and
// the public DescribeRequest / DescribeReply (aai/calldescription.h). Never throw: bytes that cannot
// be read are described as such, never shown, since they may hold a secret.
void AppendRequestText(std::int32_t methodId, const unsigned char* args, std::size_t size, bool withArguments,
                       bool masked, std::string& line);
void AppendResultText(std::int32_t methodId, const unsigned char* reply, std::size_t size, bool masked,
                      std::string& line);

// This library's CallText, registered for its module when the library is loaded.
class CallTextOfAai : public proglibs::ipc2::CallText {
public:
    void Describe(std::int32_t methodId, const unsigned char* args, std::size_t size, bool withArguments,
                  std::string& line) const override;
    bool MaskRequest(std::int32_t methodId, unsigned char* args, std::size_t size) const override;
    bool MaskReply(std::int32_t methodId, unsigned char* reply, std::size_t size) const override;
};

}  // namespace zel::iface::aai::detail
