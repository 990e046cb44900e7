// What a name given on the command line stands for in the catalog: an interface (by its name or its
// wire name), Interface.method, a record, an enumeration, a list or a sibling library's type.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "aai/catalog.h"

namespace aai_cli {

namespace catalog = zel::iface::aai::catalog;

// Exactly one of these is set, but for a method, which comes with its interface.
struct Named {
    const catalog::Interface* interface = nullptr;
    const catalog::Method* method = nullptr;
    const catalog::Record* record = nullptr;
    const catalog::Enumeration* enumeration = nullptr;
    const catalog::List* list = nullptr;
    const catalog::External* external = nullptr;
};

// A name that the catalog does not have; what() says so and names the closest it has.
class UnknownName : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The entry `text` names; throws UnknownName when there is none.
Named Resolve(std::string_view text);

// The catalog's names closest to `text` (case aside, a few letters off), best first, at most `most`.
std::vector<std::string> CloseNames(std::string_view text, std::size_t most = 3);

}  // namespace aai_cli
