/*
 * Renders the catalog's entries as column-aligned text. Each writer prints one kind of entry and
 * uses WidestName to pad its name and type columns to the widest entry in the table plus two
 * spaces. Lines whose last column is empty go through Trimmed, which strips the trailing padding.
 * WriteDescription picks the writer from whichever pointer of Named is set, and Signature wraps a
 * method's argument list within kWidth for the interface listing and for other callers.
 */
#include "describe.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace aai_cli {
namespace {

// Primitives get no word, so their notes column stays empty and Trimmed drops its padding.
const char* KindWord(catalog::TypeKind kind) {
    switch (kind) {
    case catalog::TypeKind::kVoid: return "nothing";
    case catalog::TypeKind::kPrimitive: return "";
    case catalog::TypeKind::kEnumeration: return "enumeration";
    case catalog::TypeKind::kRecord: return "record";
    case catalog::TypeKind::kList: return "list";
    case catalog::TypeKind::kExternal: return "sibling type";
    case catalog::TypeKind::kInterface: return "interface";
    }
    return "";
}

// Chosen by the interface's flag; used in the overview and in the interface header.
const char* Side(const catalog::Interface& interface) {
    return interface.implementedByService ? "service" : "client";
}

// Takes the table by value and turns each name into a std::string, so nameOf may return a C string
// or a string; an empty table gives 0.
template <class T, class NameOf>
std::size_t WidestName(catalog::Table<T> table, NameOf nameOf) {
    std::size_t widest = 0;
    for (const T& item : table) widest = std::max(widest, std::string(nameOf(item)).size());
    return widest;
}

// The overload for tables whose items have a name member.
template <class T>
std::size_t WidestName(catalog::Table<T> table) {
    return WidestName(table, [](const T& item) { return item.name; });
}

// A line of columns whose last is empty ends without the padding.
std::string Trimmed(std::string line) {
    // An all-space line becomes empty: find_last_not_of gives npos, and npos + 1 wraps to 0.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

void WriteDoc(std::ostream& os, const char* doc, std::size_t indent) {
    // An empty doc writes nothing, not even a newline.
    if (*doc) os << Reflowed(doc, indent);
}

void WriteMethod(std::ostream& os, const catalog::Interface& interface, const catalog::Method& method) {
    os << "method " << interface.name << "." << method.name << ", id " << method.id << "\n"
       << "  Send flag "
       << (method.sendFlag ? "true" : "false: sensitive, its messages are never logged with their payload") << "\n";
    WriteDoc(os, method.doc, 2);
    os << "\n";
    if (method.arguments.empty()) {
        os << "  arguments: none\n";
    } else {
        os << "  arguments:\n";
        // Each column fits its widest entry plus two spaces: argument names "user" and "handler"
        // give a name column of 9.
        const std::size_t nameWidth = WidestName(method.arguments) + 2;
        const std::size_t typeWidth =
            WidestName(method.arguments, [](const catalog::Argument& a) { return a.type.name; }) + 2;
        for (const catalog::Argument& argument : method.arguments) {
            std::string notes = KindWord(argument.type.kind);
            // Notes joins the kind word and "secret" with a comma, and shows "secret" alone for a
            // primitive.
            if (argument.secret) notes += notes.empty() ? "secret" : ", secret";
            os << Trimmed("    " + Padded(argument.name, nameWidth) + Padded(argument.type.name, typeWidth) + notes)
               << "\n";
        }
    }
    os << "  result: " << method.result.name;
    // Void and primitive results get no kind in parentheses.
    if (method.result.kind != catalog::TypeKind::kVoid && method.result.kind != catalog::TypeKind::kPrimitive) {
        os << " (" << KindWord(method.result.kind) << ")";
    }
    os << (method.resultSecret ? ", secret" : "") << "\n";
}

void WriteFields(std::ostream& os, catalog::Table<catalog::Field> fields) {
    const std::size_t nameWidth = WidestName(fields) + 2;
    const std::size_t typeWidth = WidestName(fields, [](const catalog::Field& f) { return f.type.name; }) + 2;
    for (const catalog::Field& field : fields) {
        std::string notes = KindWord(field.type.kind);
        // "optional" comes before "secret"; each word is appended only when its flag is set.
        for (auto [set, word] : {std::pair{field.optional, "optional"}, std::pair{field.secret, "secret"}}) {
            if (set) notes += (notes.empty() ? "" : ", ") + std::string(word);
        }
        os << Trimmed("  " + Padded(field.name, nameWidth) + Padded(field.type.name, typeWidth) + notes) << "\n";
        // The field's doc is indented by 2 + nameWidth, so it starts under the type column.
        WriteDoc(os, field.doc, 2 + nameWidth);
    }
}

void WriteRecord(std::ostream& os, const catalog::Record& record) {
    os << "record " << record.name << ", " << record.fields.size() << " fields\n";
    WriteDoc(os, record.doc, 2);
    os << "\n";
    WriteFields(os, record.fields);
}

void WriteTexts(std::ostream& os, catalog::Table<const char*> texts) {
    // The number column fits the last index: 12 texts end at 11, so two digits plus two spaces
    // give 4.
    const std::size_t numberWidth = std::to_string(texts.size() - 1).size() + 2;
    for (std::size_t n = 0; n < texts.size(); ++n) {
        os << "  " << Padded(std::to_string(n), numberWidth) << texts[n] << "\n";
    }
}

void WriteEnumeration(std::ostream& os, const catalog::Enumeration& enumeration) {
    os << "enumeration " << enumeration.name << ", " << enumeration.texts.size() << " values\n";
    WriteDoc(os, enumeration.doc, 2);
    os << "\n";
    WriteTexts(os, enumeration.texts);
}

void WriteList(std::ostream& os, const catalog::List& list) {
    // isClass chooses the word "list" over "vector"; a primitive element gets no kind word.
    os << (list.isClass ? "list " : "vector ") << list.name << " of " << list.element.name;
    if (list.element.kind != catalog::TypeKind::kPrimitive) os << " (" << KindWord(list.element.kind) << ")";
    os << "\n";
    WriteDoc(os, list.doc, 2);
}

void WriteExternal(std::ostream& os, const catalog::External& external) {
    // Its own library declares it and encodes it; the catalog knows only how a tool gives one.
    os << "sibling type " << external.name << ", " << (external.isEnumeration ? "an enumeration: " : "a value: ")
       << external.qualified << "\n";
    // Texts are shown first, else fields, else the element type; with none of them, only the
    // header line is written.
    if (!external.texts.empty()) {
        os << "\n";
        WriteTexts(os, external.texts);
    } else if (!external.fields.empty()) {
        os << "  given by its fields:\n\n";
        WriteFields(os, external.fields);
    } else if (external.element.kind != catalog::TypeKind::kVoid) {
        os << "  a list of " << external.element.name << "\n";
    }
}

}  // namespace

// Example: f(int a, string b) returning int at indent 7 gives the pieces "int a,", "string b)" and
// "-> int", joined as "f(int a, string b) -> int" when it fits.
std::string Signature(const catalog::Method& method, std::size_t indent, std::string_view suffix) {
    // The pieces between which a line may break: each argument, then what follows the list.
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < method.arguments.size(); ++i) {
        const catalog::Argument& argument = method.arguments[i];
        pieces.push_back(std::string(argument.secret ? "secret " : "") + argument.type.name + " " + argument.name +
                         (i + 1 < method.arguments.size() ? "," : ")"));
    }
    std::string result;
    if (method.result.kind != catalog::TypeKind::kVoid) {
        result = std::string("-> ") + (method.resultSecret ? "secret " : "") + method.result.name;
    }
    result += suffix;
    const std::string head = std::string(method.name) + "(";
    // With no arguments, a result that starts with a space, as " [sensitive]" does, follows ")"
    // directly; any other result comes after one space, as in "f() -> int".
    if (pieces.empty()) return head + ")" + (result.empty() || result[0] == ' ' ? "" : " ") + result;
    // The result becomes the last piece with its leading spaces stripped, since the join below
    // adds one space itself.
    if (!result.empty()) pieces.push_back(result[0] == ' ' ? result.substr(result.find_first_not_of(' ')) : result);

