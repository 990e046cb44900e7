// The catalog's entries as text for a person: what 'aai list' and 'aai describe' print.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "names.h"

namespace aai_cli {

// Every interface, record, enumeration, list and sibling type, one a line.
void WriteOverview(std::ostream& os);
// The interface and its methods, one a line: id, signature, whether it is sensitive.
void WriteInterface(std::ostream& os, const catalog::Interface& interface);
// Whatever `named` is, in full: an interface as above, a method with its arguments and result, a
// record with its fields, an enumeration with its texts, a list with its element type.
void WriteDescription(std::ostream& os, const Named& named);

// "addUser(LocalUser user, IEditUserReplyHandler handler)", "-> int" after it when it returns a
// value; an argument or result the description marks secret is written "secret string password".
// Written at column `indent` and followed by `suffix`, it breaks between arguments to stay within
// kWidth.
std::string Signature(const catalog::Method& method, std::size_t indent, std::string_view suffix = "");

}  // namespace aai_cli
