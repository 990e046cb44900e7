// A framework's void call with the sample user: its service served by a forked child on a Unix
// socket, its client in this process. Each framework's file adds itself when it is built.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace frameworks {

class VoidCall {
public:
    virtual ~VoidCall() = default;
    // One call, returning once the service has answered; throws std::runtime_error when it fails.
    virtual void Call() = 0;
};

struct Framework {
    std::string benchmark;   // the name of its benchmark
    std::string socketName;  // in the run's temporary folder
    // Runs in the forked child: listens on the socket, calls `listening` once a client may
    // connect, and serves until the process ends; returns or throws only when serving fails.
    std::function<void(const std::string& socketPath, const std::function<void()>& listening)> serve;
    std::function<std::unique_ptr<VoidCall>(const std::string& socketPath)> connect;
};

// The frameworks built into this executable, in the order they were added.
std::vector<Framework>& Frameworks();

// For a namespace-scope initializer of the framework's file.
inline bool AddFramework(Framework framework) {
    Frameworks().push_back(std::move(framework));
    return true;
}

}  // namespace frameworks
