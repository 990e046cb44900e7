/*
 * Keeps the hotfolders as directories under root_ and their list in listFile_, with state_ as the
 * in-memory copy guarded by mutex_. Each public change runs its checks and its *Locked step under
 * the lock. A *Locked step changes the directories first, writes a changed copy of state_ through
 * SaveLocked, undoes the directory change when the write fails, and replaces state_ only after a
 * successful write, so memory, file and disk agree. The audit line, the reply and the
 * notifications follow outside the lock, in that order, and only for what was done.
 */
#include "hotfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "audit.h"
#include "hotfolder_names.h"
#include "trace/trace.h"

namespace example {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr int kFirstGroupId = 1;

void LogFailure(const std::string& what) {
    dus_trc_log(__FILE__, __LINE__, "Hotfolders", "example", dus_trc_msg("%s", what.c_str()));
}

std::string HostName(const std::string& configured) {
    if (!configured.empty()) return configured;
    char name[256] = {};
    // The size is one byte short of the buffer, so the name still ends in a zero when gethostname
    // truncates; an error or an empty name gives "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// Makes the directory `path` with kFolderMode, taking over an empty one of that name.
HotfolderResult MakeFolder(const std::filesystem::path& path) {
    // An existing directory is taken over only when rmdir can remove it, that is when it is empty;
    // one holding files, or a file of that name, ends in EXISTS, so no files are lost.
    if (::mkdir(path.c_str(), kFolderMode) != 0) {
        // rmdir removes only an empty directory, never a link or a file: what it removes held nothing.
        if (errno != EEXIST || ::rmdir(path.c_str()) != 0 || ::mkdir(path.c_str(), kFolderMode) != 0) {
            if (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR) return HOTFOLDERRESULT_EXISTS;
            LogFailure("cannot make the hotfolder " + path.string() + ": " + std::strerror(errno));
            return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
        }
    }
    // The umask may have taken bits the owner needs.
    ::chmod(path.c_str(), kFolderMode);
    return HOTFOLDERRESULT_OK;
}

HotfolderResult MoveFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE fails with EEXIST instead of replacing a directory already at the new name;
    // ENOENT means the hotfolder's own directory has gone.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return HOTFOLDERRESULT_OK;
    if (errno == ENOENT) return HOTFOLDERRESULT_INVALID_DIRECTORY;
    if (errno == EEXIST) return HOTFOLDERRESULT_EXISTS;
    LogFailure("cannot rename the hotfolder " + from.string() + ": " + std::strerror(errno));
    return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
}

void MakeRoot(const std::filesystem::path& root) {
    // A path already there must itself be a directory: lstat does not follow a link, so a link to
    // a directory is refused.
    if (::mkdir(root.c_str(), kFolderMode) == 0 || errno != EEXIST) return;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("the hotfolders' directory " + root.string() + " is not a directory");
}

}  // namespace

Hotfolders::Hotfolders(std::filesystem::path stateDir, HotfolderOptions options)
    : listFile_(stateDir / "hotfolders.list"),
      root_(stateDir / "hotfolders"),
      hostName_(HostName(options.hostName)),
      notifier_(options.notifications) {
    MakeRoot(root_);
    state_ = ReadHotfolderList(listFile_);
    // A hotfolder whose directory went missing is made again, empty: the list is what the clients
    // were told of.
    for (const auto& [id, entry] : state_.folders) {
        const auto path = DirectoryOf(entry.name);
        // Unlike MakeFolder, this keeps an existing directory and its files as they are.
        if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the hotfolder directory " + path.string() + ": " +
                                     std::strerror(errno));
    }
}

void Hotfolders::registerNotifications(std::shared_ptr<IHotfolderNotifications> notifications) {
    notifier_.Add(std::move(notifications));
}

void Hotfolders::unregisterNotifications(std::shared_ptr<IHotfolderNotifications> notifications) {
    notifier_.Remove(notifications);
}

void Hotfolders::Reply(const std::shared_ptr<IHotfolderReplyHandler>& handler, HotfolderResult result) {
    if (handler) handler->onHotfolderResult(result);
}

