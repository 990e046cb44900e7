// Linked into every test program: servers a test registers serve on sockets in a directory of that
// test process alone (its id under the build's test directory), so that parallel tests never
// reach each other's servers, while processes it starts find them where a service's clients would.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const bool kPrivateIpcDir = [] {
    const char* base = std::getenv("AAI_TEST_IPC_DIR");
    if (base != nullptr && *base != '\0') {
        ::setenv("ZEL_IPC_DIR", (std::string(base) + "/" + std::to_string(::getpid())).c_str(), 1);
    }
    return true;
}();

}  // namespace
