/*
 * Accounts for memory a peer makes this process hold against three bounds at once: per connection,
 * per user id and per process. Each PeerMemory keeps its own count, shares a per-user count with
 * others of the same uid through a process-wide map of weak pointers, and adds to one process-wide
 * total. StreamFor charges a request's bytes before its stream is made, and the stream gives them
 * back when destroyed.
 */
#include "peer_memory.h"

#include <map>

#include "sync.h"

namespace zel::proglibs::ipc2 {

struct PeerMemory::UserShare {
    explicit UserShare(uid_t uid) : uid(uid) {}
    const uid_t uid;
    std::atomic<std::size_t> held{0};
};

namespace {

std::atomic<std::size_t> heldInProcess{0};

// The users with a connection open, each with its share; a share goes with its last connection.
class UserShares {
public:
    std::shared_ptr<PeerMemory::UserShare> ShareOf(uid_t uid) {
        MutexLock lock(mutex_);
        // operator[] inserts an empty slot for a new uid; lock() then fails for it as for an
        // expired one, and a fresh share is made.
        std::weak_ptr<PeerMemory::UserShare>& slot = users_[uid];
        std::shared_ptr<PeerMemory::UserShare> share = slot.lock();
        if (!share) {
            share = std::make_shared<PeerMemory::UserShare>(uid);
            slot = share;
        }
        return share;
    }

    void ForgetIfUnused(uid_t uid) {
        MutexLock lock(mutex_);
        auto it = users_.find(uid);
        // Checked under the lock: another connection of the same user may have taken a new share
        // since, and then the slot is kept.
        if (it != users_.end() && it->second.expired()) users_.erase(it);
    }

private:
    Mutex mutex_;
    std::map<uid_t, std::weak_ptr<PeerMemory::UserShare>> users_ ZEL_GUARDED_BY(mutex_);
};

UserShares& Shares() {
    static UserShares* shares = new UserShares;  // never destroyed: connections may close during exit
    return *shares;
}

// Adds `bytes` to `count` unless that passes `bound`.
bool TakeFrom(std::atomic<std::size_t>& count, std::size_t bytes, std::size_t bound) noexcept {
    std::size_t now = count.load(std::memory_order_relaxed);
    do {
        // Compares without adding, so now + bytes cannot wrap: with bound 100 and 70 held, 40 more
        // fails since 70 > 60. A lost race reloads now and checks again.
        if (bytes > bound || now > bound - bytes) return false;
    } while (!count.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

// A request's payload: its bytes count from its making, its decode as it goes, and both go back
// with it. The account is kept alive by the stream, which may outlive its connection.
class CountedStream final : public ByteStream {
public:
    CountedStream(std::size_t size, std::shared_ptr<PeerMemory> account)
        : ByteStream(size), account_(std::move(account)), counted_(size + PeerMemory::kOverhead) {
        ChargeDecodeTo(account_.get());
    }
    ~CountedStream() {
        ReturnToAccount();
        account_->Give(counted_);
    }

private:
    std::shared_ptr<PeerMemory> account_;
    std::size_t counted_;
};

}  // namespace

PeerMemory::PeerMemory(const Limits& limits, uid_t user)
    : perConnection_(limits.maxBufferedBytesPerConnection),
      perUser_(limits.maxBufferedBytesPerUser),
      perProcess_(limits.maxBufferedBytesPerProcess),
      user_(user != static_cast<uid_t>(-1) ? Shares().ShareOf(user) : nullptr) {}

PeerMemory::~PeerMemory() {
    if (!user_) return;
    const uid_t uid = user_->uid;
    // The share is dropped first so this connection's own reference no longer keeps the slot alive
    // when it is checked.
    user_.reset();
    Shares().ForgetIfUnused(uid);
}

bool PeerMemory::Take(std::size_t bytes) noexcept {
    // Bounds are taken in order connection, user, process; a later refusal undoes the earlier
    // ones, so a refused Take leaves every count as it was.
    if (!TakeFrom(held_, bytes, perConnection_)) return false;
    if (!user_ || TakeFrom(user_->held, bytes, perUser_)) {
        if (TakeFrom(heldInProcess, bytes, perProcess_)) return true;
        if (user_) user_->held.fetch_sub(bytes, std::memory_order_relaxed);
    }
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void PeerMemory::Give(std::size_t bytes) noexcept {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (user_) user_->held.fetch_sub(bytes, std::memory_order_relaxed);
    heldInProcess.fetch_sub(bytes, std::memory_order_relaxed);
}

std::string PeerMemory::RefusalText(std::size_t bytes) const {
    const std::size_t mine = Held();
    // Tests the bounds in the order Take does, against the counts as they are now, to name the
    // first one the request no longer fits.
    if (bytes > perConnection_ || mine > perConnection_ - bytes)
        return "the peer's requests not yet run and objects hold " + std::to_string(mine) + " bytes of this " +
               "connection's limit of " + std::to_string(perConnection_) + ", too little for " +
               std::to_string(bytes) + " more";
    if (user_) {
        const std::size_t theirs = user_->held.load(std::memory_order_relaxed);
        if (bytes > perUser_ || theirs > perUser_ - bytes)
            return "the connections of user " + std::to_string(user_->uid) + " hold " + std::to_string(theirs) +
                   " bytes of the limit of " + std::to_string(perUser_) + " per user, too little for " +
                   std::to_string(bytes) + " more";
    }
    return "the peers of this process hold " + std::to_string(HeldInProcess()) + " bytes of its limit of " +
           std::to_string(perProcess_) + ", too little for " + std::to_string(bytes) + " more";
}

std::shared_ptr<ByteStream> PeerMemory::StreamFor(std::size_t size) {
    if (!Take(size + kOverhead)) return nullptr;
    try {
        // shared_from_this needs this PeerMemory to be owned by a shared_ptr; the stream's
        // reference keeps the account alive past its connection. If making the stream throws, the
        // charge is given back first.
        return std::make_shared<CountedStream>(size, shared_from_this());
    } catch (...) {
        Give(size + kOverhead);
        throw;
    }
}

std::size_t PeerMemory::HeldInProcess() noexcept { return heldInProcess.load(std::memory_order_relaxed); }

}  // namespace zel::proglibs::ipc2
