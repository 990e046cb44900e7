/*
 * Implements the per-name throttle of login_throttle.h, with each call taking mutex_. Failed
 * raises a name's count and sets notBefore, Check refuses attempts until that time, and Succeeded
 * forgets the name.
 */
#include "login_throttle.h"

#include <algorithm>

namespace example {

LoginThrottle::Verdict LoginThrottle::Check(const std::string& login, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = failures_.find(login);
    // A name that never passed freeFailures keeps the clock's starting point as notBefore, so its
    // attempts are allowed.
    if (it == failures_.end() || now >= it->second.notBefore) return Verdict::Allowed;
    return it->second.count >= options_.lockAfter ? Verdict::Locked : Verdict::TooSoon;
}

void LoginThrottle::Failed(const std::string& login, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failures_.size() >= options_.maxNames && failures_.count(login) == 0) DropOldest();
    Failures& f = failures_[login];
    // A lock that has run out starts the count again; a delay that has run out does not.
    if (f.count >= options_.lockAfter) f.count = 0;
    ++f.count;
    f.last = now;
    if (f.count >= options_.lockAfter) {
        f.notBefore = now + options_.lockFor;
    } else if (f.count > options_.freeFailures) {
        // With the defaults, failures 4 to 8 wait 1, 2, 4, 8 and 16 s, the 9th waits 30 s rather
        // than 32, and the 10th locks the name for 900 s. The cap of 20 keeps the shift within an
        // int.
        const int doublings = std::min(f.count - options_.freeFailures - 1, 20);
        f.notBefore = now + std::min<Clock::duration>(options_.firstDelay * (1 << doublings), options_.maxDelay);
    }
}

void LoginThrottle::Succeeded(const std::string& login) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(login);
}

void LoginThrottle::DropOldest() {
    const auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                         [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    if (oldest != failures_.end()) failures_.erase(oldest);
}

}  // namespace example
