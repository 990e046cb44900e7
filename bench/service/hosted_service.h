// The reference service served from the benchmark's own process, on a state directory of its own
// under a parent the benchmark names (a disk, for rates that include the commit).
#pragma once

#include <climits>
#include <memory>
#include <string>

#include "service.h"
#include "temp_dir.h"

namespace servicebench {

// Failures never slow a login down nor lock a name: the benchmarks fail on purpose, again and
// again, and time the password check, not the throttle.
inline example::ThrottleOptions NoThrottle() {
    example::ThrottleOptions throttle;
    throttle.freeFailures = INT_MAX;
    throttle.lockAfter = INT_MAX;
    return throttle;
}

class HostedService {
public:
    HostedService(const std::string& parent, example::HashCost hashCost) : dir_(parent, "aai-service-bench-") {
        example::UsersAndGroupsOptions options;
        options.hashCost = hashCost;
        options.throttle = NoThrottle();
        const std::string stateDir = dir_.Path() + "/state";
        store_ = std::make_shared<example::Store>(stateDir);
        service_ = std::make_shared<example::Service>(
            store_, std::make_shared<example::UsersAndGroups>(store_, options), stateDir);
        service_->Start();
    }
    ~HostedService() {
        service_->Stop();
        service_.reset();
        store_->Close();
    }
    HostedService(const HostedService&) = delete;
    HostedService& operator=(const HostedService&) = delete;

    example::Store& Store() { return *store_; }

private:
    TempDir dir_;
    std::shared_ptr<example::Store> store_;
    std::shared_ptr<example::Service> service_;
};

}  // namespace servicebench
