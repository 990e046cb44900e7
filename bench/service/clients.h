// The benchmark's clients: each makes a batch of requests when told and says how many failed, so
// that a benchmark times batches of all its clients at once. A client is a thread of this process
// or a process of its own, started from this executable, reaching the service over its socket.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service_requests.h"

namespace servicebench {

class Client {
public:
    virtual ~Client() = default;
    // Starts a batch of `count` requests.
    virtual void Order(int count) = 0;
    // Waits for the batch: how many requests failed, or -1 when the client is gone.
    virtual int AwaitDone() = 0;
    // The processor time the client has used in a process of its own; 0 for a thread, whose time
    // is this process's.
    virtual double OwnProcessCpuSeconds() const { return 0; }
};

// Makes `count` requests; gives how many failed.
using Work = std::function<int(int count)>;

class ThreadClient : public Client {
public:
    explicit ThreadClient(Work work);
    ~ThreadClient() override;

    void Order(int count) override;
    int AwaitDone() override;

private:
    void Serve();

    const Work work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int ordered_ = 0;
    int failed_ = 0;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A client process: "<executable> --client <operation> <login> <id>". It connects through
// IAAService::Connect (over the socket of $ZEL_IPC_DIR, there being no service in that process),
// then reads a count per line on its standard input and answers each with "done <failed>".
class ProcessClient : public Client {
public:
    // Returns once the process is connected; throws std::runtime_error when it cannot connect.
    ProcessClient(const std::string& executable, Operation operation, const Account& account);
    ~ProcessClient() override;

    void Order(int count) override;
    int AwaitDone() override;
    double OwnProcessCpuSeconds() const override;

private:
    std::string ReadLine();
    void Release();

    pid_t pid_ = -1;
    int orders_ = -1;
    FILE* answers_ = nullptr;
};

inline constexpr const char* kClientFlag = "--client";

// The main of a client process; argv as ProcessClient passes it.
int RunClientProcess(int argc, char** argv);

}  // namespace servicebench
