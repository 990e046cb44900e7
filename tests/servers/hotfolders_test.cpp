// Hotfolders through the binding: a name is a directory's, so only safe ones are taken; the
// directories follow the list (made private, renamed, removed only when empty); the list outlives
// the service; and the registered sinks hear of each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.h"
#include "wait.h"

namespace {

using namespace servers_test;

// Records each result it is given; Outcome expects exactly one per call.
class Reply : public aai::IHotfolderReplyHandler {
public:
    void onHotfolderResult(aai::HotfolderResult result) override { told.Add(result); }
    Told<aai::HotfolderResult> told;
};

// Derives from the null notifications, so only the five overridden callbacks are recorded, each as
// one line.
class Sink : public aai::NullHotfolderNotifications {
public:
    void hotfolderAdded(int id, const aai::Hotfolder& h) override { told.Add("added " + Describe(id, h)); }
    void hotfolderChanged(int id, const aai::Hotfolder& h) override { told.Add("changed " + Describe(id, h)); }
    void hotfolderDeleted(int id) override { told.Add("deleted " + std::to_string(id)); }
    void firstSwitchChanged(bool on) override { told.Add(std::string("first ") + (on ? "on" : "off")); }
    void secondSwitchChanged(bool on) override { told.Add(std::string("second ") + (on ? "on" : "off")); }
    Told<std::string> told;

private:
    // Group 0 stands for "no group", since getOrDefaultRestrictToGroupId(0) falls back to it.
    static std::string Describe(int id, const aai::Hotfolder& h) {
        return std::to_string(id) + " '" + h.getName() + "' for '" + h.getAutomatedWorkflowName() + "' group " +
               std::to_string(h.getOrDefaultRestrictToGroupId(0));
    }
};

// `root` is the hotfolders directory inside the "main" state directory. Add, Edit and Delete each
// make a fresh Reply and return only once the server has answered through it.
class HotfolderServer : public Served {
protected:
    void SetUp() override {
        Served::SetUp();
        controller = Start();
        hotfolders = Connect()->getHotfolderServer();
        ASSERT_NE(hotfolders, nullptr);
        root = StateDir("main") + "/hotfolders";
    }
    aai::HotfolderResult Add(const std::string& name, const std::string& workflow = "Print", bool restricted = false,
                             int group = 0) {
        auto reply = std::make_shared<Reply>();
        hotfolders->addHotfolder(name, workflow, restricted, group, reply);
        return Outcome(*reply);
    }
    aai::HotfolderResult Edit(int id, const std::string& name, const std::string& workflow = "Print") {
        auto reply = std::make_shared<Reply>();
        // Always sends restricted false and group 0, so an edit drops any group restriction. The
        // sink test's "group 0" after an edit shows this.
        hotfolders->editHotfolder(id, name, workflow, false, 0, reply);
        return Outcome(*reply);
    }
    aai::HotfolderResult Delete(const aai::IntegerList& ids) {
        auto reply = std::make_shared<Reply>();
        hotfolders->deleteHotfolders(ids, reply);
        return Outcome(*reply);
    }
    // The id of the hotfolder named `name`; 0 when there is none.
    int IdOf(const std::string& name) const {
        for (const auto& [id, folder] : controller->hotfolders->List())
            if (folder.getName() == name) return id;
        return 0;
    }
    // What is in the hotfolders' directory.
    std::vector<std::string> OnDisk() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // If no answer arrived within the bound, returns FAILED_OTHER_ERROR instead of reading front()
    // of an empty vector. The caller's comparison then fails, on top of the EXPECT on the size.
    static aai::HotfolderResult Outcome(const Reply& reply) {
        const auto told = reply.told.Await();
        EXPECT_EQ(told.size(), 1u);
        return told.empty() ? aai::HOTFOLDERRESULT_FAILED_OTHER_ERROR : told.front();
    }

