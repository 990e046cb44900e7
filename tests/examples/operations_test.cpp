// The service's program as an operator runs it: options from a config file, and a stop (SIGTERM)
// that lets the calls under way finish within its bound, then closes the database and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "children.h"
#include "support.h"
#include "wait.h"

namespace {

using namespace examples_test;

// A reply handler that takes its time: the service's addUser waits for it, so the request stays
// under way on the service for as long.
struct SlowReply : aai::IEditUserReplyHandler {
    explicit SlowReply(std::chrono::milliseconds delay) : delay(delay) {}
    // Sets the result and raises entered before sleeping, so the test sees the call arrive at once
    // while this handler still holds it for the whole delay.
    void onEditUserResult(aai::EditUserResult r) override {
        result = r;
        entered = true;
        std::this_thread::sleep_for(delay);
    }
    const std::chrono::milliseconds delay;
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
};

TEST(ExampleServiceProcess, AStopLetsTheCallsUnderWayFinishWithinItsBound) {
    // In the first case the 5000 ms bound outlasts the 500 ms reply, so the call ends before exit;
    // in the second the 100 ms bound runs out long before the 3000 ms reply does.
    const struct {
        int shutdownTimeoutMs;
        std::chrono::milliseconds replyTakes;
        bool finishes;
    } cases[] = {
        {5000, 500ms, true},
        {100, 3000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.shutdownTimeoutMs) + " ms");
        children::TempDir dir;
        ::setenv("ZEL_IPC_DIR", dir.Path().c_str(), 1);
        const std::string config = dir.Path() + "/service.conf";
        // The state directory comes only from this file, and the check on the transcript below
        // proves the file was read.
        std::ofstream(config) << "# the service's settings\nstate-dir = " << dir.Path() << "/from-config\n"
                              << "hash-cost = minimal\nshutdown-timeout-ms = " << c.shutdownTimeoutMs << "\n";
        children::Program service({EXAMPLE_SERVICE, "--config", config}, children::Program::In(dir.Path()));
        ASSERT_TRUE(service.AwaitLine("service: serving")) << service.Transcript();
        EXPECT_NE(service.Transcript().find("service: data in " + dir.Path() + "/from-config"), std::string::npos)
            << service.Transcript();

        auto users = aai::IAAService::Connect()->registerClient("operator")->getUsersAndGroupsServer();
        auto reply = std::make_shared<SlowReply>(c.replyTakes);
        std::thread caller([&] {
            try {
                users->addUser(User("ann"), reply);
            } catch (const std::exception&) {
                // the service went before answering: the case that does not finish
            }
        });
        // Waiting until the reply handler is entered makes the SIGTERM land while the call is
        // under way, not before it starts.
        ASSERT_TRUE(WaitUntil([&] { return reply->entered.load(); }, 10s));
        service.Signal(SIGTERM);
        // The service is reaped before the caller is joined: in the short-bound case the caller's
        // call only ends when the service goes.
        const int status = service.Wait();
        caller.join();
        users.reset();
        EXPECT_EQ(status, 0) << service.Transcript();
        EXPECT_NE(service.Transcript().find("service: stopped"), std::string::npos) << service.Transcript();
        // The service reports one unfinished call only when its bound ran out first, which is the
        // second case.
        const bool leftOne = service.Transcript().find("1 calls still under way") != std::string::npos;
        EXPECT_EQ(leftOne, !c.finishes) << service.Transcript();
        // Both cases expect success, because the handler stores the result before it sleeps.
        EXPECT_EQ(reply->result, aai::EDITUSERRESULT_SUCCESS);
        // The store is opened only after the service has exited, so this reads what it left on
        // disk.
        example::Store store(dir.Path() + "/from-config");
        EXPECT_TRUE(store.FindUser("ann")) << "the change was committed before its reply";
    }
}

TEST(ExampleServiceProcess, ABadOptionOrStateDirectoryStopsItWithTheReason) {
    children::TempDir dir;
    // A plain file where a directory is expected makes the second case's state directory
    // impossible to create.
    std::ofstream(dir.Path() + "/file") << "not a directory";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--hash-cost", "cheap"}, "hash-cost"},
        {{"--state-dir", dir.Path() + "/file"}, "cannot create " + dir.Path() + "/file"},
        {{"--config", dir.Path() + "/missing.conf"}, "missing.conf"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {EXAMPLE_SERVICE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        children::Program service(args, {dir.Path(), dir.Path() + "/out", dir.Path() + "/err"});
        // Each bad start must end with a positive exit status.
        EXPECT_GT(service.Wait(), 0) << c.args.back();
        // The reason may go to either stream, so both are searched together.
        const std::string said = children::ReadFile(dir.Path() + "/out") + children::ReadFile(dir.Path() + "/err");
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

}  // namespace
