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

bool IsText(catalog::Table<const char*> texts, const std::string& text) {
    for (const char* known : texts) {
        if (text == known) return true;
    }
    return false;
}

std::string Misfit(const catalog::TypeName& type, const Value& value);

// A record's, or a sibling library's value's, fields.
std::string FieldsMisfit(const char* name, catalog::Table<catalog::Field> fields, const Value& value) {
    if (value.items.size() != fields.size()) {
        return std::string("a ") + name + " has " + std::to_string(fields.size()) + " fields, " +
               std::to_string(value.items.size()) + " given";
    }
    for (std::size_t n = 0; n < fields.size(); ++n) {
        const catalog::Field& field = fields[n];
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

std::string ElementsMisfit(const catalog::TypeName& element, const Value& value) {
    for (std::size_t n = 0; n < value.items.size(); ++n) {
        const std::string misfit = Misfit(element, value.items[n]);
        if (!misfit.empty()) return "element " + std::to_string(n) + ": " + misfit;
    }
    return "";
}

std::string NoValue(const std::string& text, const std::string& name) {
    return Quoted(text) + " is no value of " + name + " ('aai describe " + name + "' lists them)";
}

// A sibling library's value, by what the description says of it.
std::string ExternalMisfit(const catalog::External& external, const Value& value) {
    if (external.isEnumeration) {
        // Without texts in the description, its own text form decides when the call is made.
        if (external.texts.empty() || IsText(external.texts, value.text)) return "";
        return NoValue(value.text, external.name);
    }
    if (!external.fields.empty()) return FieldsMisfit(external.name, external.fields, value);
    if (external.element.kind != catalog::TypeKind::kVoid) return ElementsMisfit(external.element, value);
    return std::string("a ") + external.name + " (a sibling library's type) cannot be given";
}

// Why `value` is no value of `type` ("'x' is not an int", "field 'id': ..."); "" when it is one.
std::string Misfit(const catalog::TypeName& type, const Value& value) {
    const std::string name = type.name;
    const std::string& text = value.text;
    switch (type.kind) {
    case catalog::TypeKind::kEnumeration: {
        const catalog::Enumeration* enumeration = catalog::FindEnumeration(name);
        if (enumeration && IsText(enumeration->texts, text)) return "";
        return NoValue(text, name);
    }
    case catalog::TypeKind::kRecord: {
        const catalog::Record& record = *catalog::FindRecord(name);
        return FieldsMisfit(record.name, record.fields, value);
    }
    case catalog::TypeKind::kList:
        return ElementsMisfit(catalog::FindList(name)->element, value);
    case catalog::TypeKind::kExternal:
        return ExternalMisfit(*catalog::FindExternal(name), value);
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
