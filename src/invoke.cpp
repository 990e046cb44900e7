// The checks before a call by id: every argument is read here against the catalog, down to each
// field and element, so that the generated calls convert only values that are known to be good, and
// a typing mistake never reaches the service (an enumeration's FromString would report it as fatal).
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

std::string Misfit(const catalog::TypeName& type, const Value& value);

std::string RecordMisfit(const catalog::Record& record, const Value& value) {
    if (value.items.size() != record.fields.size()) {
        return std::string("a ") + record.name + " has " + std::to_string(record.fields.size()) + " fields, " +
               std::to_string(value.items.size()) + " given";
    }
    for (std::size_t n = 0; n < record.fields.size(); ++n) {
        const catalog::Field& field = record.fields[n];
        const Value& item = value.items[n];
        const std::string named = "field '" + std::string(field.name) + "'";
        if (item.absent) {
            if (!field.optional) return named + " is required";
            continue;
        }
        const std::string misfit = Misfit(field.type, item);
        if (!misfit.empty()) return named + ": " + misfit;
    }
    return "";
}

std::string ListMisfit(const catalog::List& list, const Value& value) {
    for (std::size_t n = 0; n < value.items.size(); ++n) {
        const std::string misfit = Misfit(list.element, value.items[n]);
        if (!misfit.empty()) return "element " + std::to_string(n) + ": " + misfit;
    }
    return "";
}

// Why `value` is no value of `type` ("'x' is not an int", "field 'id': ..."); "" when it is one.
std::string Misfit(const catalog::TypeName& type, const Value& value) {
    const std::string name = type.name;
    const std::string& text = value.text;
    switch (type.kind) {
    case catalog::TypeKind::kEnumeration: {
        const catalog::Enumeration* enumeration = catalog::FindEnumeration(name);
        if (enumeration && IsText(*enumeration, text)) return "";
        return Quoted(text) + " is no value of " + name + " ('aai describe " + name + "' lists them)";
    }
    case catalog::TypeKind::kRecord:
        return RecordMisfit(*catalog::FindRecord(name), value);
    case catalog::TypeKind::kList:
        return ListMisfit(*catalog::FindList(name), value);
    case catalog::TypeKind::kExternal:
        // A sibling library's enumeration is read by its text when the call is made; its other
        // types have no form to give them in.
        if (catalog::FindExternal(name)->isEnumeration) return "";
        return "a " + name + " (a sibling library's type) cannot be given";
    case catalog::TypeKind::kPrimitive:
        if (name == "int" && !IsInt(text)) return Quoted(text) + " is not an int";
        if (name == "bool" && text != "true" && text != "false") {
            return Quoted(text) + " is not a bool (true or false)";
        }
        return "";
    case catalog::TypeKind::kInterface:
    case catalog::TypeKind::kVoid:
        return "";
    }
    return "";
}

}  // namespace

void CheckInvocable(int methodId, const std::vector<Value>& arguments) {
    const catalog::MethodOf found = catalog::FindMethodById(methodId);
    if (!found.method) throw InvokeError("no method has the id " + std::to_string(methodId));
    const std::string name = std::string(found.interface->name) + "." + found.method->name;
    if (!found.interface->implementedByService) {
        throw InvokeError(name + " cannot be called by id: " + found.interface->name + " is the client's to implement");
    }
    const catalog::Table<catalog::Argument> expected = found.method->arguments;
    if (arguments.size() != expected.size()) {
        throw InvokeError(name + " takes " + std::to_string(expected.size()) + " argument" +
                          (expected.size() == 1 ? "" : "s") + ", " + std::to_string(arguments.size()) + " given");
    }
    for (std::size_t n = 0; n < expected.size(); ++n) {
        const std::string misfit = Misfit(expected[n].type, arguments[n]);
        if (misfit.empty()) continue;
        throw InvokeError("argument '" + std::string(expected[n].name) + "' of " + name + ": " + misfit);
    }
}

Invoked Invoke(int methodId, const std::shared_ptr<void>& object, const std::vector<Value>& arguments, bool masked) {
    CheckInvocable(methodId, arguments);
    if (!object) throw InvokeError("no object to call method " + std::to_string(methodId) + " on");
    Invoked invoked;
    if (!detail::Dispatch(methodId, object, arguments, masked, invoked)) {
        // The checks above let through only what the generator wrote a call for.
        throw InvokeError("method " + std::to_string(methodId) + " has no call by id");
    }
    return invoked;
}

std::shared_ptr<void> MakeReporting(const std::string& interfaceName, CallbackReport report, bool masked) {
    const catalog::Interface* interface = catalog::FindInterface(interfaceName);
    if (!interface || interface->implementedByService) return nullptr;
    return detail::MakeReporting(interface->name, std::move(report), masked);
}

}  // namespace zel::iface::aai
