#include "aai/detail/calltext.h"

#include <exception>

#include "aai/brokers.h"
#include "aai/methods.h"
#include "aai/detail/service.h"
#include "aai/detail/wire.h"
#include "ipc2/marshallers.h"

namespace zel::iface::aai::detail {

namespace {

// The sibling libraries' codecs take their brokers from the bundle; text needs no connection.
const Brokers& TextBrokers() {
    static const Brokers* brokers = new Brokers(MakeInterfaceBrokers());
    return *brokers;
}

const bool registered = [] {
    proglibs::ipc2::SetCallText(kModuleName, std::make_shared<CallTextOfAai>());
    return true;
}();

}  // namespace

ArgumentText::ArgumentText(const unsigned char* args, std::size_t size, std::string& line)
    : stream_(std::make_shared<proglibs::ipc2::ByteStream>(args, size)),
      context_{noHandler_, TextBrokers()},
      line_(line) {}

void ArgumentText::Reference(const char* name) {
    const int id = proglibs::ipc2::wire::GetInt(*stream_);
    Append(name, id == kNoObject ? std::string("none") : "object " + std::to_string(id));
}

void ArgumentText::Append(const char* name, const std::string& text) {
    line_ += separator_;
    line_ += name;
    line_ += '=';
    line_ += text;
    separator_ = ", ";
}

void CallTextOfAai::Describe(std::int32_t methodId, const unsigned char* args, std::size_t size,
                             bool withArguments, std::string& line) const {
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
    if (!withArguments) {
        line += "(withheld)";
        return;
    }
    line += '(';
    try {
        ArgumentText text(args, size, line);
        DescribeArguments(methodId, text);
    } catch (const std::exception& e) {
        // Its bytes may hold a secret: only what was wrong with them is shown.
        line += std::string(" ... unreadable: ") + e.what();
    }
    line += ')';
}

}  // namespace zel::iface::aai::detail
