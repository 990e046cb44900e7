// What a client may name a hotfolder and its workflow. A hotfolder's name becomes a directory's
// name, and a piece of an SMB path and of a URL, so it is held to a set of characters that means the
// same in all three and cannot reach out of the hotfolders' directory.
#pragma once

#include <string>
#include <string_view>

namespace example {

// 1 to 64 characters of [A-Za-z0-9._ -]; not beginning with '.' (hidden, and "." and "..") or '-'
// (read as an option by tools), not ending with '.' or ' ' (which Windows clients strip, so that
// they would reach another name).
bool IsValidHotfolderName(std::string_view name);

// Whether two names are the same to an SMB client, which ignores the case of letters.
bool SameHotfolderName(std::string_view a, std::string_view b);

// 1 to 256 bytes, none of them a control character.
bool IsValidWorkflowName(std::string_view name);

// `name` with every byte but [A-Za-z0-9._-] written as %XX: for a URL's path, and for a field of
// the hotfolders' list file, whose fields are separated by spaces.
std::string PercentEncode(std::string_view text);
// The text PercentEncode turned into `encoded`; false when `encoded` is not such a text.
bool PercentDecode(std::string_view encoded, std::string& text);

}  // namespace example
