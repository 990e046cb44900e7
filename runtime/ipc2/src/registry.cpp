/*
 * Keeps the two sides of a connection's object table. Stubs pair a local object and an interned
 * type name with an int id in two maps kept in step, and each stub is bounded by maxStubs_ and
 * charged to an optional memory account. Proxies are held weakly by id, so an expired entry counts
 * as absent. All map work happens under mutex_, while factories run and stubs and proxies are
 * destroyed with the lock released, because their code may call back in. RegistryConnectionHandler
 * wraps a registry together with the module list and keeps a small cache of recycled byte streams
 * behind a spin flag.
 */
#include "ipc2/registry.h"

#include <cxxabi.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <typeinfo>
#include <utility>

#include "ipc2/errors.h"

namespace zel::proglibs::ipc2 {

// The pointers are hashed, not the strings. TypeNameOf hands out one pointer per distinct name, so
// equal names hash and compare alike, and the same object under two type names gets two keys.
std::size_t ObjectRegistry::StubKeyHash::operator()(const StubKey& k) const noexcept {
    const std::size_t h = std::hash<const void*>()(k.object);
    return h ^ (std::hash<const void*>()(k.typeName) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ObjectRegistry::ObjectRegistry(int maxStubs) : maxStubs_(maxStubs) {}

// Clear() rather than the members' own destructors: a stub's destructor may call back into this
// registry, which must then find it consistent and unlocked.
ObjectRegistry::~ObjectRegistry() { Clear(); }

namespace {

// Inserts (key, value) into `map`, in the node `spare` holds when it holds one.
template <class Map>
void InsertReusing(Map& map, typename Map::node_type& spare, const typename Map::key_type& key,
                   typename Map::mapped_type value) {
    // A node left by an earlier extract is refilled, so an insert that follows an erase allocates
    // no node.
    if (spare.empty()) {
        map.emplace(key, std::move(value));
        return;
    }
    spare.key() = key;
    spare.mapped() = std::move(value);
    map.insert(std::move(spare));
}

[[noreturn]] void ThrowStubLimit(int maxStubs, std::string_view typeName) {
    throw LimitError("stub limit reached: " + std::to_string(maxStubs) +
                     " stubs alive on this connection, none more for an object of type '" + std::string(typeName) +
                     "'");
}

[[noreturn]] void ThrowStubRefused(std::string_view typeName, const std::string& why) {
    throw LimitError("no stub for an object of type '" + std::string(typeName) + "': " + why);
}

}  // namespace

// With no account nothing is charged and the stub is always allowed; otherwise `why` receives the
// account's own refusal text.
bool ObjectRegistry::ChargeStub(std::string& why) {
    if (!account_ || account_->Take(kStubCharge)) return true;
    why = account_->RefusalText(kStubCharge);
    return false;
}

// Gives back `count` charges at once, so Clear refunds a whole table in one call; a count of zero
// touches no account.
void ObjectRegistry::RefundStubs(std::size_t count) noexcept {
    if (account_ && count != 0) account_->Give(count * kStubCharge);
}

// Interns names with a linear search and keeps each one for the registry's life, so the pointers
// in StubKey never dangle; asking for "Foo" twice returns the same pointer. The caller must hold
// mutex_.
const std::string* ObjectRegistry::TypeNameOf(std::string_view name) {
    for (const auto& kept : typeNames_)
        if (*kept == name) return kept.get();
    typeNames_.push_back(std::make_unique<std::string>(name));
    return typeNames_.back().get();
}

// If the second insert throws, the first one is undone so that neither map holds an id without its
// entry.
void ObjectRegistry::InsertStub(const StubKey& key, int id, std::shared_ptr<IStub> stub) {
    InsertReusing(stubIds_, spareStubId_, key, id);
    try {
        InsertReusing(stubsById_, spareStubById_, id, StubEntry{std::move(stub), key});
    } catch (...) {
        stubIds_.erase(key);
        throw;
    }
}

// Both nodes go into the spares for the next insert and one charge is refunded. The stub is moved
// out so the caller can destroy it once the lock is released.
std::shared_ptr<IStub> ObjectRegistry::EraseStub(StubsById::iterator found) {
    spareStubId_ = stubIds_.extract(found->second.key);
    spareStubById_ = stubsById_.extract(found);
    RefundStubs(1);
    return std::move(spareStubById_.mapped().stub);
}

// Works in two locked phases around an unlocked factory call. The first phase reuses an existing
// stub or checks the limit, charges, and picks an id. The second phase registers the new stub,
// unless the registry closed meanwhile or another thread registered the same key first.
std::shared_ptr<IStub> ObjectRegistry::GetOrCreateStub(void* object, std::string_view typeName,
                                                       const StubFactory& factory,
                                                       const std::shared_ptr<ConnectionHandler>& handler) {
    StubKey key{object, nullptr};
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key.typeName = TypeNameOf(typeName);
        auto found = stubIds_.find(key);
        if (found != stubIds_.end()) {
            const std::shared_ptr<IStub>& stub = stubsById_.at(found->second).stub;
            stub->IncreaseReferenceCount();
            return stub;
        }
        // Checked before charging, so a refusal here costs the account nothing.
        if (stubsById_.size() >= static_cast<std::size_t>(maxStubs_)) ThrowStubLimit(maxStubs_, typeName);
        // Charged before the factory runs, so that a stub refused costs no implementation's work.
        std::string why;
        if (!ChargeStub(why)) ThrowStubRefused(typeName, why);
        // Ids are handed out in sequence so that a late message for a dropped stub does not reach
        // a newer one; only after the int range wraps are ids still in use skipped.
        do {
            // With nextId_ at INT_MAX, this id is INT_MAX and the next one is 1; if 1 is still in
            // use, the loop goes on to 2.
            id = nextId_;
            nextId_ = nextId_ == INT_MAX ? 1 : nextId_ + 1;
        } while (stubsById_.count(id) != 0);
    }
    // The charge is given back unless the stub is kept.
    bool kept = false;
    // The refund covers every way out after the charge: a factory that throws, a null stub or a
    // wrong id, a closed registry, a stub that lost the race, and the limit at 196. Declared
    // before `made` and the lock, it runs last, without the lock.
    struct Refund {
        ObjectRegistry& registry;
        const bool& kept;
        ~Refund() {
            if (!kept) registry.RefundStubs(1);
        }
    } refund{*this, kept};

    // Declared before the lock below so that a stub we do not keep is destroyed after it is let go.
    std::shared_ptr<IStub> made = factory ? factory(object, id, handler) : nullptr;
    // The factory must return a stub bearing the id handed to it, or messages for that id would
    // not reach it.
    if (!made) throw IpcError("the stub factory for type '" + *key.typeName + "' made no stub");
    if (made->GetId() != id)
        throw IpcError("the stub factory for type '" + *key.typeName + "' made a stub with id " +
                       std::to_string(made->GetId()) + " instead of " + std::to_string(id));

    std::lock_guard<std::mutex> lock(mutex_);
    // The caller still gets a usable stub, but it is not registered and its charge is refunded.
    if (closed_) return made;
    auto found = stubIds_.find(key);
    if (found != stubIds_.end()) {
        std::shared_ptr<IStub> winner = stubsById_.at(found->second).stub;
        winner->IncreaseReferenceCount();
        return winner;
    }
    // Checked again because other threads may have added stubs while the factory ran unlocked.
    if (stubsById_.size() >= static_cast<std::size_t>(maxStubs_)) ThrowStubLimit(maxStubs_, typeName);
    InsertStub(key, id, made);
    kept = true;
    return made;
}

// Registers a stub the caller made under an id the caller chose. A duplicate id and an object
// already registered under this type are both refused. The charge is taken only after those
// checks, and it is refunded if insertion throws.
void ObjectRegistry::AddStub(int id, std::string_view typeName, std::shared_ptr<IStub> stub) {
    if (!stub)
        throw IpcError("no stub given for id " + std::to_string(id) + " of type '" + std::string(typeName) + "'");
    std::unique_lock<std::mutex> lock(mutex_);
    const StubKey key{stub->GetObject(), TypeNameOf(typeName)};
    if (closed_) {
        lock.unlock();  // the stub goes without the lock, as every dropped stub does
        stub.reset();
        return;
    }
    if (stubsById_.count(id) != 0) throw IpcError("a stub is already registered under id " + std::to_string(id));
    auto found = stubIds_.find(key);
    if (found != stubIds_.end())
        throw IpcError("the object of type '" + std::string(typeName) + "' is already registered under id " +
                       std::to_string(found->second));
    std::string why;
    if (!ChargeStub(why)) ThrowStubRefused(typeName, why);
    try {
        InsertStub(key, id, std::move(stub));
    } catch (...) {
        RefundStubs(1);
        throw;
    }
}

// Returns a shared copy, or null for an unknown id.
std::shared_ptr<IStub> ObjectRegistry::GetStub(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = stubsById_.find(id);
    return found == stubsById_.end() ? nullptr : found->second.stub;
}

// The reuse branch raises the count outside the lock; the factory runs unlocked as well, and the
// map is checked again afterwards.
std::shared_ptr<IProxy> ObjectRegistry::GetOrCreateProxy(int id, const ProxyFactory& factory,
                                                         const std::shared_ptr<ConnectionHandler>& handler) {
    std::shared_ptr<IProxy> existing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = proxies_.find(id);
        if (found != proxies_.end()) existing = found->second.lock();
    }
    if (existing) {
        existing->IncreaseReferenceCount();
        return existing;
    }

    std::shared_ptr<IProxy> made = factory ? factory(id, handler) : nullptr;
    if (!made) throw IpcError("the proxy factory made no proxy for object " + std::to_string(id));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = proxies_.find(id);
        if (found == proxies_.end()) {
            InsertReusing(proxies_, spareProxy_, id, made);
            return made;
        }
        existing = found->second.lock();
        // The entry's proxy has gone but RemoveProxy has not run yet: the new proxy takes the
        // entry over.
        if (!existing) {
            found->second = made;
            return made;
        }
    }
    // Another thread registered a proxy meanwhile. Ours goes (outside the lock: its destructor
    // sends a release and calls RemoveProxy), giving back the reference its arrival carried; the
    // winner keeps the count for its own.
    return existing;
}

