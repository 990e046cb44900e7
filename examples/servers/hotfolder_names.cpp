/*
 * Checks hotfolder and workflow names, and turns names into and back from percent-encoding. A name
 * may hold a space, but the encoder never leaves one bare, so a space is written as %20. The
 * decoder takes only uppercase hex digits, which are the ones the encoder writes.
 */
#include "hotfolder_names.h"

#include <algorithm>

namespace example {

namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxWorkflowLength = 256;

bool IsAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsNameCharacter(char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == ' ' || c == '-'; }

bool IsUnreserved(char c) { return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; }

// ASCII only; every other byte compares as it is, which covers all the names IsValidHotfolderName
// lets through.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool IsValidHotfolderName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    if (name.front() == '.' || name.front() == '-' || name.back() == '.' || name.back() == ' ') return false;
    return std::all_of(name.begin(), name.end(), IsNameCharacter);
}

bool SameHotfolderName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsValidWorkflowName(std::string_view name) {
    if (name.empty() || name.size() > kMaxWorkflowLength) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Taken as unsigned so that bytes 0x80 and above, as in UTF-8 text, pass; only 0x00 to
        // 0x1F and 0x7F are refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (IsUnreserved(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        // High nibble, then low: "My Folder" becomes "My%20Folder", and the byte 0xC3 becomes
        // "%C3".
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

bool PercentDecode(std::string_view encoded, std::string& text) {
    text.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (IsUnreserved(c)) {
            text += c;
            continue;
        }
        // Two bytes must follow '%': "%4" and a trailing "%" fail, and so does "%4a", whose 'a' is
        // lowercase.
        if (c != '%' || i + 2 >= encoded.size() || HexValue(encoded[i + 1]) < 0 || HexValue(encoded[i + 2]) < 0)
            return false;
        text += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
        i += 2;
    }
    return true;
}

}  // namespace example
