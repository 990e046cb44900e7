/*
 * Does the benchmark's add, edit and find directly on example::Store, mirroring ServiceRequester
 * so that the two rates can be set side by side; made_ numbers the added names and the edit
 * descriptions the same way.
 */
#include "store_requests.h"

namespace servicebench {

StoreRequester::StoreRequester(std::shared_ptr<example::Store> store, StoreOperation operation, Account account,
                               std::string passwordHash)
    : store_(std::move(store)),
      operation_(operation),
      account_(std::move(account)),
      passwordHash_(std::move(passwordHash)) {}

int StoreRequester::Make(int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        ++made_;
        bool done = false;
        switch (operation_) {
            case StoreOperation::AddUser:
                done = AddOne();
                break;
            case StoreOperation::EditUser:
                done = EditOne();
                break;
            case StoreOperation::FindUser:
                done = FindOne();
                break;
        }
        failed += done ? 0 : 1;
    }
    return failed;
}

bool StoreRequester::AddOne() {
    aai::LocalUser user = UserNamed(account_.login + "-" + std::to_string(made_));
    // The record carries no password; the store gets the hash the caller made once.
    user.setPassword("");
    return store_->AddUser(user, passwordHash_).has_value();
}

bool StoreRequester::EditOne() {
    aai::LocalUser user = UserNamed(account_.login);
    user.setId(account_.id);
    user.setPassword("");
    user.setDescription("edit " + std::to_string(made_));
    // Done only when the store reports Done.
    return store_->EditUser(user, std::nullopt) == example::Store::EditOutcome::Done;
}

// Done when the store finds the account's login.
bool StoreRequester::FindOne() { return store_->FindUser(account_.login).has_value(); }

}  // namespace servicebench
