// Calls of the binding beside their floors, measured in the same binary and run.
//
// Between two processes over the Unix-socket transport: a forked child serves a minimal service on
// $ZEL_IPC_DIR/AAI.sock and this process calls it. Each call's floor is a raw ping-pong over a Unix
// stream socketpair with a forked echoing child, moving the same number of bytes each way as the
// call does (counted by this executable's sendmsg and recv over a batch of calls). In-process: calls
// through a proxy of a server registered in this process, with the heap allocations per call.
//
// Benchmark names pair up: "floor/X" is the floor of "call/X" (two round trips for the callback);
// the two threads of "call2/void_localuser_two_threads" are held to "floor/void_localuser".
// "call/user_list_10000" is held to "floor/user_list_bytes" and "floor/user_list_codec" together,
// "fanout/user_changed_100_sinks" to "floor/fanout_100_round_trips".
// AAI_BENCH_PIN=1 pins this process, every thread it starts and the children to one CPU.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "aai/aai.h"
#include "aai/doubles.h"
#include "ipc2/deadline.h"
#include "ipc2/errors.h"
#include "heap_peak.h"
#include "raw_floor.h"

// Every allocation of the process, through any thread, is counted; while a measurement of
// heap_peak.h runs, its bytes are followed too.
namespace {
std::atomic<std::uint64_t> g_allocations{0};

// The bytes the socket transport sends and receives, counted while g_countSocketBytes is set: this
// executable's sendmsg and recv stand in front of the C library's (the target exports them).
std::atomic<bool> g_countSocketBytes{false};
std::atomic<long long> g_socketSent{0};
std::atomic<long long> g_socketReceived{0};

template <class F>
F Next(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) ::abort();
    return reinterpret_cast<F>(f);
}
}  // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static const auto next = Next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    const ssize_t n = next(fd, message, flags);
    if (n > 0 && g_countSocketBytes.load(std::memory_order_relaxed)) g_socketSent += n;
    return n;
}

