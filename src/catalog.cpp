// Lookups in the generated catalog. The tables are small (tens of entries), so a scan is all it
// takes, and it keeps the catalog plain data in the order of the description.
#include "aai/catalog.h"

namespace zel::iface::aai::catalog {
namespace {

template <class T>
const T* Named(Table<T> table, std::string_view name) noexcept {
    for (const T& item : table) {
        if (name == item.name) return &item;
    }
    return nullptr;
}

}  // namespace

const Interface* FindInterface(std::string_view name) noexcept {
    for (const Interface& interface : Description().interfaces) {
        if (name == interface.name || name == interface.wireName()) return &interface;
    }
    return nullptr;
}

const Method* FindMethod(const Interface& interface, std::string_view name) noexcept {
    return Named(interface.methods, name);
}

const Record* FindRecord(std::string_view name) noexcept { return Named(Description().records, name); }

const Enumeration* FindEnumeration(std::string_view name) noexcept {
    return Named(Description().enumerations, name);
}

const List* FindList(std::string_view name) noexcept { return Named(Description().lists, name); }

const External* FindExternal(std::string_view name) noexcept { return Named(Description().externals, name); }

MethodOf FindMethodById(int id) noexcept {
    for (const Interface& interface : Description().interfaces) {
        for (const Method& method : interface.methods) {
            if (method.id == id) return {&interface, &method};
        }
    }
    return {nullptr, nullptr};
}

}  // namespace zel::iface::aai::catalog
