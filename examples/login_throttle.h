// Slows down guessing a password: after a few failures for one login name, further attempts are
// refused at once for a delay that doubles with each failure, and after many the name is locked
// for a while. An attempt refused so never reaches the password check, so it costs the service
// nothing and tells the guesser nothing about the password.
//
// Failures are counted per login name, whether or not such a user exists (counting only real
// users would tell a guesser which names are real). The table lives in memory: a restart of the
// service forgets it, and it keeps at most ThrottleOptions::maxNames names, dropping the ones
// whose last failure is oldest, so that guessing with endless made-up names cannot grow it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace example {

struct ThrottleOptions {
    // Failures that cost nothing: a user mistyping twice or three times is not slowed down.
    int freeFailures = 3;
    // The delay after the first failure beyond those; each further one doubles it, up to maxDelay.
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay{30000};
    // Failures in a row after which the name is locked, and for how long.
    int lockAfter = 10;
    std::chrono::seconds lockFor{900};
    std::size_t maxNames = 4096;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Allowed, TooSoon, Locked };

    explicit LoginThrottle(ThrottleOptions options = {}) : options_(options) {}

    // Whether an attempt for `login` may be checked now.
    Verdict Check(const std::string& login, Clock::time_point now = Clock::now());
    // Counts a failed attempt (a wrong password, or no such user).
    void Failed(const std::string& login, Clock::time_point now = Clock::now());
    // Forgets the failures of `login`: the right password was given.
    void Succeeded(const std::string& login);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
        Clock::time_point notBefore;
    };
    void DropOldest();

    const ThrottleOptions options_;
    std::mutex mutex_;
    std::map<std::string, Failures> failures_;
};

}  // namespace example