extern "C" ssize_t recv(int fd, void* data, std::size_t size, int flags) {
    static const auto next = Next<ssize_t (*)(int, void*, std::size_t, int)>("recv");
    const ssize_t n = next(fd, data, size, flags);
    if (n > 0 && g_countSocketBytes.load(std::memory_order_relaxed)) g_socketReceived += n;
    return n;
}

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        bench::TrackAllocated(p);
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return ::operator new(size); }
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    bench::TrackAllocated(p);
    return p;
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Out of line, so that the compiler never sees a free() meet the operator new it came from.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    bench::TrackFreed(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept { ::operator delete(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

using namespace zel::iface::aai;
using bench::EchoChild;
using bench::MakeTempDir;
using bench::PinToOneCpu;
using bench::ReadAll;
using bench::WriteAll;
namespace userlogin = zel::iface::userlogin;

LocalUser SampleLocalUser() {
    return LocalUser(1042, userlogin::USERNAME_ADMINISTRATOR, std::string("print-room-admin"), "S3cure!Passw0rd#2024",
                     "Margaret H. Lindqvist", "Facility printer administrator", "m.lindqvist@example.org", true, true,
                     true, std::string("EXAMPLE\\mlindqvist"));
}

// A large value: users like the sample one, each with ids and names of its own (about 2 MB encoded).
constexpr int kListUsers = 10000;

LocalUserList SampleUserList() {
    LocalUserList users;
    users.reserve(kListUsers);
    for (int i = 0; i < kListUsers; ++i) {
        const std::string n = std::to_string(i);
        users.emplace_back(2000 + i, userlogin::USERNAME_CUSTOM, "print-room-user-" + n, "S3cure!Passw0rd#" + n,
                           "Margaret H. Lindqvist " + n, "Facility printer user number " + n,
                           "m.lindqvist." + n + "@example.org", true, i % 3 == 0, true, "EXAMPLE\\mlindqvist" + n);
    }
    return users;
}

// The last notification sink registered with the service (the in-process one, or the child's on
// its main connection): the benchmark calls it as the service would.
std::shared_ptr<IUsersAndGroupsNotifications> g_sinkProxy;

// What the child's signalById does, by id: the benchmarks' triggers.
constexpr int kSendUserList = 1;  // userListChanged with the sample list, to the sink last registered
constexpr int kNotifyFanOut = 2;  // userChanged on every fan-out sink, one after the other
constexpr int kDoNothing = 3;     // the trigger's own bytes, without the sink calls

// The sinks registered by clients named kFanOutClient, in the service's process.
constexpr char kFanOutClient[] = "fan-out";
std::mutex g_fanOutMutex;
std::vector<std::shared_ptr<IUsersAndGroupsNotifications>> g_fanOutSinks;

// The deadline benchmark: calls given kCallersTime to a method the service spends kSlowCall in.
constexpr auto kSlowCall = std::chrono::milliseconds(10);
constexpr auto kCallersTime = std::chrono::milliseconds(5);

// The service's side: only what the benchmarks call does anything.
class UsersAndGroups : public NullUsersAndGroupsServer {
public:
    explicit UsersAndGroups(bool fanOut) : fanOut_(fanOut) {}

    void addUser(const LocalUser&, std::shared_ptr<IEditUserReplyHandler> handler) override {
        if (handler) handler->onEditUserResult(EDITUSERRESULT_SUCCESS);
    }
    void editUser(const LocalUser&, std::shared_ptr<IEditUserReplyHandler>) override {}  // never calls back
    PasswordComplexityErrors checkPasswordComplexity(const std::string&) override {
        PasswordComplexityErrors errors;
        errors.push_back(PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE);
        return errors;
    }
    bool isAnyUserAllowedToAccessJob() override { return true; }

    void registerNotifications(std::shared_ptr<IUsersAndGroupsNotifications> sink) override {
        if (!fanOut_) {
            g_sinkProxy = sink;
            return;
        }
        std::lock_guard<std::mutex> lock(g_fanOutMutex);
        g_fanOutSinks.push_back(std::move(sink));
    }
    void unregisterNotifications(std::shared_ptr<IUsersAndGroupsNotifications> sink) override {
        if (!fanOut_ && sink == g_sinkProxy) g_sinkProxy.reset();
    }

    // Sequential: the call returns once every sink's call has returned, so its time is the
    // fan-out's whole.
    void signalById(int requestId) override {
        if (requestId == kSendUserList && g_sinkProxy) {
            static const LocalUserList users = SampleUserList();
            g_sinkProxy->userListChanged(users);
        } else if (requestId == kNotifyFanOut) {
            static const LocalUser user = SampleLocalUser();
            std::vector<std::shared_ptr<IUsersAndGroupsNotifications>> sinks;
            {
                std::lock_guard<std::mutex> lock(g_fanOutMutex);
                sinks = g_fanOutSinks;
            }
            for (const auto& sink : sinks) sink->userChanged(user);
        }
    }

    // The slow method of the deadline benchmark.
    std::string getPasswordResetToken(const userlogin::UserLoginId&) override {
        std::this_thread::sleep_for(kSlowCall);
        return {};
    }

private:
    const bool fanOut_;
};

class Session : public NullServerSession {
public:
    explicit Session(bool fanOut) : users_(std::make_shared<UsersAndGroups>(fanOut)) {}
    std::shared_ptr<IUsersAndGroupsServer> getUsersAndGroupsServer() override { return users_; }

private:
    std::shared_ptr<IUsersAndGroupsServer> users_;
};

class Service : public NullAAService {
public:
    std::shared_ptr<IServerSession> registerClient(const std::string& name) override {
        return name == kFanOutClient ? fanOutSession_ : session_;
    }
    static void Serve(std::shared_ptr<IAAService> service) { RegisterServer(std::move(service)); }
    static void Stop() { UnregisterServer(); }

private:
    std::shared_ptr<IServerSession> session_ = std::make_shared<Session>(false);
    std::shared_ptr<IServerSession> fanOutSession_ = std::make_shared<Session>(true);
};

// The client's sink: counts the users it is told about.
class UserSink : public NullUsersAndGroupsNotifications {
public:
    void userChanged(const LocalUser& user) override { seen += user.getId(); }
    long long seen = 0;
};

// The client's sink of the large list: the size of the list it was last told.
class UserListSink : public NullUsersAndGroupsNotifications {
public:
    void userListChanged(const LocalUserList& users) override { received = users.size(); }
    std::size_t received = 0;
};

// The fan-out's sinks, one on each of their connections, counting together what reached them.
std::atomic<long long> g_fanOutArrivals{0};

class ArrivalSink : public NullUsersAndGroupsNotifications {
public:
    void userChanged(const LocalUser&) override { g_fanOutArrivals.fetch_add(1, std::memory_order_relaxed); }
};

struct EditUserReply : IEditUserReplyHandler {
    void onEditUserResult(EditUserResult result) override { last = result; }
    EditUserResult last = EDITUSERRESULT_USER_NOT_FOUND;
};

bool g_pinned = false;

// Thousands of connections need more descriptors than the usual soft limit of 1024. Returns the
// limit now in force.
long RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

// The descriptors a process has open.
long OpenDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// The resident set of a process, in KiB.
long ResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct Bytes {
    std::size_t request = 0;
    std::size_t reply = 0;
};

// The bytes one call sends and receives on its socket, averaged over a batch.
template <class Call>
Bytes MeasureBytes(Call call, int kCalls = 200) {
    g_socketSent = 0;
    g_socketReceived = 0;
    g_countSocketBytes = true;
    for (int i = 0; i < kCalls; ++i) call();
    g_countSocketBytes = false;
    Bytes bytes;
    bytes.request = static_cast<std::size_t>((g_socketSent.load() + kCalls / 2) / kCalls);
    bytes.reply = static_cast<std::size_t>((g_socketReceived.load() + kCalls / 2) / kCalls);
    if (bytes.request == 0 || bytes.reply == 0) throw std::runtime_error("no bytes seen on the socket");
    return bytes;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<IUsersAndGroupsServer> g_remote;   // over the socket, served by the child
std::shared_ptr<IAAService> g_remoteRoot;
std::shared_ptr<IServerSession> g_remoteSession;
std::shared_ptr<IUsersAndGroupsServer> g_local;    // in-process
std::shared_ptr<IAAService> g_localRoot;
std::shared_ptr<IServerSession> g_localSession;
pid_t g_servicePid = -1;
// Connections opened for the scale benchmark, each with a call made on it, then left idle: with the
// main and the fan-out's, this many to the service, or as many as both processes' descriptors allow.
constexpr int kWantedConnections = 10000;
// Each end of a connection holds its socket, its epoll set and the set's eventfd.
constexpr long kDescriptorsPerConnection = 3;
// Left free in both processes for the floors' echo children and whatever the runtime opens meanwhile.
constexpr long kSpareDescriptors = 64;
std::vector<std::shared_ptr<IUsersAndGroupsServer>> g_idle;
double g_residentKibPerConnection = 0;
long g_descriptorLimit = 0;

// The fan-out's clients: a connection each, with a sink registered on it.
constexpr int kFanOutSinks = 100;
std::vector<std::shared_ptr<IUsersAndGroupsServer>> g_fanOutServers;
std::vector<std::shared_ptr<ArrivalSink>> g_fanOutSinksHere;
// The large list's sink, on the main connection.
std::shared_ptr<UserListSink> g_listSink;

std::string g_remoteDir;

void StartServiceChild(const std::string& dir) {
    g_remoteDir = dir;
    ::setenv("ZEL_IPC_DIR", dir.c_str(), 1);
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    g_servicePid = ::fork();
    if (g_servicePid < 0) throw std::runtime_error("fork");
    if (g_servicePid == 0) {
        // This process has no thread but the main one yet, so the child may start its own.
        ::close(ready[0]);
        if (g_pinned) PinToOneCpu();
        RaiseDescriptorLimit();
        // Thousands of connections of one user are what the scale benchmark makes.
        auto limits = GetConnectionLimits();
        limits.maxConnectionsPerUser = 2 * kWantedConnections;
        SetConnectionLimits(limits);
        auto service = std::make_shared<Service>();
        Service::Serve(service);
        const char ok = 1;
        WriteAll(ready[1], &ok, 1);
        ::close(ready[1]);
        // Serves until the parent ends it, or ends with the parent.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        for (;;) ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    if (!ReadAll(ready[0], &ok, 1)) throw std::runtime_error("the service child did not start");
    ::close(ready[0]);
    g_remoteRoot = IAAService::Connect();
    if (!g_remoteRoot) throw std::runtime_error("cannot connect to the service child");
    g_remoteSession = g_remoteRoot->registerClient("bench");
    g_remote = g_remoteSession->getUsersAndGroupsServer();
    if (!g_remote) throw std::runtime_error("no users-and-groups server");
}

// Before the in-process service is registered: Connect() prefers a server of this process.
void OpenFanOutConnections() {
    for (int i = 0; i < kFanOutSinks; ++i) {
        auto root = IAAService::Connect();
        if (!root) throw std::runtime_error("fan-out connection " + std::to_string(i + 1) + " failed");
        auto users = root->registerClient(kFanOutClient)->getUsersAndGroupsServer();
        auto sink = std::make_shared<ArrivalSink>();
        users->registerNotifications(sink);
        g_fanOutServers.push_back(std::move(users));
        g_fanOutSinksHere.push_back(std::move(sink));
    }
}

void StopServiceChild() {
    g_idle.clear();
    g_fanOutServers.clear();
    g_listSink.reset();
    g_remote.reset();
    g_remoteSession.reset();
    g_remoteRoot.reset();
    if (g_servicePid > 0) {
        ::kill(g_servicePid, SIGTERM);
        ::waitpid(g_servicePid, nullptr, 0);
    }
}

void StartLocalService(const std::string& dir) {
    // A directory of its own, so that this process's listener does not meet the child's socket.
    ::setenv("ZEL_IPC_DIR", dir.c_str(), 1);
    Service::Serve(std::make_shared<Service>());
    g_localRoot = IAAService::Connect();
    g_localSession = g_localRoot->registerClient("bench");
    g_local = g_localSession->getUsersAndGroupsServer();
    if (!g_local) throw std::runtime_error("no in-process users-and-groups server");
}

// Counters shared by every benchmark that calls.
void Finish(benchmark::State& state, std::uint64_t allocationsBefore) {
    state.SetItemsProcessed(state.iterations());
    if (state.threads() == 1) {
        const auto allocations = g_allocations.load() - allocationsBefore;
        state.counters["allocs_per_call"] =
            static_cast<double>(allocations) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    }
}

// editUser with a handler the service never calls (a null reference cannot be sent): a void call
// carrying a LocalUser and nothing back but its completion.
void CallEditUser(benchmark::State& state, IUsersAndGroupsServer& server) {
    const LocalUser user = SampleLocalUser();
    const std::shared_ptr<IEditUserReplyHandler> handler = std::make_shared<EditUserReply>();
    server.editUser(user, handler);  // the handler's first trip registers it with the connection
    const auto before = g_allocations.load();
    for (auto _ : state) server.editUser(user, handler);
    Finish(state, before);
}

// setFlag1(true): a void call whose argument is no reference, beside the one above.
void CallSetFlag(benchmark::State& state, IUsersAndGroupsServer& server) {
    const auto before = g_allocations.load();
    for (auto _ : state) server.setFlag1(true);
    Finish(state, before);
}

void CallCheckPassword(benchmark::State& state, IUsersAndGroupsServer& server) {
    const std::string password = "S3cure!Passw0rd#2024";
    const auto before = g_allocations.load();
    for (auto _ : state) {
        PasswordComplexityErrors errors = server.checkPasswordComplexity(password);
        benchmark::DoNotOptimize(errors);
    }
    Finish(state, before);
}

void CallAddUserWithCallback(benchmark::State& state, IUsersAndGroupsServer& server) {
    const LocalUser user = SampleLocalUser();
    auto reply = std::make_shared<EditUserReply>();
    const std::shared_ptr<IEditUserReplyHandler> handler = reply;
    const auto before = g_allocations.load();
    for (auto _ : state) {
        reply->last = EDITUSERRESULT_USER_NOT_FOUND;
        server.addUser(user, handler);
        if (reply->last != EDITUSERRESULT_SUCCESS) {
            state.SkipWithError("the reply handler was not called back during the call");
            break;
        }
    }
    Finish(state, before);
}

// userChanged with the sample LocalUser, the service calling the client's sink in-process: a void
// call carrying a LocalUser and nothing else, beside the allocations decoding the record alone needs.
void CallSinkWithLocalUser(benchmark::State& state) {
    auto sink = std::make_shared<UserSink>();
    g_local->registerNotifications(sink);
    if (!g_sinkProxy) {
        state.SkipWithError("the service got no sink");
        return;
    }
    const LocalUser user = SampleLocalUser();
    auto encoded = std::make_shared<zel::proglibs::ipc2::ByteStream>();
    LocalUserMarshaller::Encode(encoded, user, nullptr, nullptr);
    constexpr int kDecodes = 1000;
    const auto decodeBefore = g_allocations.load();
    for (int i = 0; i < kDecodes; ++i) {
        encoded->Seek(0);
        LocalUser decoded = LocalUserMarshaller::Decode(encoded, nullptr, nullptr);
        benchmark::DoNotOptimize(decoded);
    }
    const double decodeAllocations = static_cast<double>(g_allocations.load() - decodeBefore) / kDecodes;

    IUsersAndGroupsNotifications& proxy = *g_sinkProxy;
    const auto before = g_allocations.load();
    for (auto _ : state) proxy.userChanged(user);
    Finish(state, before);
    state.counters["record_decode_allocs"] = decodeAllocations;
    if (sink->seen == 0) state.SkipWithError("the sink was not called");
    g_local->unregisterNotifications(sink);
    g_sinkProxy.reset();
}

void CallArgless(benchmark::State& state, IUsersAndGroupsServer& server) {
    const auto before = g_allocations.load();
    for (auto _ : state) {
        bool allowed = server.isAnyUserAllowedToAccessJob();
        benchmark::DoNotOptimize(allowed);
    }
    Finish(state, before);
}


// The connections open to the service: the main one, the fan-out's and the idle ones.
int ServiceConnections() { return static_cast<int>(1 + g_fanOutServers.size() + g_idle.size()); }

// As many idle connections as make kWantedConnections, or as both processes' descriptor limit (the
// child raised its own to the same hard limit) leaves room for beside what each holds already.
int IdleConnectionsPossible() {
    const long held = std::max(OpenDescriptors(::getpid()), OpenDescriptors(g_servicePid));
    const long room = (g_descriptorLimit - held - kSpareDescriptors) / kDescriptorsPerConnection;
    return static_cast<int>(std::clamp<long>(room, 1, kWantedConnections - ServiceConnections()));
}

void OpenIdleConnections() {
    if (!g_idle.empty()) return;
    // Connect() prefers a server of this process: the in-process one goes (its open connection
    // stays for the in-process benchmarks), and the child's socket is where Connect() looks.
    Service::Stop();
    ::setenv("ZEL_IPC_DIR", g_remoteDir.c_str(), 1);
    const int connections = IdleConnectionsPossible();
    const long before = ResidentKib(g_servicePid);
    for (int i = 0; i < connections; ++i) {
        auto root = IAAService::Connect();
        if (!root) throw std::runtime_error("connection " + std::to_string(i + 2) + " to the service child failed");
        auto users = root->registerClient("idle")->getUsersAndGroupsServer();
        users->setFlag1(true);
        g_idle.push_back(std::move(users));
    }
    // Let the service's threads settle: those that ran the calls go back to waiting, and a
    // connection's threads beyond one end once they have waited 5 s for nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    g_residentKibPerConnection = static_cast<double>(ResidentKib(g_servicePid) - before) / connections;
}

// setFlag1 on the last of the idle connections to one service.
void CallAmongManyConnections(benchmark::State& state) {
    OpenIdleConnections();
    IUsersAndGroupsServer& server = *g_idle.back();
    const auto before = g_allocations.load();
    for (auto _ : state) server.setFlag1(true);
    Finish(state, before);
    state.counters["service_rss_kib_per_connection"] = g_residentKibPerConnection;
    state.counters["connections"] = static_cast<double>(ServiceConnections());
    state.counters["descriptor_limit"] = static_cast<double>(g_descriptorLimit);
}

// The sample list, as the service would send it: encoded into a fresh message.
std::shared_ptr<zel::proglibs::ipc2::ByteStream> EncodedUserList(const LocalUserList& users) {
    auto encoded = std::make_shared<zel::proglibs::ipc2::ByteStream>();
    LocalUserListMarshaller::Encode(encoded, users, nullptr, nullptr);
    return encoded;
}

// The in-process half of the large list's floor: encoding it and decoding it again, the decoded
// list dropped as the call drops it. With the most heap one decode holds at once (the decoded list
// and anything the decode holds beside it, not the message), per byte of the message.
void UserListCodec(benchmark::State& state) {
    const LocalUserList users = SampleUserList();
    std::size_t decoded = 0;
    for (auto _ : state) {
        auto encoded = EncodedUserList(users);
        decoded += LocalUserListMarshaller::Decode(encoded, nullptr, nullptr).size();
    }
    state.SetItemsProcessed(state.iterations());
    if (decoded != static_cast<std::size_t>(state.iterations()) * users.size()) state.SkipWithError("lost users");
    auto encoded = EncodedUserList(users);
    const long long peak = bench::PeakHeapDuring([&] {
        const LocalUserList list = LocalUserListMarshaller::Decode(encoded, nullptr, nullptr);
        benchmark::DoNotOptimize(list.data());
    });
    state.counters["message_bytes"] = static_cast<double>(encoded->Size());
    state.counters["decode_peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["decode_peak_per_message_byte"] = static_cast<double>(peak) / static_cast<double>(encoded->Size());
}

// The service sends the sample list to the client's sink during the client's call (the interface
// has no method returning a list of users; its one carrier of the list is the notification): the
// call returns once the list is decoded, delivered and dropped. With the most heap this process
// held at once during one such call (the frame as read, the decoded list), per byte of the list.
void CallUserList(benchmark::State& state) {
    g_remote->registerNotifications(g_listSink);
    const auto before = g_allocations.load();
    for (auto _ : state) {
        g_listSink->received = 0;
        g_remote->signalById(kSendUserList);
        if (g_listSink->received != static_cast<std::size_t>(kListUsers)) {
            state.SkipWithError("the sink did not get the list during the call");
            break;
        }
    }
    Finish(state, before);
    const long long peak = bench::PeakHeapDuring([] { g_remote->signalById(kSendUserList); });
    const double message = static_cast<double>(EncodedUserList(SampleUserList())->Size());
    state.counters["receive_peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["receive_peak_per_message_byte"] = static_cast<double>(peak) / message;
    g_remote->unregisterNotifications(g_listSink);
}

// One call that makes the service call userChanged on the sinks of kFanOutSinks other connections
// of this process, one after the other: its time is the whole fan-out, each arrival counted here.
void CallFanOut(benchmark::State& state) {
    const auto before = g_allocations.load();
    for (auto _ : state) {
        const long long arrived = g_fanOutArrivals.load();
        g_remote->signalById(kNotifyFanOut);
        if (g_fanOutArrivals.load() - arrived != kFanOutSinks) {
            state.SkipWithError("not every sink was told during the call");
            break;
        }
    }
    Finish(state, before);
}

// How long after its deadline a caller is let go, when the answer is later than the deadline:
// each call is given kCallersTime, the service takes kSlowCall. The median and the worst of the
// run's calls are its counters, in microseconds.
void CallPastItsDeadline(benchmark::State& state) {
    std::vector<double> lateUs;
    for (auto _ : state) {
        const auto deadline = std::chrono::steady_clock::now() + kCallersTime;
        try {
            zel::proglibs::ipc2::CallDeadline scope(deadline);
            g_remote->getPasswordResetToken(userlogin::UserLoginId("bench", 1));
        } catch (const zel::proglibs::ipc2::DeadlineError&) {
        }
        lateUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - deadline).count());
    }
    std::sort(lateUs.begin(), lateUs.end());
    state.counters["lateness_median_us"] = lateUs.empty() ? 0 : lateUs[lateUs.size() / 2];
    state.counters["lateness_worst_us"] = lateUs.empty() ? 0 : lateUs.back();
    // Let the service finish the calls it was given up on before the next benchmark.
    std::this_thread::sleep_for(4 * kSlowCall);
}

void Floor(benchmark::State& state, Bytes bytes, int roundTrips) {
    EchoChild child(bytes.request, bytes.reply);
    for (auto _ : state) {
        for (int i = 0; i < roundTrips; ++i) child.RoundTrip();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["request_bytes"] = static_cast<double>(bytes.request);
    state.counters["reply_bytes"] = static_cast<double>(bytes.reply);
}

// The fan-out's floor: the trigger's round trip, then one for each sink, one after the other.
void FanOutFloor(benchmark::State& state, Bytes trigger, Bytes sink) {
    EchoChild triggerChild(trigger.request, trigger.reply);
    EchoChild sinkChild(sink.request, sink.reply);
    for (auto _ : state) {
        triggerChild.RoundTrip();
        for (int i = 0; i < kFanOutSinks; ++i) sinkChild.RoundTrip();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["sink_request_bytes"] = static_cast<double>(sink.request);
    state.counters["sink_reply_bytes"] = static_cast<double>(sink.reply);
}

// AAI_BENCH_ITERATIONS=<n>: the calls and their floors run exactly n iterations, once, so that two
// runs of different lengths tell what one call costs in anything counted from outside the process
// (scripts/syscalls.sh counts its system calls).
benchmark::internal::Benchmark* Sized(benchmark::internal::Benchmark* b) {
    if (const char* n = std::getenv("AAI_BENCH_ITERATIONS")) b->Iterations(std::atoll(n))->Repetitions(1);
    return b->UseRealTime();
}

void RegisterAll() {
    const LocalUser user = SampleLocalUser();
    auto reply = std::make_shared<EditUserReply>();
    g_remote->editUser(user, reply);
    const Bytes editUser = MeasureBytes([&] { g_remote->editUser(user, reply); });
    const Bytes setFlag = MeasureBytes([&] { g_remote->setFlag1(true); });
    const Bytes checkPassword = MeasureBytes([&] { g_remote->checkPasswordComplexity("S3cure!Passw0rd#2024"); });
    // Two messages each way (the call and its reply, the callback and its reply): the floor is two
    // round trips of half the bytes each.
    Bytes callback = MeasureBytes([&] { g_remote->addUser(user, reply); });
    callback.request = (callback.request + 1) / 2;
    callback.reply = (callback.reply + 1) / 2;

    const auto describe = [](const Bytes& b) {
        return std::to_string(b.request) + " bytes out, " + std::to_string(b.reply) + " back";
    };
    benchmark::AddCustomContext("void_localuser_bytes", describe(editUser));
    benchmark::AddCustomContext("void_bool_bytes", describe(setFlag));
    benchmark::AddCustomContext("check_password_bytes", describe(checkPassword));
    benchmark::AddCustomContext("callback_bytes_per_round_trip", describe(callback));

    // The large list: one round trip of all the call's bytes (the trigger, the list's callback and
    // both replies) is its floor's transport half, one wake-up each way fewer than the call makes.
    // The sink is registered only while the list is wanted: a connection whose service holds an
    // object of ours keeps its socket armed for the service's calls, which the other benchmarks'
    // plain calls do not need.
    g_listSink = std::make_shared<UserListSink>();
    g_remote->registerNotifications(g_listSink);
    g_remote->signalById(kSendUserList);
    const Bytes userList = MeasureBytes([] { g_remote->signalById(kSendUserList); }, 10);
    g_remote->unregisterNotifications(g_listSink);
    benchmark::AddCustomContext("user_list_bytes", describe(userList));
    // The fan-out: the sinks' bytes are what the trigger moves beyond its own, shared out. Each
    // sink's call comes in from the service, its reply goes out; the floor's round trip moves the
    // same counts the other way round.
    const Bytes trigger = MeasureBytes([] { g_remote->signalById(kDoNothing); });
    const Bytes fanOut = MeasureBytes([] { g_remote->signalById(kNotifyFanOut); }, 20);
    Bytes sink;
    sink.request = (fanOut.reply - trigger.reply + kFanOutSinks / 2) / kFanOutSinks;
    sink.reply = (fanOut.request - trigger.request + kFanOutSinks / 2) / kFanOutSinks;
    benchmark::AddCustomContext("fanout_trigger_bytes", describe(trigger));
    benchmark::AddCustomContext("fanout_sink_bytes", describe(sink));
    Sized(benchmark::RegisterBenchmark("floor/void_localuser", Floor, editUser, 1));
    Sized(benchmark::RegisterBenchmark("call/void_localuser", [](benchmark::State& s) { CallEditUser(s, *g_remote); }));
    Sized(benchmark::RegisterBenchmark("floor/void_bool", Floor, setFlag, 1));
    Sized(benchmark::RegisterBenchmark("call/void_bool", [](benchmark::State& s) { CallSetFlag(s, *g_remote); }));
    Sized(benchmark::RegisterBenchmark("floor/check_password", Floor, checkPassword, 1));
    Sized(benchmark::RegisterBenchmark("call/check_password",
                                       [](benchmark::State& s) { CallCheckPassword(s, *g_remote); }));
    Sized(benchmark::RegisterBenchmark("floor/callback", Floor, callback, 2));
    Sized(benchmark::RegisterBenchmark("call/callback",
                                       [](benchmark::State& s) { CallAddUserWithCallback(s, *g_remote); }));
    // Two threads calling at once on the one connection; its floor is floor/void_localuser (calls
    // per raw round trip = items_per_second x that floor's time).
    Sized(benchmark::RegisterBenchmark("call2/void_localuser_two_threads",
                                       [](benchmark::State& s) { CallEditUser(s, *g_remote); })
              ->Threads(2));
    benchmark::RegisterBenchmark("floor/user_list_bytes", Floor, userList, 1)->UseRealTime();
    benchmark::RegisterBenchmark("floor/user_list_codec", UserListCodec)->UseRealTime();
    benchmark::RegisterBenchmark("call/user_list_10000", CallUserList)->UseRealTime();
    benchmark::RegisterBenchmark("floor/fanout_100_round_trips", FanOutFloor, trigger, sink)->UseRealTime();
    benchmark::RegisterBenchmark("fanout/user_changed_100_sinks", CallFanOut)->UseRealTime();
    // A thousand calls, one run: the figures are the distribution within it.
    benchmark::RegisterBenchmark("deadline/lateness", CallPastItsDeadline)->Iterations(1000)->Repetitions(1)->UseRealTime();
    // Last: it leaves thousands of connections open. Its floor is call/void_bool on one connection.
    benchmark::RegisterBenchmark("scale/void_bool_idle_connections", CallAmongManyConnections)->UseRealTime();
    benchmark::RegisterBenchmark("inprocess/argless", [](benchmark::State& s) { CallArgless(s, *g_local); })
        ->UseRealTime();
    benchmark::RegisterBenchmark("inprocess/sink_localuser", CallSinkWithLocalUser)->UseRealTime();
    benchmark::RegisterBenchmark("inprocess/void_localuser", [](benchmark::State& s) { CallEditUser(s, *g_local); })
        ->UseRealTime();
}

}  // namespace

// In-process calls for callgrind (scripts/callgrind.sh): it counts the instructions executed inside
// these functions alone, which a noisy machine does not change.
extern "C" __attribute__((noinline)) void aai_measured_argless(int calls) {
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(g_local->isAnyUserAllowedToAccessJob());
}

extern "C" __attribute__((noinline)) void aai_measured_sink_localuser(int calls, const LocalUser* user) {
    for (int i = 0; i < calls; ++i) g_sinkProxy->userChanged(*user);
}

extern "C" __attribute__((noinline)) void aai_measured_edituser(int calls, const LocalUser* user,
                                                                  const std::shared_ptr<IEditUserReplyHandler>* handler) {
    for (int i = 0; i < calls; ++i) g_local->editUser(*user, *handler);
}

namespace {

// AAI_BENCH_CALLGRIND=<calls>: only the in-process service, each measured function run that often.
int RunForCallgrind(int calls, const std::string& localDir) {
    StartLocalService(localDir);
    const LocalUser user = SampleLocalUser();
    const std::shared_ptr<IEditUserReplyHandler> handler = std::make_shared<EditUserReply>();
    auto sink = std::make_shared<UserSink>();
    g_local->registerNotifications(sink);
    // One call of each first, so that what a first call sets up is not counted.
    aai_measured_argless(1);
    aai_measured_sink_localuser(1, &user);
    aai_measured_edituser(1, &user, &handler);
    aai_measured_argless(calls);
    aai_measured_sink_localuser(calls, &user);
    aai_measured_edituser(calls, &user, &handler);
    g_local->unregisterNotifications(sink);
    g_sinkProxy.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator keeps the memory of large values for the next: by default glibc gives the
    // megabytes of a large list back to the kernel when they are freed, or not, by where its heap's
    // top happens to lie, and the next list then pays a page fault for every 4 KiB (on a
    // paravirtualised machine, more than encoding and decoding it). Set before the service child is
    // forked, for both processes, and for the call and its floor alike.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (const char* pin = std::getenv("AAI_BENCH_PIN"); pin != nullptr && std::strcmp(pin, "1") == 0) {
        g_pinned = true;
        // Before any thread or child exists: every later thread and child inherits the mask.
        PinToOneCpu();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("pinned_to_one_cpu", g_pinned ? "yes" : "no");
    const std::string remoteDir = MakeTempDir("remote");
    const std::string localDir = MakeTempDir("local");
    if (const char* calls = std::getenv("AAI_BENCH_CALLGRIND")) {
        const int status = RunForCallgrind(std::atoi(calls), localDir);
        ::unlink((localDir + "/AAI.sock").c_str());
        ::rmdir(localDir.c_str());
        ::rmdir(remoteDir.c_str());
        return status;
    }
    int status = 0;
    try {
        g_descriptorLimit = RaiseDescriptorLimit();
        StartServiceChild(remoteDir);
        OpenFanOutConnections();
        StartLocalService(localDir);
        RegisterAll();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rpc_bench: %s\n", e.what());
        status = 1;
    }
    StopServiceChild();
    benchmark::Shutdown();
    // The listeners' socket files outlive them here: the child is killed, and this process's
    // server stays registered until it exits.
    for (const std::string& dir : {remoteDir, localDir}) {
        ::unlink((dir + "/AAI.sock").c_str());
        ::rmdir(dir.c_str());
    }
    return status;
}
