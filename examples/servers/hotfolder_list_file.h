// The hotfolders' list and switches, kept in one text file of the state directory
// (hotfolders.list, 0600) that is replaced whole on every change (atomic_file.h):
//
//   aai-hotfolders 1
//   next-id <the id the next hotfolder gets>
//   switches <first 0|1> <second 0|1>
//   hotfolder <id> <group id, or - when unrestricted> <name> <workflow name>
//   ...
//
// Names are percent-encoded (hotfolder_names.h), so that every field is one word. Ids are never
// reused, so that a client holding an old id never reaches a newer hotfolder by it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace example {

struct HotfolderEntry {
    std::string name;
    std::string workflowName;
    std::optional<int> restrictToGroupId;
};

struct HotfolderState {
    std::map<int, HotfolderEntry> folders;
    int nextId = 1;
    bool firstSwitch = false;
    bool secondSwitch = false;
};

// The state in `path`; an empty state when there is no such file. Throws std::runtime_error naming
// the file and the line when it is damaged.
HotfolderState ReadHotfolderList(const std::filesystem::path& path);
// Throws std::runtime_error when it cannot be written; the file is then as it was.
void WriteHotfolderList(const std::filesystem::path& path, const HotfolderState& state);

}  // namespace example
