// ecfsim on Windows: the simulated fiscal printer in real time on a TCP port (Windows has no
// pseudo-terminals to offer).
//
//   ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]
//       serves one connection at a time, raw; only on a loopback address unless --any-address;
//       prints "listening on HOST:PORT" (PORT 0 picks a free one)
//
// As on Linux, the transport does not carry the line speed: the printer's 9600/115200 switch is
// taken as made by both ends, and bytes go out one character time apart unless --burst is given.
// Ends cleanly on Ctrl-C and Ctrl-Break.
#include <cstdio>

#include "sim/ecfsim_options.h"
#include "sim/ecfsim_serve.h"
#include "sim/printer.h"

namespace {

void usage() {
    std::printf(
        "usage: ecfsim --tcp HOST:PORT [--any-address] [--description FILE] [--pace | --burst] [--log FILE]\n"
        "Bytes are paced at the line's speed (--pace, the default) unless --burst is given.\n");
}

}  // namespace

int main(int argc, char** argv) {
    return sim::runEcfsim(argc, argv, "--pty: Windows has no pseudo-terminals; use --tcp HOST:PORT", usage,
                          nullptr);
}
