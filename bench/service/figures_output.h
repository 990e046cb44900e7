// The service writes an audit line for every change, and a line for every client, on standard
// output, as it would into its journal. Here those lines still cost their write, but to /dev/null,
// and the benchmark's figures go to what standard output was when the benchmark started.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <ostream>
#include <string>

namespace servicebench {

class FiguresOutput {
public:
    FiguresOutput() {
        const int original = ::dup(1);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (original < 0 || devnull < 0) return;
        terminal_ = ::isatty(original) != 0;
        // Opened again by its name so that the stream owns a descriptor of its own; appending,
        // so that output redirected to a file is not cut short.
        figures_.open("/proc/self/fd/" + std::to_string(original), std::ios::app);
        if (figures_) ::dup2(devnull, 1);
        ::close(devnull);
        ::close(original);
    }
    FiguresOutput(const FiguresOutput&) = delete;
    FiguresOutput& operator=(const FiguresOutput&) = delete;

    // Standard output when it could not be set apart: the figures amid the audit lines.
    std::ostream& Stream() { return figures_.is_open() ? static_cast<std::ostream&>(figures_) : std::cout; }
    // Whether the figures go to a terminal, which can show colours.
    bool IsTerminal() const { return terminal_; }

private:
    std::ofstream figures_;
    bool terminal_ = false;
};

}  // namespace servicebench
