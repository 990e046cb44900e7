/*
 * Converts command-line JSON into aai::Value trees shaped by the catalog's types, and converts
 * such values back to JSON. ValueOfJson switches on the type's kind. Primitives and enumerations
 * become text values, records and externals with fields go through RecordOfJson, and lists go
 * through ListOfJson. Each recursion lengthens `where`, so an error names the nested field or
 * element. JsonOf walks the same catalog types the other way, and the Line overloads dump either
 * JSON flavour on one line.
 */
#include "json.h"

#include <string_view>

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;
using nlohmann::json;
using nlohmann::ordered_json;

// Every rejection reads "where: <given JSON> is not <wanted>", e.g. "argument 'n': \"x\" is not an
// int".
[[noreturn]] void Refuse(const std::string& where, const json& given, const std::string& wanted) {
    throw aai::InvokeError(where + ": " + Line(given) + " is not " + wanted);
}

// Joins the names with ", " for the unknown-field message; an empty table yields an empty string.
std::string FieldNames(catalog::Table<catalog::Field> fields) {
    std::string names;
    for (const catalog::Field& field : fields) names += (names.empty() ? "" : ", ") + std::string(field.name);
    return names;
}

// A record, or a sibling library's value that the description gives fields.
aai::Value RecordOfJson(const json& given, const char* name, catalog::Table<catalog::Field> fields,
                        const std::string& where) {
    if (!given.is_object()) Refuse(where, given, std::string("a ") + name + " (a JSON object)");
    // Unknown keys are rejected before any field's value is converted, so a misspelt key is
    // reported even when another field's value would also fail.
    for (const auto& [key, item] : given.items()) {
        bool known = false;
        for (const catalog::Field& field : fields) known = known || key == field.name;
        if (!known) {
            throw aai::InvokeError(where + ": " + name + " has no field '" + key + "' (its fields: " +
                                   FieldNames(fields) + ")");
        }
    }
    aai::Value value;
    // Items follow the catalog's field order, not the JSON key order: for fields a, b, the object
    // {"b":1,"a":2} yields items [a's value, b's value]. JsonOf pairs items with fields by this
    // position.
    for (const catalog::Field& field : fields) {
        const auto found = given.find(field.name);
        // A missing key and an explicit null both become an absent item; nothing here checks
        // whether the field may be left out.
        if (found == given.end() || found->is_null()) {
            aai::Value absent;
            absent.absent = true;
            value.items.push_back(absent);
        } else {
            value.items.push_back(ValueOfJson(*found, field.type, where + ": field '" + field.name + "'"));
        }
    }
    return value;
}

aai::Value ListOfJson(const json& given, const char* name, const catalog::TypeName& element, const std::string& where) {
    if (!given.is_array()) Refuse(where, given, std::string("a ") + name + " (a JSON array)");
    aai::Value value;
    // Each element's `where` gains "element N", counted from 0.
    for (std::size_t n = 0; n < given.size(); ++n) {
        value.items.push_back(ValueOfJson(given[n], element, where + ": element " + std::to_string(n)));
    }
    return value;
}

aai::Value PrimitiveOfJson(const json& given, std::string_view name, const std::string& where) {
    if (name == "int") {
        if (!given.is_number_integer()) Refuse(where, given, "an int");
        // dump() keeps the integer's digits, so 42 becomes the text "42"; 4.0 is refused because
        // it is not a JSON integer.
        return aai::Value::Text(given.dump());
    }
    if (name == "bool") {
        if (!given.is_boolean()) Refuse(where, given, "a bool (true or false)");
        return aai::Value::Text(given.get<bool>() ? "true" : "false");
    }
    // Every primitive name other than int and bool is taken as a string.
    if (!given.is_string()) Refuse(where, given, "a string");
    return aai::Value::Text(given.get<std::string>());
}

}  // namespace

aai::Value ValueOfJson(const json& given, const catalog::TypeName& type, const std::string& where) {
    switch (type.kind) {
    case catalog::TypeKind::kPrimitive:
        return PrimitiveOfJson(given, type.name, where);
    case catalog::TypeKind::kEnumeration:
        if (!given.is_string()) Refuse(where, given, std::string("a text of ") + type.name);
        return aai::Value::Text(given.get<std::string>());
    case catalog::TypeKind::kRecord: {
        const catalog::Record& record = *catalog::FindRecord(type.name);
        return RecordOfJson(given, record.name, record.fields, where);
    }
    case catalog::TypeKind::kList:
        return ListOfJson(given, type.name, catalog::FindList(type.name)->element, where);
    case catalog::TypeKind::kExternal: {
        const catalog::External& external = *catalog::FindExternal(type.name);
        // An external type is read as an enumeration's text, as a record when it has fields, or as
        // a list when it has an element type; one with none of these falls to the throw below.
        if (external.isEnumeration) {
            if (!given.is_string()) Refuse(where, given, std::string("a text of ") + type.name);
            return aai::Value::Text(given.get<std::string>());
        }
        if (!external.fields.empty()) return RecordOfJson(given, external.name, external.fields, where);
        if (external.element.kind != catalog::TypeKind::kVoid) {
            return ListOfJson(given, external.name, external.element, where);
        }
        break;
    }
    case catalog::TypeKind::kInterface:
    case catalog::TypeKind::kVoid:
        break;
    }
    // Interfaces, void and shapeless externals end here, e.g. "argument 'x': a IFoo cannot be
    // given".
    throw aai::InvokeError(where + ": a " + type.name + " cannot be given");
}

ordered_json JsonOf(const aai::Value& value, const catalog::TypeName& type) {
    // A masked value is written as its text whatever its type.
    if (value.masked) return value.text;
    switch (type.kind) {
    case catalog::TypeKind::kPrimitive: {
        const std::string_view name = type.name;
        // An int's text is parsed back, so "42" is written as the number 42 and not as a string.
        if (name == "int") return std::stoll(value.text);
        if (name == "bool") return value.text == "true";
        return value.text;
    }
    case catalog::TypeKind::kRecord: {
        const catalog::Record& record = *catalog::FindRecord(type.name);
        ordered_json object = ordered_json::object();
        // Items and fields pair by position and the loop stops at the shorter of the two; absent
        // items leave their key out of the object.
        for (std::size_t n = 0; n < record.fields.size() && n < value.items.size(); ++n) {
            if (!value.items[n].absent) object[record.fields[n].name] = JsonOf(value.items[n], record.fields[n].type);
        }
        return object;
    }
    case catalog::TypeKind::kList: {
        const catalog::List& list = *catalog::FindList(type.name);
        ordered_json array = ordered_json::array();
        for (const aai::Value& element : value.items) array.push_back(JsonOf(element, list.element));
        return array;
    }
    case catalog::TypeKind::kVoid:
        return nullptr;
    case catalog::TypeKind::kEnumeration:
    case catalog::TypeKind::kExternal:
    case catalog::TypeKind::kInterface:
        break;
    }
    // Enumerations, externals and interfaces are written as their text.
    return value.text;
}

// An indent of -1 gives one line, ensure_ascii false keeps valid UTF-8 as it is, and the replace
// handler substitutes invalid bytes instead of throwing.
std::string Line(const json& given) { return given.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Line(const ordered_json& given) {
    return given.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace aai_cli
