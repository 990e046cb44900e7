/*
 * Builds the benchmark's requests to the users-and-groups server and judges each answer. Free
 * functions map operations to and from names, build user records, connect and try one login;
 * ServiceRequester repeats one operation for one account. Each request gets a fresh reply handler
 * whose fields are read as soon as the call returns, so the reply must have arrived during the
 * call.
 */
#include "service_requests.h"

#include <stdexcept>

namespace servicebench {

std::optional<Operation> OperationNamed(const std::string& name) {
    // Tries every operation against Name, so any text Name gives parses back; the match is exact,
    // so "Edit" gives nothing.
    for (Operation operation : {Operation::Add, Operation::Edit, Operation::Authenticate}) {
        if (name == Name(operation)) return operation;
    }
    return std::nullopt;
}

const char* Name(Operation operation) {
    switch (operation) {
        case Operation::Add:
            return "add";
        case Operation::Edit:
            return "edit";
        case Operation::Authenticate:
            return "authenticate";
    }
    return "?";
}

aai::LocalUser UserNamed(const std::string& login) {
    aai::LocalUser user;
    user.setName(userlogin::USERNAME_CUSTOM);
    user.setCustomName(login);
    user.setFullName(login + " (benchmark)");
    user.setPassword(kPassword);
    user.setEnabled(true);
    return user;
}

std::optional<aai::AuthenticationFailureReason> Authenticate(aai::IUsersAndGroupsServer& users,
                                                             const std::string& login, const std::string& password) {
    auto reply = std::make_shared<AuthenticationReply>();
    users.authenticateUser(userlogin::UserLoginId(login, 1), password, {}, reply);
    if (reply->succeeded) return std::nullopt;
    // No answer at all counts as a failure of its own kind: the call itself went wrong.
    return reply->failure.value_or(aai::AUTHENTICATIONFAILUREREASON_OPERATION_DISABLED);
}

ServiceConnection ConnectAs(const std::string& clientName) {
    ServiceConnection connection;
    connection.root = aai::IAAService::Connect();
    // Each step runs only when the one before gave an object, so a null at any step ends in the
    // throw below.
    connection.session = connection.root ? connection.root->registerClient(clientName) : nullptr;
    connection.users = connection.session ? connection.session->getUsersAndGroupsServer() : nullptr;
    if (!connection.users) throw std::runtime_error("the service gave no users-and-groups server");
    return connection;
}

ServiceRequester::ServiceRequester(ServiceConnection connection, Operation operation, Account account)
    : connection_(std::move(connection)), operation_(operation), account_(std::move(account)) {}

int ServiceRequester::Make(int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Counted before the request, so a first Make(3) for login "c" adds c-1, c-2 and c-3, and
        // the next call goes on from c-4.
        ++made_;
        bool done = false;
        switch (operation_) {
            case Operation::Add:
                done = AddOne();
                break;
            case Operation::Edit:
                done = EditOne();
                break;
            case Operation::Authenticate:
                done = AuthenticateOne();
                break;
        }
        failed += done ? 0 : 1;
    }
    return failed;
}

bool ServiceRequester::AddOne() {
    auto reply = std::make_shared<EditReply>();
    connection_.users->addUser(UserNamed(account_.login + "-" + std::to_string(made_)), reply);
    // A handler that was never called leaves result empty, which compares unequal to success and
    // so counts as a failure.
    return reply->result == aai::EDITUSERRESULT_SUCCESS;
}

bool ServiceRequester::EditOne() {
    aai::LocalUser user = UserNamed(account_.login);
    // The id picks the existing record; the login and full name are rebuilt the same way each
    // time, so only the description differs.
    user.setId(account_.id);
    // An empty password keeps the stored hash: the edit costs the database, not a hash.
    user.setPassword("");
    user.setDescription("edit " + std::to_string(made_));
    auto reply = std::make_shared<EditReply>();
    connection_.users->editUser(user, reply);
    return reply->result == aai::EDITUSERRESULT_SUCCESS;
}

bool ServiceRequester::AuthenticateOne() { return !Authenticate(*connection_.users, account_.login, kPassword); }

}  // namespace servicebench
