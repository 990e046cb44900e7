/*
 * Names a call's method and turns its argument or reply bytes into one line of text, and blanks
 * the secrets in those bytes in place; the registration below hands CallTextOfAai to ipc2 for this
 * module. AppendRequestText and AppendResultText wrap the bytes in an ArgumentText, which appends
 * each visited value to the caller's line, while Mask walks the same layout with a SecretMask. The
 * connect method is handled apart from the per-method visitors throughout.
 */
#include "aai/detail/calltext.h"

#include <exception>

#include "aai/brokers.h"
#include "aai/calldescription.h"
#include "aai/methods.h"
#include "aai/detail/secretmask.h"
#include "aai/detail/service.h"
#include "aai/detail/wire.h"
#include "ipc2/marshallers.h"

namespace zel::iface::aai::detail {

namespace {

// Runs once, during static initialization of this file; the flag only exists so that the
// registration call is made.
const bool registered = [] {
    proglibs::ipc2::SetCallText(kModuleName, std::make_shared<CallTextOfAai>());
    return true;
}();

// The connect request carries nothing; its reply is the root object's reference and the server's
// version.
void VisitConnectReply(ArgumentText& text) {
    text.Reference("root");
    text.Value<std::string>("version");
}

void VisitConnectReply(SecretMask& mask) {
    mask.Reference("root");
    mask.Value<std::string>("version");
}

// Whether the bytes read as a request's arguments, or a reply's result, of `methodId` with every
// secret blanked; a method without secrets is walked all the same, so that bytes of no known layout
// are never passed as masked.
bool Mask(std::int32_t methodId, bool request, unsigned char* bytes, std::size_t size) noexcept {
    // Any failure, such as a MaskError for bytes that end inside a value, becomes false instead of
    // escaping this noexcept function.
    try {
        SecretMask mask(bytes, size);
        if (methodId == kConnectMethodId) {
            // A connect request carries nothing, so it is only checked for being at its end.
            if (!request) VisitConnectReply(mask);
        } else if (!(request ? VisitArguments(methodId, mask) : VisitResult(methodId, mask))) {
            return false;
        }
        // Bytes left over after the walk mean the layout was not the one expected, so they do not
        // count as masked.
        return mask.AtEnd();
    } catch (...) {
        return false;
    }
}

}  // namespace

const Brokers& TextBrokers() {
    // Created on the first call and never destroyed.
    static const Brokers* brokers = new Brokers(MakeInterfaceBrokers());
    return *brokers;
}

ArgumentText::ArgumentText(const unsigned char* args, std::size_t size, std::string& line, bool masked)
    : stream_(std::make_shared<proglibs::ipc2::ByteStream>(args, size)),
      context_{noHandler_, TextBrokers()},
      line_(line),
      masked_(masked) {}

void ArgumentText::Reference(const char* name) {
    const int id = proglibs::ipc2::wire::GetInt(*stream_);
    // For example, id 7 gives "object 7", and kNoObject gives "none".
    Append(name, id == kNoObject ? std::string("none") : "object " + std::to_string(id));
}

void ArgumentText::Append(const char* name, const std::string& text) {
    // After the first value the separator is ", ", so values read "a=1, b=2".
    line_ += separator_;
    if (name != nullptr) {
        line_ += name;
        line_ += '=';
    }
    line_ += text;
    separator_ = ", ";
}

void AppendRequestText(std::int32_t methodId, const unsigned char* args, std::size_t size, bool withArguments,
                       bool masked, std::string& line) {
    // Connect has no arguments to show, so only its name is written.
    if (methodId == kConnectMethodId) {
        line += "connect";
        return;
    }
    const MethodInfo* method = FindMethod(methodId);
    if (!method) {
        line += "an unknown method";
        return;
    }
    line += method->interfaceName;
    line += '.';
    line += method->methodName;
    // Only the name is shown, as "Iface.method(withheld)".
    if (!withArguments) {
        line += "(withheld)";
        return;
    }
    line += '(';
    try {
        // The text is appended straight to `line`, so a throw partway leaves what was read so far
        // before the " ... unreadable" note.
        ArgumentText text(args, size, line, masked);
        VisitArguments(methodId, text);
    } catch (const std::exception& e) {
        // Its bytes may hold a secret: only what was wrong with them is shown.
        line += std::string(" ... unreadable: ") + e.what();
    }
    // Reached after a failure as well, so the parentheses always balance.
    line += ')';
}

void AppendResultText(std::int32_t methodId, const unsigned char* reply, std::size_t size, bool masked,
                      std::string& line) {
    try {
        ArgumentText text(reply, size, line, masked);
        if (methodId == kConnectMethodId) {
            VisitConnectReply(text);
        } else if (!VisitResult(methodId, text)) {
            // Nothing was read for an unknown method, so this note is all the line gets.
            line += "the reply of an unknown method";
        }
    } catch (const std::exception& e) {
        line += std::string("unreadable: ") + e.what();
    }
}

void CallTextOfAai::Describe(std::int32_t methodId, const unsigned char* args, std::size_t size,
                             bool withArguments, std::string& line) const {
    // Always passes masked as true; only the free DescribeRequest lets the caller choose.
    AppendRequestText(methodId, args, size, withArguments, true, line);
}

bool CallTextOfAai::MaskRequest(std::int32_t methodId, unsigned char* args, std::size_t size) const {
    return Mask(methodId, true, args, size);
}

bool CallTextOfAai::MaskReply(std::int32_t methodId, unsigned char* reply, std::size_t size) const {
    return Mask(methodId, false, reply, size);
}

}  // namespace zel::iface::aai::detail

namespace zel::iface::aai {

std::string MethodName(std::int32_t methodId) {
    if (methodId == kConnectMethodId) return "connect";
    const MethodInfo* method = FindMethod(methodId);
    // An unknown id gives an empty string.
    return method ? std::string(method->interfaceName) + "." + method->methodName : std::string();
}

std::string DescribeRequest(std::int32_t methodId, const unsigned char* args, std::size_t size, bool masked) {
    std::string line;
    detail::AppendRequestText(methodId, args, size, true, masked, line);
    return line;
}

std::string DescribeReply(std::int32_t methodId, const unsigned char* reply, std::size_t size, bool masked) {
    std::string line;
    detail::AppendResultText(methodId, reply, size, masked, line);
    return line;
}

}  // namespace zel::iface::aai
