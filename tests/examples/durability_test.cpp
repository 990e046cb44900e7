// What the service acknowledged survives its death: a client edits one user a thousand times, each
// edit waiting for its reply, while the service is killed (SIGKILL) at random moments and started
// again on the same state directory. After every kill the database holds the last acknowledged
// edit, or the one under way when the service died, never an older one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "children.h"
#include "support.h"
#include "wait.h"

namespace {

using namespace examples_test;

struct Reply : aai::IEditUserReplyHandler {
    void onEditUserResult(aai::EditUserResult r) override { result = r; }
    std::optional<aai::EditUserResult> result;
};

std::string Edit(int n) { return "edit " + std::to_string(n); }

// The description the database holds for the user `login`, read straight from it.
std::string Stored(const std::string& state, const std::string& login) {
    example::Store store(state);
    return store.FindUser(login)->user.getDescription();
}

TEST(ExampleServiceProcess, NoAcknowledgedEditIsLostWhenTheServiceIsKilled) {
    constexpr int kEdits = 1000;
    children::TempDir dir;
    ::setenv("ZEL_IPC_DIR", dir.Path().c_str(), 1);
    const std::string state = dir.Path() + "/state";
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    aai::LocalUser user = User("durable");
    int acknowledged = 0;
    int kills = 0;
    while (acknowledged < kEdits) {
        children::Program service(ServiceCommand(dir.Path()),
                                  {dir.Path(), dir.Path() + "/service.out", dir.Path() + "/service.err"});
        ASSERT_TRUE(WaitUntil([&] { return ::access((dir.Path() + "/AAI.sock").c_str(), F_OK) == 0; }, 10s));
        // The socket file of the service killed last time is still there: connect until this one answers.
        std::shared_ptr<aai::IUsersAndGroupsServer> users;
        ASSERT_TRUE(WaitUntil([&] {
            try {
                users = aai::IAAService::Connect()->registerClient("durability")->getUsersAndGroupsServer();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }, 10s));
        if (!user.hasId()) {
            auto reply = std::make_shared<Reply>();
            users->addUser(user, reply);
            ASSERT_EQ(reply->result, aai::EDITUSERRESULT_SUCCESS);
            user.setId(1);
            user.setPassword("");
        }
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
        std::thread killer([&] {
            std::this_thread::sleep_for(delay);
            service.Signal(SIGKILL);
        });
        try {
            while (acknowledged < kEdits) {
                user.setDescription(Edit(acknowledged + 1));
                auto reply = std::make_shared<Reply>();
                users->editUser(user, reply);
                if (reply->result != aai::EDITUSERRESULT_SUCCESS) break;
                ++acknowledged;
            }
        } catch (const std::exception&) {
            // the service died under the call: what it acknowledged must be on disk
        }
        killer.join();
        users.reset();
        service.Wait();
        ++kills;
        const std::string stored = Stored(state, "durable");
        ASSERT_TRUE(stored == Edit(acknowledged) || stored == Edit(acknowledged + 1) ||
                    (acknowledged == 0 && stored.empty()))
            << "acknowledged " << acknowledged << ", the database holds '" << stored << "' after kill " << kills;
    }
    EXPECT_GE(kills, 2) << "the service was killed in the middle of the edits";
}

}  // namespace
