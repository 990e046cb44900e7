// The same work straight on the store, without the binding, the service or a hash: the floor the
// service's rates stand on.
#pragma once

#include <memory>
#include <string>

#include "service_requests.h"
#include "store.h"

namespace servicebench {

// FindUser is what a login asks of the store; the password check around it is the service's.
enum class StoreOperation { AddUser, EditUser, FindUser };

class StoreRequester {
public:
    // `passwordHash` is made once by the caller: hashing is no part of the store's cost.
    StoreRequester(std::shared_ptr<example::Store> store, StoreOperation operation, Account account,
                   std::string passwordHash);

    // Makes `count` calls; gives how many did not do what was asked.
    int Make(int count);

private:
    bool AddOne();
    bool EditOne();
    bool FindOne();

    const std::shared_ptr<example::Store> store_;
    const StoreOperation operation_;
    const Account account_;
    const std::string passwordHash_;
    long long made_ = 0;
};

}  // namespace servicebench
