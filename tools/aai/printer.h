// What 'call' and 'watch' print: each callback a line as it comes, then the call's result; as text
// ("onEditUserResult(result=EDITUSERRESULT_SUCCESS)") or as JSON lines ({"callback": ...,
// "arguments": {...}}, {"result": ...}). Secrets come masked unless the reporting objects and the
// call were told to show them. What the service sent is printed as one line either way: it can
// neither forge lines nor send the terminal an escape sequence.
#pragma once

#include <mutex>
#include <ostream>

#include "aai/invoke.h"
#include "names.h"

namespace aai_cli {

class Printer {
public:
    Printer(std::ostream& out, bool json) : out_(out), json_(json) {}

    // Safe from any thread; lines come out whole, in the order the calls came in.
    void Callback(const zel::iface::aai::Callback& callback);

    // The result of `method`, when it has one; a result secret as a whole shows as *** when `masked`.
    void Result(const catalog::Method& method, const zel::iface::aai::Invoked& invoked, bool masked);

private:
    void Write(const std::string& line);

    std::mutex mutex_;
    std::ostream& out_;
    bool json_;
};

}  // namespace aai_cli