    std::shared_ptr<Controller> controller;
    std::shared_ptr<aai::IHotfolderServer> hotfolders;
    std::string root;
};

// A 64-character name is accepted here and a 65-character one is refused in the hostile list, so
// 64 is the longest accepted length.
TEST_P(HotfolderServer, SafeNamesBecomePrivateDirectoriesWithTheirPaths) {
    for (const std::string& name : {std::string("Scans"), std::string("a"), std::string("Job 2024_v1.2 final"),
                                    std::string("x-y"), std::string(64, 'n')}) {
        ASSERT_EQ(Add(name), aai::HOTFOLDERRESULT_OK) << name;
        EXPECT_TRUE(IsDirectory(root + "/" + name)) << name;
        // 0700 means the owner alone may read, write and enter the directory.
        EXPECT_EQ(ModeOf(root + "/" + name), 0700) << name;
    }
    const auto folder = controller->hotfolders->List().at(IdOf("Job 2024_v1.2 final"));
    EXPECT_EQ(folder.getLocalPath(), root + "/Job 2024_v1.2 final");
    // Both paths are built from the host given in HotfolderOptions. Spaces stay as they are in the
    // SMB path but become %20 in the WebDAV URL.
    EXPECT_EQ(folder.getSmbPath(), "\\\\printer.example\\hotfolders\\Job 2024_v1.2 final");
    EXPECT_EQ(folder.getWebdavPath(), "https://printer.example/hotfolders/Job%202024_v1.2%20final");
    // An unrestricted add with group 0 stores no group at all, rather than storing 0.
    EXPECT_FALSE(folder.hasRestrictToGroupId());
}

TEST_P(HotfolderServer, HostileNamesAreRefusedAndReachNoFile) {
    ASSERT_EQ(Add("Existing"), aai::HOTFOLDERRESULT_OK);
    const int existing = IdOf("Existing");
    // Each name is tried both as a new hotfolder and as a rename of "Existing". Both attempts must
    // answer INVALID_NAME.
    const std::string hostile[] = {"../x", "a/b", "", std::string(65, 'n'), ".hidden", "..", ".", "-rf",
                                   "trailing.", "trailing ", "tab\there", "new\nline", std::string("nul\0byte", 8), "\xc3\xbc",
                                   "back\\slash", "C:"};
    for (const std::string& name : hostile) {
        EXPECT_EQ(Add(name), aai::HOTFOLDERRESULT_INVALID_NAME) << name;
        EXPECT_EQ(Edit(existing, name), aai::HOTFOLDERRESULT_INVALID_NAME) << name;
    }
    // Bad workflow names (empty, holding a newline, 257 characters) are also answered with
    // INVALID_NAME.
    for (const std::string& workflow : {std::string(), std::string("two\nlines"), std::string(257, 'w')})
        EXPECT_EQ(Add("Fine", workflow), aai::HOTFOLDERRESULT_INVALID_NAME) << workflow;
    // After all the refusals, only "Existing" remains on disk and in the list. Nothing appears at
    // "x" beside the hotfolders directory, where "../x" would have landed.
    EXPECT_EQ(OnDisk(), std::vector<std::string>{"Existing"});
    EXPECT_EQ(controller->hotfolders->List().size(), 1u);
    EXPECT_EQ(ModeOf(StateDir("main") + "/x"), -1);
}

TEST_P(HotfolderServer, NamesAreUniqueIgnoringCaseAndGroupsMustExist) {
    ASSERT_EQ(Add("Scans"), aai::HOTFOLDERRESULT_OK);
    EXPECT_EQ(Add("Scans"), aai::HOTFOLDERRESULT_EXISTS);
    EXPECT_EQ(Add("SCANS"), aai::HOTFOLDERRESULT_EXISTS);
    ASSERT_EQ(Add("Other"), aai::HOTFOLDERRESULT_OK);
    EXPECT_EQ(Edit(IdOf("Other"), "scans"), aai::HOTFOLDERRESULT_EXISTS);
    // A directory left in the way, holding files, is not taken over.
    std::filesystem::create_directory(root + "/Stray");
    std::ofstream(root + "/Stray/job.pdf") << "%PDF";
    EXPECT_EQ(Add("Stray"), aai::HOTFOLDERRESULT_EXISTS);

    // A restricted hotfolder with group 0 or -3 is refused with INVALID_USER; group 7 is accepted
    // and stored.
    EXPECT_EQ(Add("Restricted", "Print", true, 0), aai::HOTFOLDERRESULT_INVALID_USER);
    EXPECT_EQ(Add("Restricted", "Print", true, -3), aai::HOTFOLDERRESULT_INVALID_USER);
    ASSERT_EQ(Add("Restricted", "Print", true, 7), aai::HOTFOLDERRESULT_OK);
    EXPECT_EQ(controller->hotfolders->List().at(IdOf("Restricted")).getOrDefaultRestrictToGroupId(0), 7);
}

TEST_P(HotfolderServer, EditingMovesTheDirectoryWithItsFiles) {
    ASSERT_EQ(Add("Before"), aai::HOTFOLDERRESULT_OK);
    const int id = IdOf("Before");
    std::ofstream(root + "/Before/job.pdf") << "%PDF";
    ASSERT_EQ(Edit(id, "After", "Booklet"), aai::HOTFOLDERRESULT_OK);
    EXPECT_EQ(OnDisk(), std::vector<std::string>{"After"});
    EXPECT_TRUE(std::filesystem::exists(root + "/After/job.pdf"));
    EXPECT_EQ(controller->hotfolders->List().at(id).getAutomatedWorkflowName(), "Booklet");
    // Only the case changes: the same hotfolder, renamed.
    ASSERT_EQ(Edit(id, "AFTER"), aai::HOTFOLDERRESULT_OK);
    EXPECT_EQ(OnDisk(), std::vector<std::string>{"AFTER"});
    // Unknown ids, both past the last one and negative, answer INVALID_DIRECTORY.
    EXPECT_EQ(Edit(id + 100, "Whatever"), aai::HOTFOLDERRESULT_INVALID_DIRECTORY);
    EXPECT_EQ(Edit(-1, "Whatever"), aai::HOTFOLDERRESULT_INVALID_DIRECTORY);
}

TEST_P(HotfolderServer, OnlyEmptyHotfoldersOfKnownIdsAreDeleted) {
    ASSERT_EQ(Add("Empty"), aai::HOTFOLDERRESULT_OK);
    ASSERT_EQ(Add("Busy"), aai::HOTFOLDERRESULT_OK);
    const int empty = IdOf("Empty"), busy = IdOf("Busy");
    std::ofstream(root + "/Busy/job.pdf") << "%PDF";

    // One unknown id: nothing is deleted.
    EXPECT_EQ(Delete({empty, 999}), aai::HOTFOLDERRESULT_INVALID_DIRECTORY);
    EXPECT_EQ(controller->hotfolders->List().size(), 2u);
    // A hotfolder still holding files stays, with its files; the others named go.
    EXPECT_EQ(Delete({busy, empty, empty}), aai::HOTFOLDERRESULT_ACCESS_DENIED);
    EXPECT_EQ(OnDisk(), std::vector<std::string>{"Busy"});
    EXPECT_TRUE(std::filesystem::exists(root + "/Busy/job.pdf"));
    EXPECT_EQ(controller->hotfolders->List().count(busy), 1u);
    EXPECT_EQ(controller->hotfolders->List().count(empty), 0u);
    // An empty id list succeeds.
    EXPECT_EQ(Delete({}), aai::HOTFOLDERRESULT_OK);
}

TEST_P(HotfolderServer, TheListAndSwitchesOutliveTheServiceAndIdsAreNotReused) {
    ASSERT_EQ(Add("One", "Print", true, 5), aai::HOTFOLDERRESULT_OK);
    // A workflow name holding '&' and "%d" must come back unchanged after the restart.
    ASSERT_EQ(Add("Two words", "Fold & staple %d"), aai::HOTFOLDERRESULT_OK);
    ASSERT_EQ(Add("Three"), aai::HOTFOLDERRESULT_OK);
    const int three = IdOf("Three");
    // Deleted before the restart, so the id given to "Four" later shows whether ids are reused.
    ASSERT_EQ(Delete({three}), aai::HOTFOLDERRESULT_OK);
    auto reply = std::make_shared<Reply>();
    hotfolders->setHotfolderSwitches(true, false, reply);
    ASSERT_EQ(Outcome(*reply), aai::HOTFOLDERRESULT_OK);
    const auto before = controller->hotfolders->List();
    // The list file may be read and written by its owner alone.
    EXPECT_EQ(ModeOf(StateDir("main") + "/hotfolders.list"), 0600);

    // Start stops the running controller's notifications and builds a new one on the same state
    // directory. A new session is needed because the old one holds the old controller.
    controller = Start();
    hotfolders = Connect()->getHotfolderServer();
    const auto after = controller->hotfolders->List();
    ASSERT_EQ(after.size(), before.size());
    // Compares every stored hotfolder field by field, printing the reloaded one when they differ.
    for (const auto& [id, folder] : before) EXPECT_TRUE(after.at(id).equals(folder)) << after.at(id).toString();
    EXPECT_EQ(controller->hotfolders->Switches(), std::make_pair(true, false));
    // The restarted service goes on where it was.
    EXPECT_EQ(Add("one"), aai::HOTFOLDERRESULT_EXISTS);
    EXPECT_EQ(Edit(IdOf("One"), "Uno"), aai::HOTFOLDERRESULT_OK);
    ASSERT_EQ(Add("Four"), aai::HOTFOLDERRESULT_OK);
    // The new id exceeds the deleted one, so the id counter survived the restart.
    EXPECT_GT(IdOf("Four"), three);
}

TEST_P(HotfolderServer, ADamagedListStopsTheServiceNamingTheFile) {
    ASSERT_EQ(Add("One"), aai::HOTFOLDERRESULT_OK);
    const std::string list = StateDir("main") + "/hotfolders.list";
    // Appends an entry the reader must refuse. Constructing Hotfolders directly on the same state
    // directory then rereads the list without going through the binding.
    std::ofstream(list, std::ios::app) << "hotfolder 9 - ..%2Fescape Print\n";
    try {
        example::Hotfolders reread(StateDir("main"));
        ADD_FAILURE() << "a damaged list was taken";
    } catch (const std::runtime_error& e) {
        // The error text must hold the list file's full path.
        EXPECT_NE(std::string(e.what()).find(list), std::string::npos) << e.what();
    }
}

TEST_P(HotfolderServer, RegisteredSinksHearEveryChangeInOrderUntilUnregistered) {
    auto sink = std::make_shared<Sink>();
    hotfolders->registerNotifications(sink);
    ASSERT_TRUE(WaitUntil([&] { return controller->hotfolders->NotificationSinks() == 1; }));
    // Restricted to group 3, which the "added" line must show.
    ASSERT_EQ(Add("Scans", "Print", true, 3), aai::HOTFOLDERRESULT_OK);
    const int id = IdOf("Scans");
    EXPECT_EQ(Add("../escape"), aai::HOTFOLDERRESULT_INVALID_NAME);  // nothing changed, nothing told
    ASSERT_EQ(Edit(id, "Scans 2", "Booklet"), aai::HOTFOLDERRESULT_OK);
    auto reply = std::make_shared<Reply>();
    hotfolders->setHotfolderSwitches(false, true, reply);
    ASSERT_EQ(Outcome(*reply), aai::HOTFOLDERRESULT_OK);
    ASSERT_EQ(Delete({id}), aai::HOTFOLDERRESULT_OK);
    const std::string n = std::to_string(id);
    // Expected order: added, changed (group 0, since Edit drops the restriction), the first switch
    // then the second, then deleted. The refused add contributes nothing.
    const std::vector<std::string> expected = {"added " + n + " 'Scans' for 'Print' group 3",
                                               "changed " + n + " 'Scans 2' for 'Booklet' group 0", "first off",
                                               "second on", "deleted " + n};
    EXPECT_EQ(sink->told.Await(expected.size()), expected);

    // Checked at once, with no wait, unlike registration above.
    hotfolders->unregisterNotifications(sink);
    EXPECT_EQ(controller->hotfolders->NotificationSinks(), 0u);
    // "Later" is added after unregistering. Once StopNotifications returns, Now() still equals
    // `expected`, so no "added Later" was delivered.
    ASSERT_EQ(Add("Later"), aai::HOTFOLDERRESULT_OK);
    controller->hotfolders->StopNotifications();  // returns once everything posted was delivered or dropped
    EXPECT_EQ(sink->told.Now(), expected);
}

INSTANTIATE_TEST_SUITE_P(Transports, HotfolderServer, kBothTransports, TransportName);

}  // namespace
