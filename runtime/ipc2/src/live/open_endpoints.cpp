#include "open_endpoints.h"

#include <algorithm>

#include "../endpoint.h"
#include "../sync.h"

namespace zel::proglibs::ipc2::live {

namespace {

struct Table {
    Mutex mutex;
    std::vector<Endpoint*> endpoints ZEL_GUARDED_BY(mutex);  // in the order they were entered
};

// Never destroyed, like the runtime's other process-wide tables: an endpoint may go during exit,
// after a function-local static would have been.
Table& TheTable() {
    static Table* table = new Table;
    return *table;
}

}  // namespace

void Enter(Endpoint* endpoint) {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    table.endpoints.push_back(endpoint);
}

void Leave(Endpoint* endpoint) noexcept {
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    auto found = std::find(table.endpoints.begin(), table.endpoints.end(), endpoint);
    if (found != table.endpoints.end()) table.endpoints.erase(found);
}

std::vector<std::shared_ptr<Endpoint>> OpenEndpoints() {
    std::vector<std::shared_ptr<Endpoint>> open;
    Table& table = TheTable();
    MutexLock lock(table.mutex);
    open.reserve(table.endpoints.size());
    // An endpoint listed is alive: its destructor leaves the table first, under this lock. Its
    // owners may all be gone already, and then it is no longer taken.
    for (Endpoint* endpoint : table.endpoints) {
        if (auto owned = endpoint->weak_from_this().lock()) open.push_back(std::static_pointer_cast<Endpoint>(owned));
    }
    return open;
}

}  // namespace zel::proglibs::ipc2::live
