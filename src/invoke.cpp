// The checks before a call by id: every argument's text is read here against the catalog, so that
// the generated calls convert only texts that are known to be good, and a typing mistake never
// reaches the service (an enumeration's FromString would report it as fatal).
#include "aai/invoke.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "aai/catalog.h"

namespace zel::iface::aai {
namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool IsInt(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && value >= INT_MIN && value <= INT_MAX;
}

bool IsText(const catalog::Enumeration& enumeration, const std::string& text) {
    for (const char* known : enumeration.texts) {
        if (text == known) return true;
    }
    return false;
}

// Why `text` is no value of `type`; "" when it is one.
std::string Misfit(const catalog::TypeName& type, const std::string& text) {
    const std::string_view name = type.name;
    if (type.kind == catalog::TypeKind::kEnumeration) {
        const catalog::Enumeration* enumeration = catalog::FindEnumeration(name);
        if (enumeration && IsText(*enumeration, text)) return "";
        return Quoted(text) + " is no value of " + std::string(name) + " ('aai describe " + std::string(name) +
               "' lists them)";
    }
    if (name == "int" && !IsInt(text)) return Quoted(text) + " is not an int";
    if (name == "bool" && text != "true" && text != "false") return Quoted(text) + " is not a bool (true or false)";
    return "";
}

}  // namespace

void CheckInvocable(int methodId, const std::vector<std::string>& arguments) {
    const catalog::MethodOf found = catalog::FindMethodById(methodId);
    if (!found.method) throw InvokeError("no method has the id " + std::to_string(methodId));
    const std::string name = std::string(found.interface->name) + "." + found.method->name;
    if (!found.interface->implementedByService) {
        throw InvokeError(name + " cannot be called by id: " + found.interface->name + " is the client's to implement");
    }
    const catalog::Table<catalog::Argument> expected = found.method->arguments;
    for (const catalog::Argument& argument : expected) {
        if (argument.type.kind != catalog::TypeKind::kPrimitive &&
            argument.type.kind != catalog::TypeKind::kEnumeration) {
            throw InvokeError(name + " cannot be called with arguments in text: its argument '" + argument.name +
                              "' is a " + argument.type.name);
        }
    }
    if (arguments.size() != expected.size()) {
        throw InvokeError(name + " takes " + std::to_string(expected.size()) + " argument" +
                          (expected.size() == 1 ? "" : "s") + ", " + std::to_string(arguments.size()) + " given");
    }
    for (std::size_t n = 0; n < expected.size(); ++n) {
        const std::string misfit = Misfit(expected[n].type, arguments[n]);
        if (!misfit.empty()) {
            throw InvokeError("argument '" + std::string(expected[n].name) + "' of " + name + ": " + misfit);
        }
    }
}

Invoked Invoke(int methodId, const std::shared_ptr<void>& object, const std::vector<std::string>& arguments,
               bool masked) {
    CheckInvocable(methodId, arguments);
    if (!object) throw InvokeError("no object to call method " + std::to_string(methodId) + " on");
    Invoked invoked;
    if (!detail::Dispatch(methodId, object, arguments, masked, invoked)) {
        // The checks above let through only what the generator wrote a call for.
        throw InvokeError("method " + std::to_string(methodId) + " has no call by id");
    }
    return invoked;
}

}  // namespace zel::iface::aai
