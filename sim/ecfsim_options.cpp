// The part of ecfsim that is the same on every host (ecfsim_options.h).
#include "sim/ecfsim_options.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace sim {

// Walks the arguments once, setting fields of `options` as it goes, and checks the choice of
// transport only after the loop, so the options may come in any order. Later ones override earlier
// ones: "--burst --pace" ends up paced. On Failed or Help, `options` keeps whatever was set before
// the return.
EcfsimParse parseEcfsimOptions(int argc, char** argv, const char* ptyRefusal, EcfsimOptions& options,
                               std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the value and moves `i` past it, so the loop doesn't
        // read it as an option. It is taken whatever it looks like: in "--log --burst" the log
        // file is named "--burst". False only when the command line ends here.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (a == "--pty" && !ptyRefusal) {
            options.pty = true;
        } else if (a == "--pace") {
            options.pace = true;
        } else if (a == "--burst") {
            options.pace = false;
        } else if (a == "--any-address") {
            options.anyAddress = true;
        } else if (a == "--tcp") {
            if (!value(options.tcp)) {
                error = "--tcp needs HOST:PORT";
                return EcfsimParse::Failed;
            }
        } else if (a == "--description") {
            if (!value(options.descriptionFile)) {
                error = "--description needs a file";
                return EcfsimParse::Failed;
            }
        } else if (a == "--log") {
            if (!value(options.logFile)) {
                error = "--log needs a file";
                return EcfsimParse::Failed;
            }
        } else if (a == "--help" || a == "-h") {
            // Returns at once, so arguments after --help are not checked, while a fault before it
            // is still reported.
            return EcfsimParse::Help;
        } else if (a == "--pty") {
            error = ptyRefusal;
            return EcfsimParse::Failed;
        } else {
            error = "unknown option " + a + " (--help lists them)";
            return EcfsimParse::Failed;
        }
    }
    if (ptyRefusal && options.tcp.empty()) {
        error = "give --tcp HOST:PORT (--help lists the options)";
        return EcfsimParse::Failed;
    }
    // The two sides are equal in just the two wrong cases: both transports given (true == true) or
    // neither (false == false). An empty --tcp value counts as not given.
    if (!ptyRefusal && options.pty == !options.tcp.empty()) {
        error = "give exactly one of --pty and --tcp HOST:PORT (--help lists the options)";
        return EcfsimParse::Failed;
    }
    return EcfsimParse::Run;
}

bool splitListenAddress(const std::string& address, std::string& host, long& port, std::string& error) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9100"
    // splits into "[::1]" and "9100". An empty host or an empty port is refused here, so strtol
    // below has at least one character to read.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        error = "bad address " + address + ": expected HOST:PORT";
        return false;
    }
    host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    char* end = nullptr;
    port = std::strtol(portText.c_str(), &end, 10);
    // `end` must reach the terminator, which refuses trailing text such as "80x". A number too
    // large for long comes back as LONG_MAX or LONG_MIN, and the range check refuses that too.
    if (*end != '\0' || port < 0 || port > 65535) {
        error = "bad address " + address + ": the port must be a number from 0 to 65535";
        return false;
    }
    // Brackets go only as a pair with something between them; "[]" stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

int ecfsimFail(const std::string& message) {
    std::fprintf(stderr, "ecfsim: %s\n", message.c_str());
    return 2;
}

Micros realNow() {
    // Set once, on the first call, and before the second clock reading below, so the result is
    // never negative. The steady clock doesn't jump when the system's time is changed, which would
    // upset the printer's timers.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<Micros>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

namespace {

// The defaults go in first and the description file is loaded over them. The log is opened last
// because "w" empties an existing file: a bad description leaves the old log untouched. On failure
// `log` is null, so the caller has nothing to close.
bool openFiles(const EcfsimOptions& options, PrinterDescription& description, std::FILE*& log,
               std::string& error) {
    description = defaultPrinter();
    log = nullptr;
    if (!options.descriptionFile.empty() && !loadDescription(options.descriptionFile, description, error))
        return false;
    if (!options.logFile.empty()) {
        log = std::fopen(options.logFile.c_str(), "w");
        if (!log) {
            error = "cannot write the log " + options.logFile + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

bool startEcfsim(int argc, char** argv, const char* ptyRefusal, void (*usage)(), EcfsimOptions& options,
                 PrinterDescription& description, std::FILE*& log, int& status) {
    // The log's times count from here, ecfsim's start, and not from the first connection.
    realNow();
    std::string error;
    switch (parseEcfsimOptions(argc, argv, ptyRefusal, options, error)) {
        case EcfsimParse::Help:
            usage();
            status = 0;
            return false;
        case EcfsimParse::Failed:
            status = ecfsimFail(error);
            return false;
        case EcfsimParse::Run:
            break;
    }
    if (!openFiles(options, description, log, error)) {
        status = ecfsimFail(error);
        return false;
    }
    return true;
}

// The callback holds the bare `log` pointer and doesn't own it, so the file must stay open as long
// as the printer may log.
void setUpPrinter(Printer& printer, const EcfsimOptions& options, std::FILE* log) {
    printer.setPaced(options.pace);
    printer.keepLog(false);
    if (log) {
        printer.onLog([log](const LogEntry& e) {
            std::fprintf(log, "%s\n", formatLogEntry(e).c_str());
            std::fflush(log);
        });
    }
}

}  // namespace sim
