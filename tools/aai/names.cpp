// Names are looked up exactly; only a miss pays for the search of close names, which weighs every
// name of the catalog by its edit distance to what was typed.
#include "names.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace aai_cli {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Levenshtein distance, case aside.
std::size_t Distance(std::string_view typed, std::string_view name) {
    const std::string a = Lower(typed), b = Lower(name);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> EveryName() {
    const catalog::Catalog& all = catalog::Description();
    std::vector<std::string> names;
    for (const catalog::Interface& interface : all.interfaces) {
        names.emplace_back(interface.name);
        for (const catalog::Method& method : interface.methods) {
            names.push_back(std::string(interface.name) + "." + method.name);
        }
    }
    for (const catalog::Record& record : all.records) names.emplace_back(record.name);
    for (const catalog::Enumeration& enumeration : all.enumerations) names.emplace_back(enumeration.name);
    for (const catalog::List& list : all.lists) names.emplace_back(list.name);
    for (const catalog::External& external : all.externals) names.emplace_back(external.name);
    return names;
}

std::string Suggestion(std::string_view text) {
    const std::vector<std::string> close = CloseNames(text);
    if (close.empty()) return "; 'aai list' shows every name";
    std::string out = "; did you mean ";
    for (std::size_t i = 0; i < close.size(); ++i) out += (i ? ", " : "") + close[i];
    return out + "?";
}

}  // namespace

Named Resolve(std::string_view text) {
    Named named;
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        named.interface = catalog::FindInterface(text.substr(0, dot));
        if (!named.interface) {
            throw UnknownName("no interface is named '" + std::string(text.substr(0, dot)) + "'" + Suggestion(text));
        }
        named.method = catalog::FindMethod(*named.interface, text.substr(dot + 1));
        if (!named.method) {
            // The interface's wire name is as good as its name, but suggestions spell it in full.
            const std::string full = std::string(named.interface->name) + std::string(text.substr(dot));
            throw UnknownName(std::string(named.interface->name) + " has no method '" +
                              std::string(text.substr(dot + 1)) + "'" + Suggestion(full));
        }
        return named;
    }
    if ((named.interface = catalog::FindInterface(text)) || (named.record = catalog::FindRecord(text)) ||
        (named.enumeration = catalog::FindEnumeration(text)) || (named.list = catalog::FindList(text)) ||
        (named.external = catalog::FindExternal(text))) {
        return named;
    }
    throw UnknownName("no interface, record, enumeration or list is named '" + std::string(text) + "'" +
                      Suggestion(text));
}

std::vector<std::string> CloseNames(std::string_view text, std::size_t most) {
    // A third of the name's letters may be wrong, and at least two: enough for a typo or a wrong
    // case, too few for unrelated names of the same length.
    const std::size_t allowed = std::max<std::size_t>(2, text.size() / 3);
    std::vector<std::pair<std::size_t, std::string>> scored;
    const bool qualified = text.find('.') != std::string_view::npos;
    for (std::string& name : EveryName()) {
        std::size_t distance = Distance(text, name);
        // A method's name alone points to the method wherever it is.
        const std::size_t dot = name.find('.');
        if (!qualified && dot != std::string::npos) {
            distance = std::min(distance, Distance(text, std::string_view(name).substr(dot + 1)));
        }
        if (distance <= allowed) scored.emplace_back(distance, std::move(name));
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < scored.size() && i < most; ++i) out.push_back(std::move(scored[i].second));
    return out;
}

}  // namespace aai_cli
