// A client's own code, written against the interface alone so that it runs the same on a
// connection's proxy and on a test's mock: the users and groups of the service as the client's
// application sees them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aai/doubles.h"
#include "aai/interfaces.h"

namespace client {

namespace aai = zel::iface::aai;

class UserDirectory {
public:
    // Registers for the service's notifications at once, so that no change is missed between
    // making the directory and asking it.
    explicit UserDirectory(std::shared_ptr<aai::IUsersAndGroupsServer> users)
        : users_(std::move(users)), sink_(std::make_shared<Sink>()) {
        users_->registerNotifications(sink_);
    }

    // Not in the destructor: the call fails when the connection has gone, and a destructor must not throw.
    void Close() { users_->unregisterNotifications(sink_); }

    // The service's answer; nothing when it gave none during the call, where a reply handler is
    // called back.
    std::optional<aai::EditUserResult> AddUser(const aai::LocalUser& user) {
        auto reply = std::make_shared<Reply>();
        users_->addUser(user, reply);
        return reply->result;
    }

    // The full names of the users the service said changed, in the order it said so.
    std::vector<std::string> ChangedUsers() const { return sink_->Changed(); }

private:
    struct Reply : aai::IEditUserReplyHandler {
        void onEditUserResult(aai::EditUserResult outcome) override { result = outcome; }
        std::optional<aai::EditUserResult> result;
    };

    // Only changed users matter here; every other notification is the do-nothing base's. Notifications
    // come on the connection's threads, hence the lock.
    class Sink : public aai::NullUsersAndGroupsNotifications {
    public:
        void userChanged(const aai::LocalUser& user) override {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.push_back(user.getFullName());
        }
        std::vector<std::string> Changed() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return changed_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::string> changed_;
    };

    std::shared_ptr<aai::IUsersAndGroupsServer> users_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace client
