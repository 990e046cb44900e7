// The requests a benchmark client makes of the users-and-groups server, made as a real client
// makes them: through a proxy, a reply handler of its own for every call, the answer checked, so
// that a rate never counts requests the service refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aai/aai.h"

namespace servicebench {

namespace aai = zel::iface::aai;
namespace userlogin = zel::iface::userlogin;

// The password of every account the benchmark makes: a throwaway one, known to both the service
// and its client processes, which is why it may live in the source.
inline constexpr const char* kPassword = "Bench#Passw0rd1";

enum class Operation { Add, Edit, Authenticate };

// Parses what `Name` gives; nothing for any other text.
std::optional<Operation> OperationNamed(const std::string& name);
const char* Name(Operation operation);

// The user a client works with: it adds users named after it, edits it, logs in as it.
struct Account {
    std::string login;
    int id = 0;
};

// A user record with a login of its own and the benchmark's password.
aai::LocalUser UserNamed(const std::string& login);

class EditReply : public aai::IEditUserReplyHandler {
public:
    void onEditUserResult(aai::EditUserResult r) override { result = r; }
    std::optional<aai::EditUserResult> result;
};

class AuthenticationReply : public aai::IAuthenticationReplyHandler {
public:
    void onAuthenticated(const userlogin::LoggedInUser&, const aai::UserMessageList&) override { succeeded = true; }
    void onAuthenticationFailed(aai::AuthenticationFailureReason r) override { failure = r; }
    bool succeeded = false;
    std::optional<aai::AuthenticationFailureReason> failure;
};

// A client's way to the users-and-groups server: the root object and the session it came through
// are held too, so that the connection stays as long as the client.
struct ServiceConnection {
    std::shared_ptr<aai::IAAService> root;
    std::shared_ptr<aai::IServerSession> session;
    std::shared_ptr<aai::IUsersAndGroupsServer> users;
};

// Connects as IAAService::Connect does (the service in this process when there is one there, else
// over the socket); throws std::runtime_error when there is no users-and-groups server at the end.
ServiceConnection ConnectAs(const std::string& clientName);

// One kind of request, made again and again for one account.
class ServiceRequester {
public:
    ServiceRequester(ServiceConnection connection, Operation operation, Account account);

    // Makes `count` requests; gives how many were not answered with success.
    int Make(int count);

private:
    bool AddOne();
    bool EditOne();
    bool AuthenticateOne();

    const ServiceConnection connection_;
    const Operation operation_;
    const Account account_;
    // Numbers the added users and the edited descriptions, so that every add is of a new name
    // and every edit really changes the record.
    long long made_ = 0;
};

// What one login attempt answered, for the benchmarks that compare the answers' times.
std::optional<aai::AuthenticationFailureReason> Authenticate(aai::IUsersAndGroupsServer& users,
                                                             const std::string& login, const std::string& password);

}  // namespace servicebench
