// 'aai call Interface.method ARGS...': reaches the object the way a client does (the root object,
// a session, the getter that hands out the interface), calls the method with the arguments given
// on the command line, and prints every callback of its reply handler as it comes, then its result.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace aai_cli {

struct CallRequest {
    std::string target;                  // Interface.method
    // One for each argument but the reply handler, which the tool supplies: an int, a bool, a
    // string or an enumeration's value in its text form; a record or a list in JSON, a record also
    // in its text form; a sibling library's value as the catalog says (JSON but for enumerations).
    std::vector<std::string> arguments;
    int timeoutMs = 30000;               // for the calls in all, the getters' on the way included
    bool showSecrets = false;            // else every secret of the result and callbacks shows as ***
    bool json = false;                   // print JSON lines
    std::string clientName = "aai";      // what the service is told the client is called
};

// The exit status: 0 when the call returned (its callbacks and result on `out`); 1 when it failed,
// the error on `err`. Throws UnknownName or InvokeError (usage errors) before anything is sent.
int Call(const CallRequest& request, std::ostream& out, std::ostream& err);

}  // namespace aai_cli
