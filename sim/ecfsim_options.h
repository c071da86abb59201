// What ecfsim's programs share on every host: the command line, the listening address, the
// printer's description and log, the real clock the printer runs on, and the way a run fails.
// Each host's main keeps only its transports (a pseudo-terminal, TCP) and its stop request.
#ifndef SIM_ECFSIM_OPTIONS_H
#define SIM_ECFSIM_OPTIONS_H

#include <cstdio>
#include <string>

#include "sim/printer.h"

namespace sim {

struct EcfsimOptions {
    bool pty = false;
    bool pace = true;
    bool anyAddress = false;
    std::string tcp;  // HOST:PORT
    std::string descriptionFile;
    std::string logFile;
};

enum class EcfsimParse {
    Run,     // the options are whole
    Help,    // --help or -h: the usage is to be printed
    Failed,  // error says why
};

// Reads the command line in order; the first fault ends it. `ptyRefusal` is the error for --pty on
// a host that offers no pseudo-terminal, null where it offers one. Exactly one transport must be
// given (only --tcp without a pseudo-terminal).
EcfsimParse parseEcfsimOptions(int argc, char** argv, const char* ptyRefusal, EcfsimOptions& options,
                               std::string& error);

// Splits --tcp's HOST:PORT: the host without the brackets of an IPv6 address, the port a number
// from 0 to 65535. False, with the error, when it is not so.
bool splitListenAddress(const std::string& address, std::string& host, long& port, std::string& error);

// Says "ecfsim: MESSAGE" on stderr; the status to end with, 2.
int ecfsimFail(const std::string& message);

// Microseconds on the steady clock since its first reading.
Micros realNow();

// The start of every host's main: the command line read, then the description it names (the
// default printer without one) and the log opened. True to run; false with the status to end
// with: 0 once `usage` has printed the usage for --help, 2 once the fault is said on stderr.
bool startEcfsim(int argc, char** argv, const char* ptyRefusal, void (*usage)(), EcfsimOptions& options,
                 PrinterDescription& description, std::FILE*& log, int& status);

// Paces the printer as the options say and sends its log, one flushed line an event, to `log`
// (none when null).
void setUpPrinter(Printer& printer, const EcfsimOptions& options, std::FILE* log);

}  // namespace sim

#endif