void ObjectRegistry::RemoveProxy(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = proxies_.find(id);
    // Erases only an expired entry, so a dying proxy's RemoveProxy cannot remove a newer proxy
    // that took over the same id.
    if (found != proxies_.end() && found->second.expired()) spareProxy_ = proxies_.extract(found);
}

int ObjectRegistry::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count,
                                               std::string_view typeName) {
    (void)typeName;  // the entry remembers its own key
    if (!stub) return 0;
    const int id = stub->GetId();
    std::shared_ptr<IStub> dropped;  // destroyed after the lock is let go
    std::exception_ptr failed;       // thrown after it too
    int remaining = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = stubsById_.find(id);
        // A different stub under this id, or none at all, means the release is for one already
        // dropped: nothing is counted.
        if (found == stubsById_.end() || found->second.stub != stub) return 0;
        // A stub that cannot count (its count went below zero and it reports so) is dropped.
        try {
            // If the stub throws, remaining stays 0 and the stub is erased; the exception is
            // rethrown only after the lock is released.
            remaining = stub->DecreaseReferenceCount(count);
        } catch (...) {
            failed = std::current_exception();
        }
        if (remaining <= 0) dropped = EraseStub(found);
    }
    if (failed) std::rethrow_exception(failed);
    return remaining;
}

