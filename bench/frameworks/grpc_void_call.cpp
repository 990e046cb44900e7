// The void call over gRPC: a unary call on a synchronous stub, served by a synchronous server.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "framework_call.h"
#include "sample_user.h"
#include "users_and_groups.grpc.pb.h"

namespace frameworks {
namespace {

using grpc_schema::UsersAndGroups;

class UsersAndGroupsService final : public UsersAndGroups::Service {
public:
    // Checks the id alone, so that a call that lost its record fails.
    grpc::Status EditUser(grpc::ServerContext*, const grpc_schema::LocalUser* user, google::protobuf::Empty*) override {
        if (user->id() != sample::kId) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not the sample user");
        return grpc::Status::OK;
    }
};

void Serve(const std::string& socketPath, const std::function<void()>& listening) {
    UsersAndGroupsService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("unix:" + socketPath, grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // A Unix socket's "port" is 1 once it listens.
    if (!server || port == 0) throw std::runtime_error("the gRPC server cannot listen on " + socketPath);
    listening();
    server->Wait();
}

grpc_schema::LocalUser SampleUser() {
    grpc_schema::LocalUser user;
    user.set_id(sample::kId);
    user.set_name(static_cast<grpc_schema::UserName>(sample::kName));
    user.set_custom_name(sample::kCustomName);
    user.set_password(sample::kPassword);
    user.set_full_name(sample::kFullName);
    user.set_description(sample::kDescription);
    user.set_email_address(sample::kEmailAddress);
    user.set_enabled(sample::kEnabled);
    user.set_use_otp(sample::kUseOtp);
    user.set_network_enabled(sample::kNetworkEnabled);
    user.set_sam_id(sample::kSamId);
    return user;
}

class GrpcVoidCall final : public VoidCall {
public:
    explicit GrpcVoidCall(const std::string& socketPath)
        : stub_(UsersAndGroups::NewStub(grpc::CreateChannel("unix:" + socketPath, grpc::InsecureChannelCredentials()))) {}

    // The message is built once, as the caller of a stub would keep its record; serializing it is
    // the call's.
    void Call() override {
        grpc::ClientContext context;
        google::protobuf::Empty reply;
        const grpc::Status status = stub_->EditUser(&context, user_, &reply);
        if (!status.ok()) throw std::runtime_error("gRPC: " + status.error_message());
    }

private:
    std::unique_ptr<UsersAndGroups::Stub> stub_;
    const grpc_schema::LocalUser user_ = SampleUser();
};

[[maybe_unused]] const bool kAdded = AddFramework({"grpc/void_localuser", "grpc.sock", Serve, [](const std::string& socketPath) {
                                      return std::unique_ptr<VoidCall>(std::make_unique<GrpcVoidCall>(socketPath));
                                  }});

}  // namespace
}  // namespace frameworks
