// The reference service: serves the aai interface from a state directory until SIGINT or SIGTERM.
//     aai_example_service [--state-dir DIR] [--config FILE] [options]   (--help lists them)
// Every option may also stand in the config file, one "name = value" a line (CLI11's INI form,
// '#' begins a comment):
//     state-dir = /var/lib/aai-example
//     notification-timeout-ms = 5000
// On SIGINT or SIGTERM it stops accepting clients, lets the calls under way finish for at most
// --shutdown-timeout-ms, closes the database and exits 0.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "aai/connections.h"
#include "ipc2/liveconnections.h"
#include "service.h"
#include "trace/trace.h"

namespace {

struct Options {
    example::ServiceOptions service;
    int notificationTimeoutMs = 5000;
    int shutdownTimeoutMs = 5000;
    int callTimeoutMs = 0;
    int maxConnectionsPerUser = 0;
    int socketGroup = -1;
    int logLevel = 0;
    std::string hashCost = "interactive";
    long lockSeconds = 900;
};

// $XDG_STATE_HOME/aai-example, else ~/.local/state/aai-example, else ./aai-state.
std::string DefaultStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/aai-example";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/aai-example";
    return "aai-state";
}

void Describe(CLI::App& app, Options& o) {
    app.set_config("--config", "", "read options from this file (name = value lines)");
    app.add_option("--state-dir", o.service.stateDir, "where the data is kept (created 0700)")
        ->default_str(DefaultStateDir());
    app.add_option("--notification-timeout-ms", o.notificationTimeoutMs,
                   "how long one notification may take before its sink is dropped")
        ->check(CLI::PositiveNumber)->capture_default_str();
    app.add_option("--shutdown-timeout-ms", o.shutdownTimeoutMs,
                   "how long calls under way may take to finish once asked to stop")
        ->check(CLI::NonNegativeNumber)->capture_default_str();
    app.add_option("--call-timeout-ms", o.callTimeoutMs, "deadline of the service's own calls (0: the runtime's)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-connections-per-user", o.maxConnectionsPerUser,
                   "connections one user may hold open (0: the runtime's)")->check(CLI::NonNegativeNumber);
    app.add_option("--socket-group", o.socketGroup, "a group id whose members may connect too (socket mode 0660)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--log-level", o.logLevel, "trace level (0: off)")->check(CLI::Range(0, 9));
    app.add_option("--hash-cost", o.hashCost, "argon2id cost of a password hash")
        ->check(CLI::IsMember({"interactive", "minimal"}))->capture_default_str();
    auto& throttle = o.service.users.throttle;
    app.add_option("--login-free-failures", throttle.freeFailures,
                   "failed logins of one name before the next must wait")->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--login-lock-after", throttle.lockAfter, "failed logins of one name in a row that lock it")
        ->check(CLI::PositiveNumber)->capture_default_str();
    app.add_option("--login-lock-seconds", o.lockSeconds, "how long a locked name stays locked")
        ->check(CLI::PositiveNumber)->capture_default_str();
}

void Apply(Options& o) {
    if (o.service.stateDir.empty()) o.service.stateDir = DefaultStateDir();
    o.service.users.notifications.callTimeout = std::chrono::milliseconds(o.notificationTimeoutMs);
    o.service.users.throttle.lockFor = std::chrono::seconds(o.lockSeconds);
    o.service.users.hashCost =
        o.hashCost == "minimal" ? example::HashCost::Minimal() : example::HashCost::Interactive();
    if (o.logLevel > 0) ::setenv("ZEL_TRACE_LEVEL", std::to_string(o.logLevel).c_str(), 1);
    if (o.callTimeoutMs > 0 || o.maxConnectionsPerUser > 0) {
        auto limits = zel::iface::aai::GetConnectionLimits();
        if (o.callTimeoutMs > 0) limits.callTimeoutMs = o.callTimeoutMs;
        if (o.maxConnectionsPerUser > 0) limits.maxConnectionsPerUser = o.maxConnectionsPerUser;
        zel::iface::aai::SetConnectionLimits(limits);
    }
    if (o.socketGroup >= 0) zel::iface::aai::SetServiceSocketAccess(0660, static_cast<gid_t>(o.socketGroup));
}

// Calls of clients being run by this service now.
int CallsUnderWay() {
    int calls = 0;
    for (const auto& c : zel::proglibs::ipc2::LiveConnections()) {
        if (c.isServer) calls += c.callsIn;
    }
    return calls;
}

void WaitForCallsToFinish(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (CallsUnderWay() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const int left = CallsUnderWay()) std::cout << "service: " << left << " calls still under way" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The reference aai service."};
    Options options;
    Describe(app, options);
    CLI11_PARSE(app, argc, argv);
    Apply(options);

    // A peer's large messages are held only until they have run (the runtime bounds how many
    // bytes at once), but glibc raises its mmap threshold to the size of the largest block freed
    // and then keeps such blocks in each thread's arena: a burst of 16 MiB requests on many
    // connections would leave the service hundreds of MiB larger for good. A fixed threshold
    // gives every large block back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Block before any thread starts, so that every thread inherits the mask and sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::shared_ptr<example::Service> service;
    try {
        service = std::make_shared<example::Service>(options.service);
        service->Start();
    } catch (const std::exception& e) {
        std::cerr << "service: cannot serve: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "service: data in " << options.service.stateDir.string() << std::endl;
    std::cout << "service: serving" << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    service->Stop();
    WaitForCallsToFinish(std::chrono::milliseconds(options.shutdownTimeoutMs));
    service->Close();
    std::cout << "service: stopped" << std::endl;
    return 0;
}
