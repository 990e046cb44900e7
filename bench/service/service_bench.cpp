// The reference service under load, beside its store.
//
// login_interactive/*: authenticateUser at the service's default hash cost, in this process
//   through the binding, with the right password, a wrong one and an unknown login name: the three
//   answers should cost the same (an unknown name is checked against a decoy hash). "interleaved"
//   makes the three in turn within each iteration, so that a change in the machine's load falls on
//   all three alike, and reports their medians and ratios.
// service_processes/*, service_threads/*: 4 clients at once against the service, whose database
//   lives under /var/tmp (a disk) and commits every change: client processes over the Unix socket,
//   or client threads of this process. Adds and edits hash at the least cost (at the default cost
//   the hash would be all that is measured, and login_interactive measures it); logins at both.
// store_threads/*: the same work straight on example::Store, 4 threads, the same disk: the floor.
//
// Rates are items_per_second of the 4 clients together, with the processor time per request and
// the processors kept busy; every request's answer is checked and a benchmark with failed requests
// reports an error in place of a rate. The disk is shared with whatever else the machine does, so
// run with --benchmark_enable_random_interleaving=true: each benchmark's repetitions then spread
// over the whole run, and the medians of the service and of the store see the same disk.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clients.h"
#include "figures_output.h"
#include "hosted_service.h"
#include "password_hash.h"
#include "store_requests.h"

