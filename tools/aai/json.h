// Records and lists in JSON, read and written by the catalog's types: a record as an object whose
// keys are its fields' names (customName), a list as an array, an enumeration's value as its text,
// an int, a bool and a string as themselves. An optional field left out (or null) is unset.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "aai/invoke.h"
#include "names.h"

namespace aai_cli {

// `json` as a value of `type`; throws InvokeError naming `where` ("argument 'user' of
// IUsersAndGroupsServer.addUser") and, inside it, the field or element that does not fit. Texts
// are checked no further than their JSON type (the call checks them against the catalog).
zel::iface::aai::Value ValueOfJson(const nlohmann::json& json, const catalog::TypeName& type, const std::string& where);

// A spelled-out value of `type` as JSON: a withheld secret as "***", an unset field left out, a
// sibling library's value and an object as their text forms. A record's fields keep their order.
nlohmann::ordered_json JsonOf(const zel::iface::aai::Value& value, const catalog::TypeName& type);

// One line of JSON, whatever the strings hold (control characters escaped, bytes that are no
// UTF-8 replaced).
std::string Line(const nlohmann::json& json);
std::string Line(const nlohmann::ordered_json& json);

}  // namespace aai_cli
