/*
 * Reads and writes the hotfolder list as text: a fixed header, then one keyword line per setting
 * or hotfolder. ReadHotfolderList parses every line strictly through ReadInt, ReadSwitch and
 * ReadFolder, and throws, naming the file and line, on the first line it cannot take.
 * WriteHotfolderList builds the whole text in memory and hands it to WriteFileAtomically, in the
 * same format the reader expects.
 */
#include "hotfolder_list_file.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "atomic_file.h"
#include "hotfolder_names.h"

namespace example {

namespace {

constexpr const char* kHeader = "aai-hotfolders 1";

std::runtime_error Damaged(const std::filesystem::path& path, int line, const std::string& why) {
    return std::runtime_error("the hotfolder list " + path.string() + " is damaged at line " + std::to_string(line) +
                              ": " + why);
}

bool ReadInt(std::istringstream& in, int& value) {
    long long read = 0;
    // Reading through long long lets a number beyond int, such as 3000000000, be refused rather
    // than wrapped; negatives are refused too, so ids and groups are 0 or more.
    if (!(in >> read) || read < 0 || read > std::numeric_limits<int>::max()) return false;
    value = static_cast<int>(read);
    return true;
}

bool ReadSwitch(std::istringstream& in, bool& value) {
    int read = 0;
    if (!ReadInt(in, read) || read > 1) return false;
    value = read == 1;
    return true;
}

// One "hotfolder" line after its keyword; false when it is not well formed.
bool ReadFolder(std::istringstream& in, int& id, HotfolderEntry& entry) {
    std::string group, name, workflow, rest;
    // Exactly four words (id, group, name, workflow); a fifth word makes the line damaged.
    if (!ReadInt(in, id) || !(in >> group >> name >> workflow) || (in >> rest)) return false;
    if (group != "-") {
        std::istringstream groupIn(group);
        int groupId = 0;
        if (!ReadInt(groupIn, groupId)) return false;
        entry.restrictToGroupId = groupId;
    }
    return PercentDecode(name, entry.name) && PercentDecode(workflow, entry.workflowName) &&
           IsValidHotfolderName(entry.name) && IsValidWorkflowName(entry.workflowName);
}

}  // namespace

HotfolderState ReadHotfolderList(const std::filesystem::path& path) {
    HotfolderState state;
    std::ifstream in(path);
    // No file means a first run: nextId 1, no hotfolders, both switches off.
    if (!in) return state;
    std::string text;
    int number = 0;
    if (!std::getline(in, text) || text != kHeader) throw Damaged(path, 1, "it does not begin with its header");
    for (number = 2; std::getline(in, text); ++number) {
        std::istringstream line(text);
        std::string keyword;
        line >> keyword;
        // A repeated next-id or switches line is not refused; the last one read wins.
        if (keyword == "next-id") {
            if (!ReadInt(line, state.nextId)) throw Damaged(path, number, "no id");
        } else if (keyword == "switches") {
            if (!ReadSwitch(line, state.firstSwitch) || !ReadSwitch(line, state.secondSwitch))
                throw Damaged(path, number, "no two switches");
        } else if (keyword == "hotfolder") {
            int id = 0;
            HotfolderEntry entry;
            if (!ReadFolder(line, id, entry)) throw Damaged(path, number, "not a hotfolder");
            if (!state.folders.emplace(id, std::move(entry)).second) throw Damaged(path, number, "a second id");
        } else {
            // An empty line has an empty keyword and is refused here too.
            throw Damaged(path, number, "unknown line");
        }
    }
    // Every id must be below nextId, else a new hotfolder could be given an id already held: ids 1
    // and 4 need nextId 5 or more. number is one past the last line by now.
    if (!state.folders.empty() && state.folders.rbegin()->first >= state.nextId)
        throw Damaged(path, number, "an id beyond the next id");
    return state;
}

void WriteHotfolderList(const std::filesystem::path& path, const HotfolderState& state) {
    std::ostringstream out;
    // The bools stream as 0 and 1, which ReadSwitch reads back.
    out << kHeader << "\nnext-id " << state.nextId << "\nswitches " << state.firstSwitch << ' ' << state.secondSwitch
        << '\n';
    for (const auto& [id, entry] : state.folders) {
        out << "hotfolder " << id << ' '
            << (entry.restrictToGroupId ? std::to_string(*entry.restrictToGroupId) : std::string("-")) << ' '
            << PercentEncode(entry.name) << ' ' << PercentEncode(entry.workflowName) << '\n';
    }
    WriteFileAtomically(path, out.str(), 0600);
}

}  // namespace example