    std::string out = head;
    std::size_t column = indent + head.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A piece that would pass kWidth starts a new line aligned just after "("; the first piece
        // never breaks, so a single long piece can still pass kWidth.
        if (i > 0 && column + 1 + pieces[i].size() > kWidth) {
            out += "\n" + std::string(indent + head.size(), ' ');
            column = indent + head.size();
        } else if (i > 0) {
            out += " ";
            ++column;
        }
        out += pieces[i];
        column += pieces[i].size();
    }
    return out;
}

void WriteOverview(std::ostream& os) {
    const catalog::Catalog& all = catalog::Description();
    // One width for every section, so the columns of all sections line up.
    const std::size_t width =
        std::max({WidestName(all.interfaces), WidestName(all.records), WidestName(all.enumerations),
                  WidestName(all.lists), WidestName(all.externals)}) + 2;
    os << all.serverName << " " << all.version << ": " << all.interfaces.size()
       << " interfaces; a client starts from " << all.root << "\n\n";
    os << "interfaces (methods, implemented by):\n";
    for (const catalog::Interface& interface : all.interfaces) {
        // The method count is padded to four columns, then the implementing side follows.
        os << "  " << Padded(interface.name, width) << Padded(std::to_string(interface.methods.size()), 4)
           << Side(interface) << "\n";
    }
    os << "\nrecords (fields):\n";
    for (const catalog::Record& record : all.records) {
        os << "  " << Padded(record.name, width) << record.fields.size() << "\n";
    }
    os << "\nenumerations (values):\n";
    for (const catalog::Enumeration& enumeration : all.enumerations) {
        os << "  " << Padded(enumeration.name, width) << enumeration.texts.size() << "\n";
    }
    os << "\nlists (of):\n";
    for (const catalog::List& list : all.lists) os << "  " << Padded(list.name, width) << list.element.name << "\n";
    os << "\nsibling types:\n";
    for (const catalog::External& external : all.externals) {
        os << "  " << Padded(external.name, width) << external.qualified << "\n";
    }
}

void WriteInterface(std::ostream& os, const catalog::Interface& interface) {
    os << "interface " << interface.name << ", implemented by the " << Side(interface) << ", release id "
       << interface.releaseId << "\n";
    WriteDoc(os, interface.doc, 2);
    os << "\n";
    for (const catalog::Method& method : interface.methods) {
        // Ids are padded to five columns after a two-space indent, so signatures start at column
        // 7, the indent Signature is told; sensitive methods get the suffix " [sensitive]".
        os << "  " << Padded(std::to_string(method.id), 5)
           << Signature(method, 7, method.sendFlag ? "" : " [sensitive]") << "\n";
    }
}

void WriteDescription(std::ostream& os, const Named& named) {
    // The method is tested first, since a Named for a method also has its interface set; when no
    // pointer is set, nothing is written.
    if (named.method) {
        WriteMethod(os, *named.interface, *named.method);
    } else if (named.interface) {
        WriteInterface(os, *named.interface);
    } else if (named.record) {
        WriteRecord(os, *named.record);
    } else if (named.enumeration) {
        WriteEnumeration(os, *named.enumeration);
    } else if (named.list) {
        WriteList(os, *named.list);
    } else if (named.external) {
        WriteExternal(os, *named.external);
    }
}

}  // namespace aai_cli
