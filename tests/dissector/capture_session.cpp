// Writes captures of a real session for the dissector's test: the service runs in a child process,
// this process connects to it over the socket and makes a few calls whose arguments and results
// take every kind of value (records with optional and secret fields, lists, enumerations, sibling
// types, object references, a callback from the service), with every payload kept in FILE; then,
// on the same connection, calls with secrets again into MASKED, captured as by default.
//
//   dissector_capture_session FILE MASKED
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "ipc2/capture.h"
#include "service.h"

namespace {

namespace aai = zel::iface::aai;
namespace ipc2 = zel::proglibs::ipc2;
namespace userlogin = zel::iface::userlogin;
using namespace std::chrono_literals;

aai::LocalUser Ada() {
    aai::LocalUser user;
    user.setName(userlogin::USERNAME_OPERATOR);
    user.setCustomName("ada");
    user.setPassword("pw-Secret-1");
    user.setFullName("Ada Lovelace");
    user.setEmailAddress("ada@example.org");
    user.setEnabled(true);
    return user;
}

// The calls of the session; each value here is looked for in the dissector's text of the capture.
void RunSession(aai::IUsersAndGroupsServer& users) {
    const aai::LocalUser user = Ada();
    auto reply = std::make_shared<e2e::EditUserReply>();
    users.addUser(user, reply);
    if (users.getUserPrincipalName(user) != "Ada Lovelace@corp") throw std::runtime_error("getUserPrincipalName");
    users.checkPasswordComplexity("abc");
    users.validateNetworkUsername("root");
    users.createNonce(userlogin::UserLoginId("operator-7", 7));
    users.isUserAllowedToAccessJob(
        userlogin::LoggedInUser(userlogin::UserLoginId("grace", 3), userlogin::USERNAME_ADMINISTRATOR, "Grace Hopper",
                                {11, 12}),
        "Grace Hopper");
    if (reply->results.empty()) throw std::runtime_error("the reply handler was not called");
}

// Calls whose arguments or results hold secrets, captured as a capture is by default.
void RunSecrets(aai::IUsersAndGroupsServer& users) {
    users.addUser(Ada(), std::make_shared<e2e::EditUserReply>());
    users.authenticateUserNotAtMachineSync(userlogin::UserLoginId("grace", 3), "pw-Secret-2", "otp-Secret-3", {1});
    users.getPasswordResetToken(userlogin::UserLoginId("grace", 3));
}

// Serves the interface until killed.
[[noreturn]] void Serve() {
    auto service = std::make_shared<e2e::Service>();
    service->Start();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE MASKED\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/aai-dissector-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    setenv("ZEL_IPC_DIR", dir.c_str(), 1);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) Serve();

    const std::string socket = dir + "/AAI.sock";
    struct stat st;
    for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    int status = 0;
    try {
        ipc2::CaptureOptions everything;
        everything.maskSecrets = false;
        ipc2::StartCapture(argv[1], everything);
        auto root = aai::IAAService::Connect();
        if (!root) throw std::runtime_error("no connection to the service");
        auto users = root->registerClient("dissector-client")->getUsersAndGroupsServer();
        RunSession(*users);
        ipc2::StartCapture(argv[2]);
        RunSecrets(*users);
        ipc2::StopCapture();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session failed: %s\n", e.what());
        status = 1;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(socket.c_str());
    rmdir(dir.c_str());
    return status;
}
