// One line in the service's log for each administrative change: who asked (the calling process's
// uid and pid, as the kernel gave them to the connection) and what changed, never a secret.
//     audit: uid 1000 pid 4242: added user 'ann' (id 3)
// Names are the clients' to choose, so they go through trace::Printable: one line, no control
// characters.
#pragma once

#include <string>

namespace example {

// Writes the line for `what` on standard output, naming the caller of the request this thread is
// running ("the service" outside any request).
void Audit(const std::string& what);

// `text` quoted for an audit line.
std::string Quoted(const std::string& text);

}  // namespace example