// The maps are swapped into locals, so every stub is destroyed when this function returns, outside
// the lock. All charges are refunded and the number of stubs dropped is returned.
std::size_t ObjectRegistry::Clear() {
    StubsById dropped;
    Proxies forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(stubsById_);
        forgotten.swap(proxies_);
        stubIds_.clear();
        spareStubById_ = {};
        spareStubId_ = {};
        spareProxy_ = {};
        RefundStubs(dropped.size());
    }
    return dropped.size();
}

std::size_t ObjectRegistry::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before clearing, so a GetOrCreateStub or AddStub that finishes later keeps nothing.
        closed_ = true;
    }
    return Clear();
}

std::size_t ObjectRegistry::StubCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stubsById_.size();
}

std::size_t ObjectRegistry::ProxyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxies_.size();
}

std::map<std::string, std::size_t> ObjectRegistry::StubsByType() const {
    std::map<std::string, std::size_t> counts;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : stubsById_) ++counts[*entry.second.key.typeName];
    return counts;
}

namespace {

// Falls back to the mangled name when demangling fails; freeing a null result does nothing.
std::string Demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return text;
}

}  // namespace

// Counts are keyed by the typeid name pointer while the lock is held. Demangling happens
// afterwards, and += merges two pointers that name the same class.
std::map<std::string, std::size_t> ObjectRegistry::ProxiesByType() const {
    std::map<const char*, std::size_t> byClass;
    // A proxy taken here may be its last owner's: it goes after the lock, as any dropped proxy does.
    std::vector<std::shared_ptr<IProxy>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.reserve(proxies_.size());
        for (const auto& entry : proxies_) {
            if (auto proxy = entry.second.lock()) {
                const IProxy& object = *proxy;
                ++byClass[typeid(object).name()];
                held.push_back(std::move(proxy));
            }
        }
    }
    std::map<std::string, std::size_t> counts;
    for (const auto& entry : byClass) counts[Demangled(entry.first)] += entry.second;
    return counts;
}

