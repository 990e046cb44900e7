// 'aai call Interface.method ARGS...': reaches the object the way a client does (the root object,
// a session, the getter that hands out the interface), calls the method with the arguments given in
// their text forms, and prints the result.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace aai_cli {

struct CallRequest {
    std::string target;                  // Interface.method
    std::vector<std::string> arguments;  // in their text forms
    int timeoutMs = 30000;               // for the calls in all, the getters' on the way included
    bool showSecrets = false;            // else every secret of the result shows as ***
    std::string clientName = "aai";      // what the service is told the client is called
};

// The exit status: 0 when the call returned (its result on `out`); 1 when it failed, the error on
// `err`. Throws UnknownName or InvokeError (usage errors) before anything is sent.
int Call(const CallRequest& request, std::ostream& out, std::ostream& err);

}  // namespace aai_cli
