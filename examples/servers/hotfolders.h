// The hotfolders: folders whose files go to automated workflows.
//
// Each hotfolder is a directory `stateDir`/hotfolders/<name>, mode 0700: the state directory
// above it is 0700 already, so a wider mode would promise the group an access it does not have;
// whatever serves the folders over SMB or WebDAV runs as the service's user, or is given access by
// the deployment (an ACL, a bind mount). Their list, ids and switches are in hotfolders.list
// (hotfolder_list_file.h). Names are held to hotfolder_names.h; two names that differ only in case
// are the same hotfolder, since an SMB client cannot tell them apart.
//
// The Hotfolder record's paths: localPath the directory; smbPath \\<host>\hotfolders\<name>;
// webdavPath https://<host>/hotfolders/<name percent-encoded>, where <host> is
// HotfolderOptions::hostName, this machine's host name unless set. The share "hotfolders" is
// expected to be the directory `stateDir`/hotfolders.
//
// Answers:
//   - INVALID_NAME: a name or workflow name that hotfolder_names.h refuses;
//   - INVALID_USER: restricted to a group id below 1, which no group has;
//   - EXISTS: the name is another hotfolder's, or a non-empty directory of that name is in the way
//     (an empty one, left by a crash, is taken over);
//   - INVALID_DIRECTORY: an id no hotfolder has (in deleteHotfolders: then none is deleted), or a
//     hotfolder whose directory has vanished;
//   - ACCESS_DENIED: deleteHotfolders of a hotfolder whose directory still holds files, which would
//     be lost before their workflow took them: that hotfolder stays, the others named go;
//   - FAILED_OTHER_ERROR: the file system refused (logged); nothing changed.
// Changes are told to the registered IHotfolderNotifications through a notifier (notifier.h), after
// the reply and never on the request's thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "aai/aai.h"
#include "hotfolder_list_file.h"
#include "notifier.h"

namespace example {

using namespace zel::iface::aai;

struct HotfolderOptions {
    // The host name in the SMB and WebDAV paths; this machine's (gethostname) when empty.
    std::string hostName;
    NotifierOptions notifications;
};

class Hotfolders : public IHotfolderServer {
public:
    // Makes `stateDir`/hotfolders and reads the list; throws std::runtime_error when the list is
    // damaged or the hotfolders' directory is not a directory.
    explicit Hotfolders(std::filesystem::path stateDir, HotfolderOptions options = {});

    void registerNotifications(std::shared_ptr<IHotfolderNotifications> notifications) override;
    void unregisterNotifications(std::shared_ptr<IHotfolderNotifications> notifications) override;
    void addHotfolder(const std::string& name, const std::string& workflowName, bool restricted, int groupId,
                      std::shared_ptr<IHotfolderReplyHandler> handler) override;
    void editHotfolder(int hotfolderId, const std::string& name, const std::string& workflowName, bool restricted,
                       int groupId, std::shared_ptr<IHotfolderReplyHandler> handler) override;
    void deleteHotfolders(const IntegerList& hotfolderIds, std::shared_ptr<IHotfolderReplyHandler> handler) override;
    void setHotfolderSwitches(bool first, bool second, std::shared_ptr<IHotfolderReplyHandler> handler) override;

    // The hotfolders by id, for the service itself (the interface has no way to list them).
    std::map<int, Hotfolder> List() const;
    std::pair<bool, bool> Switches() const;
    // Lets every sink go and waits for the threads delivering to them (Notifier::Stop).
    void StopNotifications() { notifier_.Stop(); }
    std::size_t NotificationSinks() const { return notifier_.SinkCount(); }

private:
    using Notification = BasicNotifier<IHotfolderNotifications>::Notification;

    HotfolderResult Check(const std::string& name, const std::string& workflowName, bool restricted, int groupId,
                          int except) const;
    HotfolderResult AddLocked(const HotfolderEntry& entry, int& id);
    HotfolderResult EditLocked(int id, const HotfolderEntry& entry);
    HotfolderResult DeleteLocked(const IntegerList& ids, std::vector<int>& deleted);
    // Writes the list; false (logged) when it could not be.
    bool SaveLocked(const HotfolderState& state);
    Hotfolder RecordOf(const HotfolderEntry& entry) const;
    std::filesystem::path DirectoryOf(const std::string& name) const { return root_ / name; }
    void Reply(const std::shared_ptr<IHotfolderReplyHandler>& handler, HotfolderResult result);

    const std::filesystem::path listFile_;
    const std::filesystem::path root_;
    const std::string hostName_;
    mutable std::mutex mutex_;
    HotfolderState state_;
    BasicNotifier<IHotfolderNotifications> notifier_;
};

}  // namespace example