HotfolderResult Hotfolders::Check(const std::string& name, const std::string& workflowName, bool restricted,
                                  int groupId, int except) const {
    // Checked before anything touches the disk, so a refused name never reaches mkdir or rename.
    if (!IsValidHotfolderName(name) || !IsValidWorkflowName(workflowName)) return HOTFOLDERRESULT_INVALID_NAME;
    if (restricted && groupId < kFirstGroupId) return HOTFOLDERRESULT_INVALID_USER;
    for (const auto& [id, entry] : state_.folders) {
        // except is the hotfolder being edited, so renaming its own "scans" to "Scans" passes,
        // while "Scans" against another hotfolder's "scans" is EXISTS.
        if (id != except && SameHotfolderName(entry.name, name)) return HOTFOLDERRESULT_EXISTS;
    }
    return HOTFOLDERRESULT_OK;
}

bool Hotfolders::SaveLocked(const HotfolderState& state) {
    try {
        WriteHotfolderList(listFile_, state);
        return true;
    } catch (const std::exception& e) {
        LogFailure(e.what());
        return false;
    }
}

Hotfolder Hotfolders::RecordOf(const HotfolderEntry& entry) const {
    return Hotfolder(entry.name, entry.workflowName, entry.restrictToGroupId,
                     "\\\\" + hostName_ + "\\hotfolders\\" + entry.name,
                     "https://" + hostName_ + "/hotfolders/" + PercentEncode(entry.name),
                     DirectoryOf(entry.name).string());
}

HotfolderResult Hotfolders::AddLocked(const HotfolderEntry& entry, int& id) {
    // Ids are never reused, so once nextId reaches INT_MAX no id is left, and the nextId++ below
    // cannot overflow.
    if (state_.nextId == std::numeric_limits<int>::max()) {
        LogFailure("no hotfolder id is left");
        return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
    }
    if (const auto made = MakeFolder(DirectoryOf(entry.name)); made != HOTFOLDERRESULT_OK) return made;
    // Changes go to a copy, so state_ keeps the old list if the write fails.
    HotfolderState next = state_;
    id = next.nextId++;
    next.folders[id] = entry;
    if (!SaveLocked(next)) {
        ::rmdir(DirectoryOf(entry.name).c_str());
        return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
    }
    state_ = std::move(next);
    return HOTFOLDERRESULT_OK;
}

void Hotfolders::addHotfolder(const std::string& name, const std::string& workflowName, bool restricted, int groupId,
                              std::shared_ptr<IHotfolderReplyHandler> handler) {
    const HotfolderEntry entry{name, workflowName, restricted ? std::optional<int>(groupId) : std::nullopt};
    HotfolderResult result;
    int id = 0;
    {
        // Check and add share one lock, so two adds of the same name cannot both pass the check.
        std::lock_guard<std::mutex> lock(mutex_);
        result = Check(name, workflowName, restricted, groupId, 0);
        if (result == HOTFOLDERRESULT_OK) result = AddLocked(entry, id);
    }
    if (result == HOTFOLDERRESULT_OK) Audit("added hotfolder " + Quoted(name) + " (id " + std::to_string(id) + ")");
    Reply(handler, result);
    if (result == HOTFOLDERRESULT_OK)
        notifier_.Post([id, record = RecordOf(entry)](IHotfolderNotifications& s) { s.hotfolderAdded(id, record); });
}

HotfolderResult Hotfolders::EditLocked(int id, const HotfolderEntry& entry) {
    // at() relies on editHotfolder having checked that the id exists.
    const std::string oldName = state_.folders.at(id).name;
    // A change of case alone counts as a rename, so the directory takes the new spelling.
    const bool renamed = oldName != entry.name;
    if (renamed) {
        if (const auto moved = MoveFolder(DirectoryOf(oldName), DirectoryOf(entry.name)); moved != HOTFOLDERRESULT_OK)
            return moved;
    }
    HotfolderState next = state_;
    next.folders[id] = entry;
    if (!SaveLocked(next)) {
        // Moves the directory back to its old name, so it matches the list still on disk.
        if (renamed) MoveFolder(DirectoryOf(entry.name), DirectoryOf(oldName));
        return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
    }
    state_ = std::move(next);
    return HOTFOLDERRESULT_OK;
}

