/*
 * Runs batches of requests behind one Order/AwaitDone pair, either on a thread of this process or
 * in a child process started from this same executable. A ThreadClient's worker sleeps on one
 * condition variable until a count is ordered or the client is destroyed, runs the work without
 * the lock, then stores the failures and wakes AwaitDone. A ProcessClient writes each count as a
 * line to the child's standard input and reads "done <failed>" back from its standard output. The
 * child, in RunClientProcess, first answers "ready" once it has connected.
 */
#include "clients.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace servicebench {

// thread_ is the last member declared, so work_, the mutex and the flags exist before Serve
// starts.
ThreadClient::ThreadClient(Work work) : work_(std::move(work)), thread_([this] { Serve(); }) {}

ThreadClient::~ThreadClient() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A batch already running finishes first; Serve sees stopping_ at its next wait, and join
        // waits for that.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ThreadClient::Order(int count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ordered_ = count;
        // Cleared so that AwaitDone waits for this batch rather than returning the previous one's
        // result.
        done_ = false;
    }
    changed_.notify_all();
}

int ThreadClient::AwaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return failed_;
}

void ThreadClient::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || ordered_ > 0; });
        if (stopping_) return;
        const int count = ordered_;
        ordered_ = 0;
        // Unlocked while working, so the destructor can set stopping_ during a batch.
        lock.unlock();
        // If work_ throws, the whole count is reported: an order of 50 gives 50 failures.
        int failed = count;
        try {
            failed = work_(count);
        } catch (const std::exception& e) {
            // The whole batch counts as failed: the benchmark reports it in place of a rate.
            std::cerr << "service_bench: " << e.what() << "\n";
        }
        lock.lock();
        failed_ = failed;
        done_ = true;
        changed_.notify_all();
    }
}

namespace {

// A pipe whose ends no other child inherits: a client sees the end of its orders only when every
// writer has closed, and the only writer is this process.
void MakePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

pid_t Spawn(const std::vector<std::string>& command, int input, int output) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made in the child are not close-on-exec, so they survive as its standard
    // input and output while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start a client: " + std::string(std::strerror(error)));
    return pid;
}

}  // namespace

ProcessClient::ProcessClient(const std::string& executable, Operation operation, const Account& account) {
    int toChild[2];
    int fromChild[2];
    MakePipe(toChild);
    try {
        MakePipe(fromChild);
    } catch (...) {
        // Closed so that a failed constructor leaks no descriptor.
        for (int fd : {toChild[0], toChild[1]}) ::close(fd);
        throw;
    }
    try {
        pid_ = Spawn({executable, kClientFlag, Name(operation), account.login, std::to_string(account.id)},
                     toChild[0], fromChild[1]);
    } catch (...) {
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
        throw;
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // With the child's ends closed here, reads on answers_ see end of file once the child exits,
    // and the child sees end of input once orders_ closes.
    orders_ = toChild[1];
    answers_ = ::fdopen(fromChild[0], "r");
    // answers_ stays null, so ReadLine gives "" and the constructor throws.
    if (answers_ == nullptr) ::close(fromChild[0]);
    const std::string first = ReadLine();
    if (first != "ready") {
        Release();
        throw std::runtime_error("a client process did not connect: " + first);
    }
}

ProcessClient::~ProcessClient() { Release(); }

void ProcessClient::Release() {
    // The end of its orders ends the process.
    if (orders_ >= 0) ::close(orders_);
    if (answers_ != nullptr) ::fclose(answers_);
    // Waits only after closing orders_, so the child leaves its read loop and can exit; this also
    // reaps it.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    orders_ = -1;
    answers_ = nullptr;
    pid_ = -1;
}

void ProcessClient::Order(int count) {
    const std::string line = std::to_string(count) + "\n";
    // A failed write is only reported; the following AwaitDone then reads end of file and returns
    // -1.
    if (::write(orders_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::cerr << "service_bench: a client process took no order\n";
    }
}

int ProcessClient::AwaitDone() {
    const std::string line = ReadLine();
    int failed = -1;
    // An empty line at end of file, or any line not of the form "done <n>" with n ≥ 0, counts as
    // the client gone.
    if (std::sscanf(line.c_str(), "done %d", &failed) != 1 || failed < 0) return -1;
    return failed;
}

double ProcessClient::OwnProcessCpuSeconds() const {
    clockid_t clock;
    timespec used{};
    // 0 when there is no process or its clock cannot be read.
    if (pid_ <= 0 || ::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

std::string ProcessClient::ReadLine() {
    char buffer[256];
    if (answers_ == nullptr || ::fgets(buffer, sizeof buffer, answers_) == nullptr) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

int RunClientProcess(int argc, char** argv) {
    // argv[1] is kClientFlag, already checked by main.
    const std::optional<Operation> operation = argc == 5 ? OperationNamed(argv[2]) : std::nullopt;
    if (!operation) {
        std::cerr << "usage: " << argv[0] << " " << kClientFlag << " add|edit|authenticate <login> <id>\n";
        return 2;
    }
    ServiceConnection connection;
    try {
        connection = ConnectAs(std::string("service-bench ") + argv[3]);
    } catch (const std::exception& e) {
        // The parent shows this line when it reads it in place of "ready".
        std::cout << "cannot connect: " << e.what() << std::endl;
        return 1;
    }
    ServiceRequester requester(std::move(connection), *operation, Account{argv[3], std::atoi(argv[4])});
    // std::endl flushes, so the parent's ReadLine gets the line at once rather than when a buffer
    // fills.
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        int failed = 0;
        try {
            // A line that is not a number makes std::stoi throw, and the process exits with 1.
            failed = requester.Make(std::stoi(line));
        } catch (const std::exception& e) {
            std::cerr << "service_bench client: " << e.what() << "\n";
            return 1;
        }
        std::cout << "done " << failed << std::endl;
    }
    // Standard input ends when the parent closes orders_ in Release.
    return 0;
}

}  // namespace servicebench
