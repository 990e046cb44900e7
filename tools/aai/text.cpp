/*
 * Word-wraps catalog docs one line at a time to kWidth, indenting every output line and hanging
 * the continuation lines of a "- " item two columns further in. It also pads strings out to a
 * column width.
 */
#include "text.h"

#include <sstream>

namespace aai_cli {
namespace {

void Fill(std::string& out, std::string_view line, std::size_t indent) {
    // An item of a list hangs: its further lines stand under its text, not under the dash.
    const std::size_t hang = line.substr(0, 2) == "- " ? 2 : 0;
    // Reading words on whitespace collapses runs of blanks, and a line of blanks alone yields no
    // output.
    std::istringstream words{std::string(line)};
    std::string word, current;
    auto flush = [&](std::size_t extra) {
        out += std::string(indent + extra, ' ') + current + "\n";
        current.clear();
    };
    std::size_t extra = 0;
    while (words >> word) {
        // A word starts a new line only when the current line already holds text, so a word wider
        // than the limit still goes out on a line of its own.
        if (!current.empty() && indent + extra + current.size() + 1 + word.size() > kWidth) {
            flush(extra);
            // The hang applies from the second output line onward.
            extra = hang;
        }
        current += (current.empty() ? "" : " ") + word;
    }
    if (!current.empty()) flush(extra);
}

}  // namespace

std::string Reflowed(std::string_view doc, std::size_t indent) {
    std::string out;
    while (!doc.empty()) {
        const std::size_t end = doc.find('\n');
        const std::string_view line = doc.substr(0, end);
        // An empty doc line stays as a blank line between paragraphs.
        if (line.empty()) {
            out += "\n";
        } else {
            Fill(out, line, indent);
        }
        // A final line without '\n' ends the loop here; a trailing '\n' empties doc and ends it at
        // the loop check.
        if (end == std::string_view::npos) break;
        doc.remove_prefix(end + 1);
    }
    return out;
}

std::string Padded(std::string_view text, std::size_t width) {
    std::string out(text);
    // Text already at or past the width is returned whole, not cut.
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

}  // namespace aai_cli
