/*
 * Parses a record's printed text form back into an aai::Value. The text is split at "; ", the
 * first piece must be the record's name, and each further "label=value" piece is matched to a
 * field by its label. A scalar stays text, with a bool's 1 or 0 rewritten as true or false, and a
 * bracketed list of scalars is split at ", ". The 'none' marker, or a field left out, yields an
 * absent value. The result holds one item per field in the record's field order; anything else
 * throws InvokeError naming `where`.
 */
#include "recordtext.h"

#include <optional>
#include <string_view>
#include <vector>

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;

// The printed form of an unset field, quotes included.
constexpr std::string_view kNone = "'none'";

// Splits at every occurrence and always returns at least one piece: "a; b" gives {"a", "b"}, ""
// gives {""}, and a trailing separator leaves an empty last piece.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
        pieces.emplace_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.emplace_back(text);
    return pieces;
}

// A bool prints as 1 or 0 in the text form; true and false are taken too.
aai::Value ScalarOfText(const std::string& text, const catalog::TypeName& type) {
    const std::string_view name = type.name;
    if (type.kind == catalog::TypeKind::kPrimitive && name == "bool") {
        // Only an exact "1" or "0" is rewritten; any other text, "true" included, passes on
        // unchanged for the call to check.
        if (text == "1") return aai::Value::Text("true");
        if (text == "0") return aai::Value::Text("false");
    }
    return aai::Value::Text(text);
}

bool IsScalar(const catalog::TypeName& type) {
    if (type.kind == catalog::TypeKind::kPrimitive || type.kind == catalog::TypeKind::kEnumeration) return true;
    // An external type counts as a scalar only when the catalog marks it as an enumeration.
    return type.kind == catalog::TypeKind::kExternal && catalog::FindExternal(type.name)->isEnumeration;
}

// The element type of a list the text form can be read as: its elements scalars.
std::optional<catalog::TypeName> ElementOf(const catalog::TypeName& type) {
    std::optional<catalog::TypeName> element;
    // A list takes its element type from its catalog entry; an external type supplies one only
    // when its element kind is not void.
    if (type.kind == catalog::TypeKind::kList) element = catalog::FindList(type.name)->element;
    if (type.kind == catalog::TypeKind::kExternal) {
        const catalog::External& external = *catalog::FindExternal(type.name);
        if (external.element.kind != catalog::TypeKind::kVoid) element = external.element;
    }
    // Elements that are not scalars cannot be split out of the text, so such a list reports no
    // element.
    if (element && !IsScalar(*element)) element.reset();
    return element;
}

aai::Value FieldOfText(const std::string& text, const catalog::Field& field, const std::string& where) {
    if (IsScalar(field.type)) return ScalarOfText(text, field.type);
    const std::optional<catalog::TypeName> element = ElementOf(field.type);
    if (!element) {
        throw aai::InvokeError(where + ": a " + field.type.name +
                               " cannot be given in a record's text form; give the record as JSON");
    }
    // The value needs at least "[]". For example, "[1, 2]" leaves "1, 2" inside, which is split
    // into two scalars.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        throw aai::InvokeError(where + ": '" + text + "' is not a " + field.type.name + " ([a, b, ...])");
    }
    aai::Value list;
    const std::string_view inside = std::string_view(text).substr(1, text.size() - 2);
    // "[]" gives an empty list rather than one empty element, which Split("") would have produced.
    if (inside.empty()) return list;
    for (const std::string& item : Split(inside, ", ")) list.items.push_back(ScalarOfText(item, *element));
    return list;
}

std::string Labels(const catalog::Record& record) {
    std::string labels;
    for (const catalog::Field& field : record.fields) labels += (labels.empty() ? "" : ", ") + std::string(field.label);
    return labels;
}

// The field that `piece` ("label=value") gives; its value is what follows the first '='.
std::size_t FieldOf(const std::string& piece, const catalog::Record& record, const std::string& where) {
    const std::size_t equals = piece.find('=');
    std::size_t index = 0;
    while (index < record.fields.size() && piece.compare(0, equals, record.fields[index].label) != 0) ++index;
    // Fails either when the piece has no '=' at all or when no label matched; the message lists
    // every label.
    if (equals == std::string::npos || index == record.fields.size()) {
        throw aai::InvokeError(where + ": '" + piece + "' is no field of " + record.name +
                               " (label=value; its labels: " + Labels(record) + ")");
    }
    return index;
}

}  // namespace

aai::Value ValueOfRecordText(const std::string& text, const catalog::Record& record, const std::string& where) {
    const std::vector<std::string> pieces = Split(text, "; ");
    // Split always returns at least one piece, so front() exists; that piece must equal the
    // record's name exactly.
    if (pieces.front() != record.name) {
        throw aai::InvokeError(where + ": '" + text + "' is not a " + record.name + " in its text form ('" +
                               record.name + "; label=value; ...')");
    }
    // One slot per field, in field order, so fields may come in any order and a field given twice
    // is caught.
    std::vector<std::optional<aai::Value>> given(record.fields.size());
    for (std::size_t n = 1; n < pieces.size(); ++n) {
        const std::size_t index = FieldOf(pieces[n], record, where);
        const catalog::Field& field = record.fields[index];
        const std::string named = where + ": field '" + field.label + "'";
        if (given[index]) throw aai::InvokeError(named + " is given twice");
        // The value is everything after the first '=', so a value may itself contain '='.
        const std::string value = pieces[n].substr(pieces[n].find('=') + 1);
        if (value == kNone) {
            given[index].emplace().absent = true;
        } else {
            given[index] = FieldOfText(value, field, named);
        }
    }
    aai::Value value;
    // Fields never given are filled in as absent. For a three-field record, "R; b=X" gives absent,
    // X, absent.
    for (std::optional<aai::Value>& field : given) {
        if (!field) field.emplace().absent = true;
        value.items.push_back(std::move(*field));
    }
    return value;
}

}  // namespace aai_cli