namespace servicebench {
namespace {

// Where the state directories go: /var/tmp is on a disk where /tmp may be memory.
const char* const kDisk = "/var/tmp";
constexpr int kClients = 4;

// This executable, started again as the client processes.
std::string g_executable;

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The processor time used so far by this process (the service and client threads) and the client
// processes.
double CpuSeconds(const std::vector<std::unique_ptr<Client>>& clients) {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    double seconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
    for (const auto& client : clients) seconds += client->OwnProcessCpuSeconds();
    return seconds;
}

// Times batches of `perClient` requests made by all the clients at once. With the processor time
// all of them took per request, and the processors that kept busy on average: near the machine's
// count, a rate is bound by the processors rather than by the disk.
void RunBatches(benchmark::State& state, std::vector<std::unique_ptr<Client>>& clients, int perClient) {
    long long failed = 0;
    bool lost = false;
    const double cpuBefore = CpuSeconds(clients);
    const auto start = Clock::now();
    for (auto _ : state) {
        for (auto& client : clients) client->Order(perClient);
        for (auto& client : clients) {
            const int batchFailed = client->AwaitDone();
            lost = lost || batchFailed < 0;
            failed += std::max(batchFailed, 0);
        }
        if (lost) break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(clients) - cpuBefore;
    const long long requests = state.iterations() * static_cast<long long>(clients.size()) * perClient;
    state.SetItemsProcessed(requests);
    state.counters["cpu_us_per_request"] = requests > 0 ? cpu / static_cast<double>(requests) * 1e6 : 0;
    state.counters["cpus_busy"] = elapsed > 0 ? cpu / elapsed : 0;
    if (lost) state.SkipWithError("a client went away");
    else if (failed > 0) state.SkipWithError((std::to_string(failed) + " requests failed").c_str());
}

// Reports `why` in place of figures for a benchmark that has not started its loop. The loop is
// still entered (it runs no iteration once an error is set) so that the run counts the iterations
// asked for, as Google Benchmark 1.7 expects of every repetition when it computes their statistics.
void SkipBeforeRunning(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
}

// Runs what a benchmark sets up; when it throws, the benchmark reports the error in place of figures.
template <class F>
bool SetUp(benchmark::State& state, F setUp) {
    try {
        setUp();
        return true;
    } catch (const std::exception& e) {
        SkipBeforeRunning(state, e.what());
        return false;
    }
}

// ---- Authentication at the default cost ----

const char* const kKnownLogin = "ann";

struct LoginCase {
    const char* name;
    const char* login;
    const char* password;
    std::optional<aai::AuthenticationFailureReason> answer;
};

const LoginCase kLoginCases[] = {
    {"right_password", kKnownLogin, kPassword, std::nullopt},
    {"wrong_password", kKnownLogin, "Wrong#Passw0rd1", aai::AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS},
    {"unknown_login", "nobody-by-this-name", kPassword, aai::AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST},
};

// The service at its default cost with one user, added through the service so that the stored
// hash has the service's cost, and a client of it in this process.
class LoginBench {
public:
    LoginBench() : service_(kDisk, example::HashCost::Interactive()), connection_(ConnectAs("service-bench login")) {
        auto reply = std::make_shared<EditReply>();
        connection_.users->addUser(UserNamed(kKnownLogin), reply);
        if (reply->result != aai::EDITUSERRESULT_SUCCESS) throw std::runtime_error("cannot add the user to log in as");
    }
    // Whether the attempt got the answer its case expects.
    bool Attempt(const LoginCase& c) { return Authenticate(*connection_.users, c.login, c.password) == c.answer; }

private:
    HostedService service_;
    ServiceConnection connection_;
};

void LoginOne(benchmark::State& state, const LoginCase& c) {
    std::unique_ptr<LoginBench> bench;
    if (!SetUp(state, [&] { bench = std::make_unique<LoginBench>(); })) return;
    long long wrongAnswers = 0;
    for (auto _ : state) wrongAnswers += bench->Attempt(c) ? 0 : 1;
    if (wrongAnswers > 0) state.SkipWithError("an attempt got an answer other than its case's");
}

void LoginInterleaved(benchmark::State& state) {
    std::unique_ptr<LoginBench> bench;
    if (!SetUp(state, [&] { bench = std::make_unique<LoginBench>(); })) return;
    std::vector<double> seconds[std::size(kLoginCases)];
    long long wrongAnswers = 0;
    std::size_t turn = 0;
    for (auto _ : state) {
        // The first of the three turns round, so that none always follows the same one.
        for (std::size_t k = 0; k < std::size(kLoginCases); ++k) {
            const std::size_t i = (turn + k) % std::size(kLoginCases);
            const auto start = Clock::now();
            wrongAnswers += bench->Attempt(kLoginCases[i]) ? 0 : 1;
            seconds[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        ++turn;
    }
    if (wrongAnswers > 0) state.SkipWithError("an attempt got an answer other than its case's");
    const double right = Median(seconds[0]);
    state.counters["right_ms"] = right * 1e3;
    state.counters["wrong_ms"] = Median(seconds[1]) * 1e3;
    state.counters["unknown_ms"] = Median(seconds[2]) * 1e3;
    state.counters["wrong_per_right"] = right > 0 ? Median(seconds[1]) / right : 0;
    state.counters["unknown_per_right"] = right > 0 ? Median(seconds[2]) / right : 0;
}

// ---- The service under 4 clients ----

enum class ClientKind { Processes, Threads };

// The clients' own accounts, stored with a hash of `cost`.
std::vector<Account> MakeAccounts(example::Store& store, example::HashCost cost) {
    std::vector<Account> accounts;
    for (int i = 0; i < kClients; ++i) {
        const std::string login = "client-" + std::to_string(i);
        aai::LocalUser user = UserNamed(login);
        user.setPassword("");
        const std::optional<int> id = store.AddUser(user, example::HashPassword(kPassword, cost));
        if (!id) throw std::runtime_error("cannot add " + login);
        accounts.push_back({login, *id});
    }
    return accounts;
}

std::unique_ptr<Client> MakeServiceClient(ClientKind kind, Operation operation, const Account& account) {
    if (kind == ClientKind::Processes) return std::make_unique<ProcessClient>(g_executable, operation, account);
    auto requester = std::make_shared<ServiceRequester>(ConnectAs("service-bench " + account.login), operation, account);
    return std::make_unique<ThreadClient>([requester](int count) { return requester->Make(count); });
}

void ServiceRate(benchmark::State& state, ClientKind kind, Operation operation, example::HashCost cost,
                 int perClient) {
    std::unique_ptr<HostedService> service;
    std::vector<std::unique_ptr<Client>> clients;
    const bool ready = SetUp(state, [&] {
        service = std::make_unique<HostedService>(kDisk, cost);
        for (const Account& account : MakeAccounts(service->Store(), cost)) {
            clients.push_back(MakeServiceClient(kind, operation, account));
        }
    });
    if (ready) RunBatches(state, clients, perClient);
    // The clients go before the service they are connected to.
    clients.clear();
}

// ---- The store alone ----

void StoreRate(benchmark::State& state, StoreOperation operation, int perClient) {
    std::unique_ptr<TempDir> dir;
    std::vector<std::unique_ptr<Client>> clients;
    const bool ready = SetUp(state, [&] {
        dir = std::make_unique<TempDir>(kDisk, "aai-store-bench-");
        auto store = std::make_shared<example::Store>(dir->Path() + "/state");
        const std::string hash = example::HashPassword(kPassword, example::HashCost::Minimal());
        for (const Account& account : MakeAccounts(*store, example::HashCost::Minimal())) {
            auto requester = std::make_shared<StoreRequester>(store, operation, account, hash);
            clients.push_back(
                std::make_unique<ThreadClient>([requester](int count) { return requester->Make(count); }));
        }
    });
    if (ready) RunBatches(state, clients, perClient);
    clients.clear();
}

// ---- What runs, and how often ----

// Google Benchmark 1.7 crashes computing the statistics of repetitions when the first failed and
// later ones did not. So once a repetition has failed, the later ones of its benchmark report the
// failure again without running: the benchmark shows its error, never figures from a run that
// lost requests.
template <class Run>
auto FailingForGood(Run run) {
    auto failedBefore = std::make_shared<bool>(false);
    return [failedBefore, run](benchmark::State& state) {
        if (*failedBefore) {
            SkipBeforeRunning(state, "an earlier repetition failed");
            return;
        }
        run(state);
        *failedBefore = state.error_occurred();
    };
}

// Iterations are fixed, not found by Google Benchmark's search, which would run each benchmark
// several times over on a machine where one login takes tens of milliseconds.
void RegisterLogins() {
    for (const LoginCase& c : kLoginCases) {
        benchmark::RegisterBenchmark((std::string("login_interactive/") + c.name).c_str(),
                                     FailingForGood([&c](benchmark::State& state) { LoginOne(state, c); }))
            ->Iterations(6)
            ->Repetitions(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("login_interactive/interleaved", FailingForGood(LoginInterleaved))
        ->Iterations(5)
        ->Repetitions(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

struct RateCase {
    const char* name;
    Operation operation;
    example::HashCost cost;
    int perClient;
    int iterations;
};

void RegisterServiceRates() {
    const RateCase cases[] = {
        {"add_user_minimal_hash", Operation::Add, example::HashCost::Minimal(), 50, 3},
        {"edit_user", Operation::Edit, example::HashCost::Minimal(), 50, 3},
        {"authenticate_minimal_hash", Operation::Authenticate, example::HashCost::Minimal(), 100, 3},
        {"authenticate_interactive_hash", Operation::Authenticate, example::HashCost::Interactive(), 2, 2},
    };
    for (ClientKind kind : {ClientKind::Processes, ClientKind::Threads}) {
        const std::string family = kind == ClientKind::Processes ? "service_processes/" : "service_threads/";
        for (const RateCase& c : cases) {
            const auto run = [kind, c](benchmark::State& state) {
                ServiceRate(state, kind, c.operation, c.cost, c.perClient);
            };
            benchmark::RegisterBenchmark((family + c.name).c_str(), FailingForGood(run))
                ->Iterations(c.iterations)
                ->Repetitions(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

void RegisterStoreRates() {
    const struct {
        const char* name;
        StoreOperation operation;
        int perClient;
    } cases[] = {
        {"store_threads/add_user", StoreOperation::AddUser, 50},
        {"store_threads/edit_user", StoreOperation::EditUser, 50},
        {"store_threads/find_user", StoreOperation::FindUser, 2000},
    };
    for (const auto& c : cases) {
        benchmark::RegisterBenchmark(
            c.name, FailingForGood([c](benchmark::State& state) { StoreRate(state, c.operation, c.perClient); }))
            ->Iterations(3)
            ->Repetitions(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// The kind of file system the state directories are on, for the run's context: a rate on tmpfs
// would say nothing of a disk's.
std::string FileSystemOf(const char* path) {
    struct statfs fs {};
    if (::statfs(path, &fs) != 0) return "unknown";
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:
            return "ext2/3/4";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x794C7630:
            return "overlayfs";
        case 0x01021994:
            return "tmpfs (memory, not a disk)";
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
    return hex;
}

std::string ThisExecutable() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace
}  // namespace servicebench

int main(int argc, char** argv) {
    using namespace servicebench;
    if (argc > 1 && std::string(argv[1]) == kClientFlag) return RunClientProcess(argc, argv);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // A client process that dies leaves a pipe without a reader: the write of its next order
    // must fail, and the benchmark report it, rather than end this process.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<TempDir> ipcDir;
    try {
        example::InitCrypto();
        // A socket directory of the benchmark's own: its service never takes the place of one
        // running on the machine, and its clients reach no other.
        ipcDir = std::make_unique<TempDir>("/tmp", "aai-service-bench-ipc-");
    } catch (const std::exception& e) {
        std::cerr << "service_bench: " << e.what() << "\n";
        return 1;
    }
    ::setenv("ZEL_IPC_DIR", ipcDir->Path().c_str(), 1);
    g_executable = ThisExecutable();
    benchmark::AddCustomContext("state_directories", std::string(kDisk) + ", " + FileSystemOf(kDisk));

    RegisterLogins();
    RegisterServiceRates();
    RegisterStoreRates();

    FiguresOutput figures;
    benchmark::ConsoleReporter reporter(figures.IsTerminal() ? benchmark::ConsoleReporter::OO_Color
                                                             : benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&figures.Stream());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
