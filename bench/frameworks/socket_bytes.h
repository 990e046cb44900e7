// The bytes a framework's call moves on its socket, to set beside the 203 and 53 of ours.
#pragma once

#include <functional>

namespace frameworks {

struct SocketBytes {
    double sent = 0;      // per call
    double received = 0;  // per call
};

// Makes `calls` calls and counts what every thread of this process sends and receives on sockets
// meanwhile, through read, readv, recvmsg, write, writev and sendmsg.
SocketBytes MeasureSocketBytes(const std::function<void()>& call, int calls);

}  // namespace frameworks