void Hotfolders::editHotfolder(int hotfolderId, const std::string& name, const std::string& workflowName,
                               bool restricted, int groupId, std::shared_ptr<IHotfolderReplyHandler> handler) {
    const HotfolderEntry entry{name, workflowName, restricted ? std::optional<int>(groupId) : std::nullopt};
    HotfolderResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unknown id is INVALID_DIRECTORY before any name is checked.
        result = state_.folders.count(hotfolderId) ? Check(name, workflowName, restricted, groupId, hotfolderId)
                                                   : HOTFOLDERRESULT_INVALID_DIRECTORY;
        if (result == HOTFOLDERRESULT_OK) result = EditLocked(hotfolderId, entry);
    }
    if (result == HOTFOLDERRESULT_OK) {
        Audit("changed hotfolder " + std::to_string(hotfolderId) + " to " + Quoted(name));
    }
    Reply(handler, result);
    if (result == HOTFOLDERRESULT_OK) {
        notifier_.Post([hotfolderId, record = RecordOf(entry)](IHotfolderNotifications& s) {
            s.hotfolderChanged(hotfolderId, record);
        });
    }
}

HotfolderResult Hotfolders::DeleteLocked(const IntegerList& ids, std::vector<int>& deleted) {
    // Duplicates count once and ids go in ascending order: {5, 3, 5} removes 3, then 5.
    const std::set<int> unique(ids.begin(), ids.end());
    for (int id : unique) {
        // Every id is checked before any directory is touched, so one unknown id deletes none.
        if (!state_.folders.count(id)) return HOTFOLDERRESULT_INVALID_DIRECTORY;
    }
    HotfolderResult result = HOTFOLDERRESULT_OK;
    HotfolderState next = state_;
    for (int id : unique) {
        const auto path = DirectoryOf(next.folders.at(id).name);
        // ENOENT counts as deleted: the directory is already gone, and only the list entry is
        // left.
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
            const bool holdsFiles = errno == ENOTEMPTY || errno == EEXIST;
            if (!holdsFiles) LogFailure("cannot remove the hotfolder " + path.string() + ": " + std::strerror(errno));
            // Only the first failure is answered, and the loop goes on: for {2, 4} where 2 holds
            // files, the answer is ACCESS_DENIED, 4 is removed and deleted is {4}.
            if (result == HOTFOLDERRESULT_OK)
                result = holdsFiles ? HOTFOLDERRESULT_ACCESS_DENIED : HOTFOLDERRESULT_FAILED_OTHER_ERROR;
            continue;
        }
        next.folders.erase(id);
        deleted.push_back(id);
    }
    if (!SaveLocked(next)) {
        // state_ is still the old list here, so the removed hotfolders' names can be read to make
        // their directories again; clearing deleted keeps the caller from auditing or notifying
        // them.
        for (int id : deleted) MakeFolder(DirectoryOf(state_.folders.at(id).name));
        deleted.clear();
        return HOTFOLDERRESULT_FAILED_OTHER_ERROR;
    }
    state_ = std::move(next);
    return result;
}

void Hotfolders::deleteHotfolders(const IntegerList& hotfolderIds, std::shared_ptr<IHotfolderReplyHandler> handler) {
    HotfolderResult result;
    std::vector<int> deleted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = DeleteLocked(hotfolderIds, deleted);
    }
    for (int id : deleted) Audit("deleted hotfolder " + std::to_string(id));
    Reply(handler, result);
    // One notification per removed id, none for the hotfolders kept.
    for (int id : deleted) notifier_.Post([id](IHotfolderNotifications& s) { s.hotfolderDeleted(id); });
}

void Hotfolders::setHotfolderSwitches(bool first, bool second, std::shared_ptr<IHotfolderReplyHandler> handler) {
    bool saved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        HotfolderState next = state_;
        next.firstSwitch = first;
        next.secondSwitch = second;
        saved = SaveLocked(next);
        // The switches have no directory, so a failed write alone leaves everything as it was.
        if (saved) state_ = std::move(next);
    }
    if (saved) {
        Audit(std::string("set the hotfolder switches to ") + (first ? "on" : "off") + " and " +
              (second ? "on" : "off"));
    }
    Reply(handler, saved ? HOTFOLDERRESULT_OK : HOTFOLDERRESULT_FAILED_OTHER_ERROR);
    if (!saved) return;
    // Both switches are told, even one whose value did not change.
    notifier_.Post([first](IHotfolderNotifications& s) { s.firstSwitchChanged(first); });
    notifier_.Post([second](IHotfolderNotifications& s) { s.secondSwitchChanged(second); });
}

std::map<int, Hotfolder> Hotfolders::List() const {
    // Locks because a change on another thread may replace state_ meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<int, Hotfolder> list;
    for (const auto& [id, entry] : state_.folders) list.emplace(id, RecordOf(entry));
    return list;
}

std::pair<bool, bool> Hotfolders::Switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {state_.firstSwitch, state_.secondSwitch};
}

}  // namespace example
