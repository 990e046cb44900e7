// The socket test server (test_server.cpp) in a process of its own, talking to the test through
// its standard input and output: it says "ready" once it serves, and ends when its input does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace sockettest {

class ChildServer {
public:
    struct Options {
        // When not empty, how many descriptors more the server may open once serving.
        std::string spareFds;
        // Variables set in the child's environment, "NAME=value", over the test's own.
        std::vector<std::string> environment;
    };

    explicit ChildServer(const std::string& path, Options options = {}) {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env = Environment(options.environment);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::string exe = SOCKET_TEST_SERVER;
        std::string socket = path;
        char* argv[] = {exe.data(), socket.data(), options.spareFds.empty() ? nullptr : options.spareFds.data(),
                        nullptr};
        const int r = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (r != 0) throw std::runtime_error("posix_spawn");
    }
    ~ChildServer() {
        Kill();
        Close();
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // Waits for a line from the child.
    bool Said(const std::string& line) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) return false;
            if (c != '\n') {
                got.push_back(c);
            } else if (got == line) {
                return true;
            } else {
                got.clear();
            }
        }
        return false;
    }
    // Ends its input and waits for it to exit as it does then, cleanly.
    void End() {
        Close();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    static std::vector<std::string> Environment(const std::vector<std::string>& set) {
        const auto nameOf = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
        std::vector<std::string> env = set;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string variable = *e;
            bool replaced = false;
            for (const auto& s : set) replaced = replaced || nameOf(s) == nameOf(variable);
            if (!replaced) env.push_back(variable);
        }
        return env;
    }
    void Close() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

}  // namespace sockettest