RegistryConnectionHandler::RegistryConnectionHandler(std::vector<std::string> modules, bool isServer)
    : RegistryConnectionHandler(std::move(modules), isServer, Limits{}) {}

RegistryConnectionHandler::RegistryConnectionHandler(std::vector<std::string> modules, bool isServer,
                                                     const Limits& limits)
    : modules_(std::move(modules)), isServer_(isServer), limits_(limits), registry_(limits.maxStubsPerConnection) {}

unsigned char RegistryConnectionHandler::GetModuleId(std::string module) {
    // Only the first 256 modules can be found, since an id must fit in one byte: a module at index
    // 300 throws.
    for (std::size_t i = 0; i < modules_.size() && i <= 0xFF; ++i)
        if (modules_[i] == module) return static_cast<unsigned char>(i);
    throw ProtocolError("module '" + module + "' is not in the module list of this connection");
}

// An id outside the list yields an empty name instead of throwing.
std::string RegistryConnectionHandler::ModuleName(int id) const {
    return id >= 0 && static_cast<std::size_t>(id) < modules_.size() ? modules_[static_cast<std::size_t>(id)]
                                                                      : std::string();
}

std::shared_ptr<IStub> RegistryConnectionHandler::GetOrCreateStub(void* object, std::string_view typeName,
                                                                  const StubFactory& factory) {
    return registry_.GetOrCreateStub(object, typeName, factory, shared_from_this());
}

std::shared_ptr<IStub> RegistryConnectionHandler::GetStub(int id) { return registry_.GetStub(id); }

std::shared_ptr<IProxy> RegistryConnectionHandler::GetOrCreateProxy(int id, const ProxyFactory& factory) {
    auto proxy = registry_.GetOrCreateProxy(id, factory, shared_from_this());
    // Set after creation, so RemoveProxy reports the last proxy only once a proxy has existed.
    hadProxy_.store(true, std::memory_order_release);
    return proxy;
}

void RegistryConnectionHandler::RemoveProxy(int id) {
    registry_.RemoveProxy(id);
    // The exchange means OnLastProxyRemoved runs at most once per handler, even when two removals
    // race.
    if (hadProxy_.load(std::memory_order_acquire) && registry_.ProxyCount() == 0 &&
        !lastProxyReported_.exchange(true, std::memory_order_acq_rel))
        OnLastProxyRemoved();
}

void RegistryConnectionHandler::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count,
                                                           std::string_view typeName) {
    registry_.DecreaseStubReferenceCount(stub, count, typeName);
}

namespace {

// Yields while the flag is taken; it guards only the few steps that touch kept_ and keptCount_.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) noexcept : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SpinGuard() { flag_.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& flag_;
};

}  // namespace

std::shared_ptr<ByteStream> RegistryConnectionHandler::Allocate(int size) {
    if (size < 0) throw StreamError("cannot allocate a message of " + std::to_string(size) + " bytes");
    // Only sizes that fit the inline capacity reuse a kept stream; larger requests always get a
    // new one.
    if (static_cast<std::size_t>(size) <= ByteStream::InlineCapacity()) {
        const SpinGuard guard(keptBusy_);
        if (keptCount_ > 0) return std::move(kept_[--keptCount_]);
    }
    return std::make_shared<ByteStream>(static_cast<std::size_t>(size));
}

void RegistryConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
    // Held elsewhere too (a transport, a log), the stream may still be read: only the last owner's
    // is taken back.
    if (!stream || stream.use_count() != 1 || !stream->Recycle()) return;
    const SpinGuard guard(keptBusy_);
    // Once kKeptStreams are kept, the stream is simply destroyed when this returns.
    if (keptCount_ < kKeptStreams) kept_[keptCount_++] = std::move(stream);
}

}  // namespace zel::proglibs::ipc2
