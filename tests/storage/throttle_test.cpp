// The login throttle: free failures, doubling delays, the lock and its end, success forgetting,
// and a table that made-up names cannot grow.
#include <gtest/gtest.h>

#include "login_throttle.h"

namespace {

using example::LoginThrottle;
using namespace std::chrono_literals;
using V = LoginThrottle::Verdict;

// With 2 free failures, a 1000 ms first delay that doubles up to a 3000 ms cap, and a lock at 6
// failures, the cases trace as follows: failures 3, 4 and 5 wait 1000, 2000 and 3000 ms (4000 is
// capped), and the sixth locks for 60 s.
TEST(LoginThrottle, FailuresBeyondTheFreeOnesWaitLongerEachTimeThenLock) {
    example::ThrottleOptions options;
    options.freeFailures = 2;
    options.firstDelay = 1000ms;
    options.maxDelay = 3000ms;
    options.lockAfter = 6;
    options.lockFor = 60s;
    LoginThrottle throttle(options);
    // Every call is given its time explicitly, so the test never waits on a real clock.
    const auto t0 = LoginThrottle::Clock::time_point{} + 1h;

    // After n failures at t0: allowed at once?, allowed after how long.
    const struct {
        int failures;
        V atOnce;
        std::chrono::milliseconds waitFor;
    } cases[] = {
        {1, V::Allowed, 0ms},   {2, V::Allowed, 0ms},   {3, V::TooSoon, 1000ms},
        {4, V::TooSoon, 2000ms}, {5, V::TooSoon, 3000ms}, {6, V::Locked, 60000ms},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh throttle, so the failure counts of earlier cases do not
        // carry over.
        LoginThrottle fresh(options);
        for (int i = 0; i < c.failures; ++i) fresh.Failed("ann", t0);
        EXPECT_EQ(fresh.Check("ann", t0), c.atOnce) << c.failures << " failures";
        if (c.waitFor > 0ms) {
            // One millisecond before the wait ends the verdict is still the earlier one; at
            // exactly the end the name is allowed.
            EXPECT_EQ(fresh.Check("ann", t0 + c.waitFor - 1ms), c.atOnce) << c.failures << " failures";
            EXPECT_EQ(fresh.Check("ann", t0 + c.waitFor), V::Allowed) << c.failures << " failures";
        }
        EXPECT_EQ(fresh.Check("bob", t0), V::Allowed) << "another name is not slowed";
    }

    for (int i = 0; i < 6; ++i) throttle.Failed("ann", t0);
    // The 60 s lock from t0 has ended by t0 + 61 s, so this failure is counted as the first of a
    // new run, and that one is free.
    throttle.Failed("ann", t0 + 61s);
    EXPECT_EQ(throttle.Check("ann", t0 + 61s), V::Allowed) << "a lock that ran out starts the count again";
    throttle.Succeeded("ann");
    for (int i = 0; i < 2; ++i) throttle.Failed("ann", t0 + 62s);
    EXPECT_EQ(throttle.Check("ann", t0 + 62s), V::Allowed) << "success forgot the failures";
}

// With no free failures and lockAfter 1, every failing name is locked at once, and the table keeps
// at most 100 names. After the 1000 made-up names, then ann at 2000 s, then 99 more names, the
// oldest entries are gone: made-up-0 is Allowed, while ann, newer than everything evicted, keeps
// her lock.
TEST(LoginThrottle, MadeUpNamesCannotGrowTheTableOrPushOutARecentLock) {
    example::ThrottleOptions options;
    options.freeFailures = 0;
    options.lockAfter = 1;
    options.maxNames = 100;
    LoginThrottle throttle(options);
    const auto t0 = LoginThrottle::Clock::time_point{} + 1h;
    for (int i = 0; i < 1000; ++i) throttle.Failed("made-up-" + std::to_string(i), t0 + std::chrono::seconds(i));
    throttle.Failed("ann", t0 + 2000s);
    for (int i = 0; i < 99; ++i) throttle.Failed("more-" + std::to_string(i), t0 + 2001s);
    EXPECT_EQ(throttle.Check("ann", t0 + 2002s), V::Locked) << "the oldest go first";
    EXPECT_EQ(throttle.Check("made-up-0", t0 + 2002s), V::Allowed);
}

}  // namespace
