// Layout of the tool's text: docs reflowed to the width, and columns padded to line up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace aai_cli {

// Every line the tool writes stays within this width, indentation included (a word longer than a
// line excepted): wide enough for a signature, narrow enough for a terminal beside another.
inline constexpr std::size_t kWidth = 100;

// A doc of the catalog (paragraphs and items of lists, one to a line) filled to kWidth, each line
// `indent` columns in, an item's further lines under its text; "" for an empty doc.
std::string Reflowed(std::string_view doc, std::size_t indent);

// `text` padded with blanks to `width` columns.
std::string Padded(std::string_view text, std::size_t width);

}  // namespace aai_cli
