// A user other than the test's, for tests of what a peer of another user may do.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sockettest {

// A user id with no account, for a process or a file of another user.
constexpr uid_t kOtherUser = 54321;

// Whether this process may act as kOtherUser: root, and allowed to switch (a user namespace may
// map no such id).
inline bool CanActAsAnotherUser() {
    if (::getuid() != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sockettest
