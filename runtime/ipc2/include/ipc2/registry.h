// The objects that live on one connection: stubs by id and by (object, type name), proxies by the
// remote id, held weakly.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/limits.h"

namespace zel::proglibs::ipc2 {

// Thread-safe. Counts of stubs change only under the registry's lock (so a stub's count needs no
// lock of its own); a stub's Receive, a factory's product being destroyed, and an implementation
// being released all happen outside it. Factories run without the lock too: they are user code and
// may call back into the registry (a proxy's constructor asks its handler for a module id).
class ObjectRegistry {
public:
    explicit ObjectRegistry(int maxStubs = Limits{}.maxStubsPerConnection);
    ~ObjectRegistry();

    // The stub registered for (object, typeName) with its count raised, or the factory's stub
    // registered under a fresh positive id (ids are not reused until the int range wraps). When
    // another thread registers the same object while the factory runs, that stub is returned with
    // its count raised and the factory's is dropped. Throws LimitError when the connection already
    // has its maximum of stubs, IpcError when the factory makes no stub or one with another id.
    std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string_view typeName, const StubFactory& factory,
                                           const std::shared_ptr<ConnectionHandler>& handler);
    // Registers a stub under a fixed id (the root object's stub, id 0). Throws IpcError when the id
    // or the (object, typeName) pair is taken, or the stub is null. Once closed, keeps nothing.
    void AddStub(int id, std::string_view typeName, std::shared_ptr<IStub> stub);
    std::shared_ptr<IStub> GetStub(int id) const;
    // The live proxy of id with its count raised, or the factory's proxy, registered weakly. When
    // another thread registers a proxy for id while the factory runs, that one is returned as it is
    // and the factory's is dropped: each arrival of the remote object carries one reference, and the
    // dropped proxy gives its own back when it is destroyed. Throws IpcError for a null proxy.
    std::shared_ptr<IProxy> GetOrCreateProxy(int id, const ProxyFactory& factory,
                                             const std::shared_ptr<ConnectionHandler>& handler);
    // Forgets id, but only while no live proxy holds it: the destructor of an old proxy may run
    // after a new proxy for the same id was registered.
    void RemoveProxy(int id);
    // Lowers the count; drops the stub at 0 (or below). Returns the new count. A stub that is not
    // (or no longer) registered is left alone and 0 is returned. A stub whose own count fails
    // (DecreaseReferenceCount throws) is dropped, and the exception passed on with no lock held.
    int DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count, std::string_view typeName);

    // Drops every stub (their implementations are released after the lock is let go) and forgets
    // every proxy. Returns how many stubs were dropped.
    std::size_t Clear();
    // Clear() for a connection that has ended: from now on a stub is still made when asked for (a
    // request that was running returns an object), but no longer kept. Kept, it would keep its
    // handler, and the handler its registry, for good.
    std::size_t Close();

    std::size_t StubCount() const;
    std::size_t ProxyCount() const;
    // How many stubs are kept of each type name they were registered under.
    std::map<std::string, std::size_t> StubsByType() const;
    // How many live proxies there are of each class (its C++ name): a proxy does not say which
    // interface it stands for.
    std::map<std::string, std::size_t> ProxiesByType() const;

    // Counts every stub kept from now on against `account` (the peer's memory: an object the peer
    // asked for is memory it makes this process hold), kStubCharge bytes each; a stub the account
    // cannot take is refused with LimitError naming its bound. Before the first stub.
    void ChargeStubsTo(std::shared_ptr<MemoryAccount> account) { account_ = std::move(account); }
    // What a stub is counted as: the stub, its registry entries, and a share of the object it keeps.
    static constexpr std::size_t kStubCharge = 1024;

