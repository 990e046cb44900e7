// The description itself, as constant data: every interface with its methods, their ids, Send
// flags, arguments and results, every record's fields, every enumeration's texts and every list's
// element type, each with which of its values are secret and its doc. Tools that show or call the
// interface without a description file at hand read it (the aai command, decoders of captured
// traffic). The tables are generated (src/aaicatalog.cpp) and built into the library: nothing is
// read, parsed or allocated to use them.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel::iface::aai::catalog {

// A view of one of the catalog's constant arrays.
template <class T>
struct Table {
    const T* items = nullptr;
    std::size_t count = 0;

    constexpr const T* begin() const { return items; }
    constexpr const T* end() const { return items + count; }
    constexpr std::size_t size() const { return count; }
    constexpr bool empty() const { return count == 0; }
    constexpr const T& operator[](std::size_t i) const { return items[i]; }
};

template <class T, std::size_t N>
constexpr Table<T> TableOf(const T (&items)[N]) {
    return {items, N};
}

enum class TypeKind : unsigned char {
    kVoid,         // a method's result when it has none
    kPrimitive,    // int, bool, string
    kEnumeration,  // one of Catalog::enumerations
    kRecord,       // one of Catalog::records
    kList,         // one of Catalog::lists
    kExternal,     // a type of a sibling library, one of Catalog::externals
    kInterface,    // a reference to an object, one of Catalog::interfaces
};

// A type as the description names it: "int", "LocalUser", "IServerSession", "DateTime".
struct TypeName {
    const char* name;
    TypeKind kind;
};

struct Field {
    const char* name;   // as declared: "customName"
    const char* label;  // as the record's text form names it: "custom_name"
    TypeName type;
    bool optional;
    bool secret;  // never shown in a masked text
    const char* doc;
};

struct Record {
    const char* name;
    Table<Field> fields;  // in the description's order: the order of the encoding and the text form
    const char* doc;
};

struct Enumeration {
    const char* name;
    Table<const char*> texts;  // the text form of each value, by the value's number
    const char* doc;
};

struct List {
    const char* name;
    TypeName element;
    bool isClass;  // a class of its own; else only another name for a std::vector
    const char* doc;
};

// A sibling library's type, and how a tool gives one when the description says (else it cannot be
// given): an enumeration by its texts; a value by its fields, the arguments of its constructor; a
// value that is a std::vector by its elements.
struct External {
    const char* name;
    const char* qualified;  // the C++ name, as the sibling library spells it
    bool isEnumeration;
    Table<const char*> texts;  // an enumeration's text form of each value, by the value's number
    Table<Field> fields;       // a value's fields, in its constructor's order
    TypeName element = {"void", TypeKind::kVoid};  // a std::vector's elements; kVoid for others
};

struct Argument {
    const char* name;
    TypeName type;
    bool secret;
};

struct Method {
    const char* name;
    int id;
    // False for a method whose messages carry secrets: they are never logged with their payload.
    bool sendFlag;
    Table<Argument> arguments;
    TypeName result;  // kVoid when it returns nothing
    bool resultSecret;
    const char* doc;
};

struct Interface {
    const char* name;        // "IUsersAndGroupsServer"
    bool implementedByService;  // else by the client: a reply handler or a sink of notifications
    int releaseId;
    Table<Method> methods;  // in the description's order
    const char* doc;

    // The name on the wire, without the leading I.
    constexpr const char* wireName() const { return name + 1; }
};

struct Catalog {
    const char* serverName;  // the name a service registers and a client connects to
    const char* version;
    const char* root;        // the interface a connection starts from
    Table<Interface> interfaces;
    Table<Record> records;
    Table<Enumeration> enumerations;
    Table<List> lists;
    Table<External> externals;
};

// The catalog of the interface this library binds.
const Catalog& Description() noexcept;

// The entry named so, null when there is none. Interfaces are found by their name or their wire
// name ("IUsersAndGroupsServer" or "UsersAndGroupsServer").
const Interface* FindInterface(std::string_view name) noexcept;
const Method* FindMethod(const Interface& interface, std::string_view name) noexcept;
const Record* FindRecord(std::string_view name) noexcept;
const Enumeration* FindEnumeration(std::string_view name) noexcept;
const List* FindList(std::string_view name) noexcept;
const External* FindExternal(std::string_view name) noexcept;

// The method with this wire id, and its interface; both null when no method has it (the release
// requests, one for each interface, are not methods here).
struct MethodOf {
    const Interface* interface;
    const Method* method;
};
MethodOf FindMethodById(int id) noexcept;

}  // namespace zel::iface::aai::catalog
