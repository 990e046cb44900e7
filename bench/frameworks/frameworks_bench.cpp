// The void call rpc_bench measures as call/void_localuser (editUser with the sample LocalUser),
// made with other RPC frameworks between two processes over a Unix socket, beside the same raw
// floor: floor/void_localuser, a ping-pong over a socketpair moving the bytes our call moves. Each
// framework's service runs in a child forked before this process starts any thread.
// AAI_BENCH_PIN=1 pins this process, every thread it starts and the children to one CPU.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "framework_call.h"
#include "raw_floor.h"
#include "socket_bytes.h"

namespace frameworks {

std::vector<Framework>& Frameworks() {
    static std::vector<Framework> frameworks;
    return frameworks;
}

}  // namespace frameworks

namespace {

using namespace frameworks;
using namespace bench;

// What our editUser moves on its socket per call with the sample user (rpc_bench's
// void_localuser_bytes): the floor every call here is held to.
constexpr std::size_t kRequestBytes = 203;
constexpr std::size_t kReplyBytes = 53;

// Forks the framework's server and returns once it listens.
pid_t StartServerChild(const Framework& framework, const std::string& socketPath) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // This process has no thread but the main one yet, so the child may start its own.
        ::close(ready[0]);
        // Serves until the parent ends it, or ends with the parent.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        try {
            framework.serve(socketPath, [&] {
                const char ok = 1;
                WriteAll(ready[1], &ok, 1);
                ::close(ready[1]);
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s server: %s\n", framework.benchmark.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%s server failed\n", framework.benchmark.c_str());
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char ok = 0;
    const bool started = ReadAll(ready[0], &ok, 1);
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the server of " + framework.benchmark + " did not start");
    return pid;
}

void Floor(benchmark::State& state) {
    EchoChild child(kRequestBytes, kReplyBytes);
    for (auto _ : state) child.RoundTrip();
    state.SetItemsProcessed(state.iterations());
    state.counters["request_bytes"] = static_cast<double>(kRequestBytes);
    state.counters["reply_bytes"] = static_cast<double>(kReplyBytes);
}

void Calls(benchmark::State& state, VoidCall* call, SocketBytes bytes) {
    try {
        for (auto _ : state) call->Call();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["request_bytes"] = bytes.sent;
    state.counters["reply_bytes"] = bytes.received;
}

}  // namespace

int main(int argc, char** argv) {
    bool pinned = false;
    if (const char* pin = std::getenv("AAI_BENCH_PIN"); pin != nullptr && std::strcmp(pin, "1") == 0) {
        pinned = true;
        // Before any thread or child exists: every later thread and child inherits the mask.
        PinToOneCpu();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("pinned_to_one_cpu", pinned ? "yes" : "no");
    benchmark::AddCustomContext("floor_bytes", std::to_string(kRequestBytes) + " bytes out, " +
                                                   std::to_string(kReplyBytes) + " back");

    const std::string dir = MakeTempDir("frameworks");
    std::vector<pid_t> servers;
    std::vector<std::unique_ptr<VoidCall>> calls;
    int status = 0;
    try {
        // Every server first: a framework's client may start threads, which a fork must not meet.
        for (const Framework& framework : Frameworks()) {
            servers.push_back(StartServerChild(framework, dir + "/" + framework.socketName));
        }
        benchmark::RegisterBenchmark("floor/void_localuser", Floor)->UseRealTime();
        for (const Framework& framework : Frameworks()) {
            calls.push_back(framework.connect(dir + "/" + framework.socketName));
            VoidCall* call = calls.back().get();
            // Connecting is not measured: the first call makes the connection.
            call->Call();
            const SocketBytes bytes = MeasureSocketBytes([call] { call->Call(); }, 200);
            benchmark::RegisterBenchmark(framework.benchmark.c_str(), Calls, call, bytes)->UseRealTime();
        }
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frameworks_bench: %s\n", e.what());
        status = 1;
    }
    // The clients go before their servers.
    calls.clear();
    for (const pid_t pid : servers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    benchmark::Shutdown();
    for (const Framework& framework : Frameworks()) ::unlink((dir + "/" + framework.socketName).c_str());
    ::rmdir(dir.c_str());
    return status;
}