private:
    // A type name is kept once (TypeNameOf), so that a key compares and hashes its address.
    struct StubKey {
        void* object;
        const std::string* typeName;
        bool operator==(const StubKey& o) const { return object == o.object && typeName == o.typeName; }
    };
    struct StubKeyHash {
        std::size_t operator()(const StubKey& k) const noexcept;
    };
    struct StubEntry {
        std::shared_ptr<IStub> stub;
        StubKey key;
    };
    using StubsById = std::unordered_map<int, StubEntry>;
    using StubIds = std::unordered_map<StubKey, int, StubKeyHash>;
    using Proxies = std::unordered_map<int, std::weak_ptr<IProxy>>;

    // Take the stub's charge under the lock; false with it untaken, and `why` set.
    bool ChargeStub(std::string& why);
    void RefundStubs(std::size_t count) noexcept;
    // The kept copy of a type name. A connection sees a handful of them: comparing with a short
    // list costs less than hashing a string. (Not by the caller's pointer: a buffer of the
    // caller's may hold another name of the same length later.)
    const std::string* TypeNameOf(std::string_view name);
    // Registers a stub (the key and id free); reuses the nodes the last dropped stub left.
    void InsertStub(const StubKey& key, int id, std::shared_ptr<IStub> stub);
    // Unregisters the stub of `found`, handing it out to be destroyed without the lock.
    std::shared_ptr<IStub> EraseStub(StubsById::iterator found);

    std::shared_ptr<MemoryAccount> account_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    int maxStubs_;
    int nextId_ = 1;
    StubsById stubsById_;
    StubIds stubIds_;
    Proxies proxies_;
    std::vector<std::unique_ptr<std::string>> typeNames_;
    // The map nodes of the last stub and proxy that went: an object sent once per call (a reply
    // handler) makes and drops a stub and a proxy each call, which then allocate nothing here.
    StubsById::node_type spareStubById_;
    StubIds::node_type spareStubId_;
    Proxies::node_type spareProxy_;
};

// A ConnectionHandler whose object operations are an ObjectRegistry and whose module ids come from
// the connection's module list; transports and test doubles implement the messaging half.
class RegistryConnectionHandler : public ConnectionHandler {
public:
    RegistryConnectionHandler(std::vector<std::string> modules, bool isServer);
    RegistryConnectionHandler(std::vector<std::string> modules, bool isServer, const Limits& limits);

    // The index of `module` in the module list. Throws ProtocolError for a module not in it.
    // Takes no lock: proxies and stubs call it from their constructors, inside factories.
    unsigned char GetModuleId(std::string module) override;
    std::string ModuleName(int id) const override;
    bool IsServer() const override { return isServer_; }
    std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string_view typeName,
                                           const StubFactory& factory) override;
    std::shared_ptr<IStub> GetStub(int id) override;
    std::shared_ptr<IProxy> GetOrCreateProxy(int id, const ProxyFactory& factory) override;
    void RemoveProxy(int id) override;
    void DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count,
                                    std::string_view typeName) override;

    // Throws StreamError for a negative size. The frame size limit is the transport's to check
    // when the message is sent. A short message reuses a stream given back with Free that nobody
    // else held: a call's reply, and a proxy's release, then allocate nothing.
    std::shared_ptr<ByteStream> Allocate(int size) override;
    void Free(std::shared_ptr<ByteStream> stream) override;

    const std::vector<std::string>& Modules() const { return modules_; }
    ObjectRegistry& Registry() { return registry_; }
    const Limits& GetLimits() const { return limits_; }

protected:
    // Called once when the last proxy of the connection has been removed after at least one
    // existed: nothing on this side can reach the peer any more. The default does nothing.
    virtual void OnLastProxyRemoved() {}

private:
    std::vector<std::string> modules_;
    bool isServer_;
    Limits limits_;
    ObjectRegistry registry_;
    std::atomic<bool> hadProxy_{false};
    std::atomic<bool> lastProxyReported_{false};
    // A few calls run on a connection at once; more kept streams would only hold memory. The
    // streams are guarded by a spin flag: held for a few instructions, never across a wait, it
    // costs a fraction of a mutex's lock and unlock, which are on every call's path.
    static constexpr std::size_t kKeptStreams = 4;
    std::atomic_flag keptBusy_ = ATOMIC_FLAG_INIT;
    std::array<std::shared_ptr<ByteStream>, kKeptStreams> kept_;
    std::size_t keptCount_ = 0;
};

}  // namespace zel::proglibs::ipc2
