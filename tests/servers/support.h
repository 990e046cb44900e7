// What the servers' tests share: a service in this process whose sessions hand out the servers
// under test, each controller (client name) its own set in a state directory of its own, and a
// client of it over either transport.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aai/aai.h"
#include "aai/detail/connector.h"
#include "aai/detail/service.h"
#include "aai/doubles.h"
#include "cluster_security.h"
#include "domain_configurator.h"
#include "hotfolders.h"
#include "ipc2/connector.h"
#include "password_handler.h"
#include "tempdir.h"
#include "transports.h"

namespace servers_test {

namespace aai = zel::iface::aai;
namespace ipc2 = zel::proglibs::ipc2;
using namespace std::chrono_literals;

// The servers of one controller, over one state directory.
struct Controller {
    explicit Controller(const std::string& stateDir)
        : passwords(std::make_shared<example::PasswordHandler>(stateDir, example::HashCost::Minimal())),
          cluster(std::make_shared<example::ClusterSecurity>(stateDir)),
          hotfolders(std::make_shared<example::Hotfolders>(stateDir, example::HotfolderOptions{"printer.example", {}})),
          domains(std::make_shared<example::DomainConfigurator>()) {}
    void Stop() {
        hotfolders->StopNotifications();
        domains->StopNotifications();
    }
    std::shared_ptr<example::PasswordHandler> passwords;
    std::shared_ptr<example::ClusterSecurity> cluster;
    std::shared_ptr<example::Hotfolders> hotfolders;
    std::shared_ptr<example::DomainConfigurator> domains;
};

class Session : public aai::NullServerSession {
public:
    explicit Session(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}
    std::shared_ptr<aai::IPasswordHandler> getPasswordHandler() override { return controller_->passwords; }
    std::shared_ptr<aai::IClusterSecurityServer> getClusterSecurityServer() override { return controller_->cluster; }
    std::shared_ptr<aai::IDomainConfigurator> getDomainConfigurator() override { return controller_->domains; }
    std::shared_ptr<aai::IHotfolderServer> getHotfolderServer() override { return controller_->hotfolders; }

private:
    std::shared_ptr<Controller> controller_;
};

// A client registering under a controller's name gets that controller's servers.
class Service : public aai::NullAAService, public std::enable_shared_from_this<Service> {
public:
    void Start() { RegisterServer(shared_from_this()); }
    static void Stop() { UnregisterServer(); }
    std::shared_ptr<aai::IServerSession> registerClient(const std::string& clientName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = controllers_.find(clientName);
        return found == controllers_.end() ? nullptr : std::make_shared<Session>(found->second);
    }
    void Add(const std::string& name, std::shared_ptr<Controller> controller) {
        std::lock_guard<std::mutex> lock(mutex_);
        controllers_[name] = std::move(controller);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Controller>> controllers_;
};

// Connects by a transport: in-process through the library's entry point, or through the service's
// socket with the library's handshake.
class Connector : public ipc2::Connector {
public:
    static std::shared_ptr<Connector> Create() { return std::shared_ptr<Connector>(new Connector); }
    std::shared_ptr<aai::IAAService> Connect(Transport transport) {
        if (transport == Transport::InProcess) return aai::IAAService::Connect();
        SetLimits(aai::GetConnectionLimits());
        std::vector<std::string> modules(std::begin(aai::detail::kModules), std::end(aai::detail::kModules));
        const std::string name = aai::detail::kServerName;
        return aai::detail::Handshake(ConnectImpl(name, AddressFor(transport, name), modules),
                                      aai::MakeInterfaceBrokers());
    }

private:
    Connector() = default;
};

// Serves controllers from this process, on a socket directory of the test's own, and connects to
// them by the transport of the test's parameter.
class Served : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ::setenv("ZEL_IPC_DIR", ipcDir_.Path().c_str(), 1);
        service_ = std::make_shared<Service>();
        service_->Start();
    }
    void TearDown() override {
        Service::Stop();
        for (auto& [name, controller] : controllers_) controller->Stop();
    }

    // The state directory of the controller `name`, made 0700 as the service makes it.
    std::string StateDir(const std::string& name) {
        auto& dir = stateDirs_[name];
        if (!dir) dir = std::make_unique<testsupport::TempDir>("aai-servers");
        return dir->Path();
    }
    // Starts (or starts again, on the same state directory) the controller `name`.
    std::shared_ptr<Controller> Start(const std::string& name = "main") {
        if (auto running = controllers_.find(name); running != controllers_.end()) running->second->Stop();
        auto controller = std::make_shared<Controller>(StateDir(name));
        controllers_[name] = controller;
        service_->Add(name, controller);
        return controller;
    }
    // A session of the controller `name`, reached by the test's transport.
    std::shared_ptr<aai::IServerSession> Connect(const std::string& name = "main") {
        auto root = connector_->Connect(GetParam());
        if (!root) return nullptr;
        roots_.push_back(root);
        return root->registerClient(name);
    }

    testsupport::TempDir ipcDir_{"aai-ipc"};
    std::map<std::string, std::unique_ptr<testsupport::TempDir>> stateDirs_;
    std::map<std::string, std::shared_ptr<Controller>> controllers_;
    std::shared_ptr<Service> service_;
    std::shared_ptr<Connector> connector_ = Connector::Create();
    std::vector<std::shared_ptr<aai::IAAService>> roots_;
};

// The permission bits of `path` (not following a link), or -1.
inline int ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Something a reply handler or sink was told, awaited since it may come on another thread.
template <class T>
class Told {
public:
    void Add(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            values_.push_back(std::move(value));
        }
        cv_.notify_all();
    }
    // The values once there are `n`; fewer when the bound (which only catches hangs) passes first.
    std::vector<T> Await(std::size_t n = 1) const {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return values_.size() >= n; });
        return values_;
    }
    std::vector<T> Now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace servers_test
