/*
 * Writes the audit lines, naming the caller from the peer credentials of the connection the
 * current request arrived on.
 */
#include "audit.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "ipc2/connectionhandler.h"
#include "trace/trace.h"

namespace example {

namespace {

std::string Caller() {
    const auto connection = zel::proglibs::ipc2::CurrentConnection();
    // Outside any request there is no current connection.
    if (!connection) return "the service";
    const auto peer = connection->GetPeerCredentials();
    return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
}

}  // namespace

void Audit(const std::string& what) {
    // The line is built before the lock is taken, so only the write itself is serialized.
    std::ostringstream line;
    line << "audit: " << Caller() << ": " << what << '\n';
    static std::mutex mutex;  // lines from concurrent requests are written whole
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line.str() << std::flush;
}

std::string Quoted(const std::string& text) { return "'" + trace::Printable(text) + "'"; }

}  // namespace example
