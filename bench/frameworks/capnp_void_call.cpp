// The void call over Cap'n Proto RPC: a two-party connection, the client waiting on its own event
// loop for each answer.
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "framework_call.h"
#include "sample_user.h"
#include "users_and_groups.capnp.h"

namespace frameworks {
namespace {

using capnp_schema::UsersAndGroups;

class UsersAndGroupsService final : public UsersAndGroups::Server {
protected:
    // Checks the id alone, so that a call that lost its record fails.
    kj::Promise<void> editUser(EditUserContext context) override {
        auto id = context.getParams().getUser().getId();
        KJ_REQUIRE(id.isValue() && id.getValue() == sample::kId, "not the sample user");
        return kj::READY_NOW;
    }
};

kj::Own<kj::NetworkAddress> Address(kj::AsyncIoContext& io, const std::string& socketPath) {
    return io.provider->getNetwork().parseAddress(kj::str("unix:", socketPath.c_str())).wait(io.waitScope);
}

void Serve(const std::string& socketPath, const std::function<void()>& listening) {
    kj::AsyncIoContext io = kj::setupAsyncIo();
    kj::Own<kj::ConnectionReceiver> listener = Address(io, socketPath)->listen();
    capnp::TwoPartyServer server(kj::heap<UsersAndGroupsService>());
    kj::Promise<void> serving = server.listen(*listener);
    listening();
    serving.wait(io.waitScope);
}

class CapnpVoidCall final : public VoidCall {
public:
    explicit CapnpVoidCall(const std::string& socketPath)
        : io_(kj::setupAsyncIo()),
          stream_(Address(io_, socketPath)->connect().wait(io_.waitScope)),
          client_(*stream_),
          users_(client_.bootstrap().castAs<UsersAndGroups>()) {}
    // kj's destructors may throw, which a VoidCall's may not: a throw here ends the process.
    ~CapnpVoidCall() noexcept override {}

    // Building the request is Cap'n Proto's encoding, so it is the call's.
    void Call() override {
        try {
            auto request = users_.editUserRequest();
            capnp_schema::LocalUser::Builder user = request.initUser();
            user.getId().setValue(sample::kId);
            user.setName(static_cast<capnp_schema::UserName>(sample::kName));
            user.setCustomName(sample::kCustomName);
            user.setPassword(sample::kPassword);
            user.setFullName(sample::kFullName);
            user.setDescription(sample::kDescription);
            user.setEmailAddress(sample::kEmailAddress);
            user.setEnabled(sample::kEnabled);
            user.setUseOtp(sample::kUseOtp);
            user.setNetworkEnabled(sample::kNetworkEnabled);
            user.setSamId(sample::kSamId);
            request.send().wait(io_.waitScope);
        } catch (const kj::Exception& e) {
            throw std::runtime_error(std::string("Cap'n Proto: ") + e.getDescription().cStr());
        }
    }

private:
    kj::AsyncIoContext io_;
    kj::Own<kj::AsyncIoStream> stream_;
    capnp::TwoPartyClient client_;
    UsersAndGroups::Client users_;
};

[[maybe_unused]] const bool kAdded = AddFramework({"capnp/void_localuser", "capnp.sock", Serve, [](const std::string& socketPath) {
                                      return std::unique_ptr<VoidCall>(std::make_unique<CapnpVoidCall>(socketPath));
                                  }});

}  // namespace
}  // namespace frameworks
