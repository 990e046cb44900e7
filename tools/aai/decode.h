// 'aai decode FILE': a capture of the runtime's socket frames (ZEL_IPC_CAPTURE, ipc2/capture.h)
// as text, one line a frame: when, on which connection, which way, what kind, the call id, chain
// and depth, and what it carries: a request's Interface.method(arguments), a reply's result (of the
// method of the request it answers), an error's text, a hello's modules. Arguments and results are
// read as the call log reads them (aai/calldescription.h), secrets shown as *** unless asked.
#pragma once

#include <iosfwd>
#include <string>

namespace aai_cli {

struct DecodeRequest {
    std::string file;
    bool showSecrets = false;  // of a capture that kept them (CaptureOptions::maskSecrets false)
    bool json = false;
};

// The exit status: 0 when the file was read whole; 1 when it cannot be opened or read, or holds
// what the reader does not understand (the reason on `err`, after the lines of the frames before).
int Decode(const DecodeRequest& request, std::ostream& out, std::ostream& err);

}  // namespace aai_cli
