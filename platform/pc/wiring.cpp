// Where the COM ports lead: the registry of line kinds, the wiring texts and the machine built
// from the environment.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/host/clock.h"
#include "platform/host/common/environment.h"
#include "platform/host/host_lines.h"
#include "platform/pc/machine_impl.h"
#include "platform/pc/port_search.h"

namespace pc {

namespace {

struct LineKind {
    LineFactory factory;
    bool virtualClock;
};

// A static inside a function is built on first use, so kinds can be registered during static
// initialization, whatever the order of the source files.
std::map<std::string, LineKind>& registry() {
    static std::map<std::string, LineKind> kinds;
    return kinds;
}

// The registered kind that `wiring` names ("sim" or "sim:FILE"), with its argument; null if none.
const LineKind* findKind(const std::string& wiring, std::string& argument) {
    for (const auto& entry : registry()) {
        const std::string& prefix = entry.first;
        if (wiring == prefix) {
            argument.clear();
            return &entry.second;
        }
        // The colon test stops "simple" from matching the kind "sim". For "sim:FILE" the argument
        // starts at index 4, just past the colon, and "sim:" gives an empty argument.
        if (wiring.size() > prefix.size() && wiring.compare(0, prefix.size(), prefix) == 0 &&
            wiring[prefix.size()] == ':') {
            argument = wiring.substr(prefix.size() + 1);
            return &entry.second;
        }
    }
    return nullptr;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// "HOST:PORT" split at the last colon; a bracketed IPv6 host loses its brackets.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
    const std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The brackets go before the final check, so "[]" leaves an empty host and is rejected.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

// A TCP port as the wiring gives it: decimal digits only, 1 to 65535; leading zeros are allowed.
bool tcpPort(const std::string& text, std::string& port) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        value = value * 10 + unsigned(c - '0');
        // Checked at each digit, so a very long number is turned away before `value` can overflow.
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    // Rebuilt from the number, which drops leading zeros: "0023" becomes "23".
    port = std::to_string(value);
    return true;
}

// The TCP wirings: "tcp:" or "rfc2217:", with what follows; false for any other wiring.
bool tcpWiring(const std::string& wiring, bool& rfc2217, std::string& rest) {
    rfc2217 = startsWith(wiring, "rfc2217:");
    if (!rfc2217 && !startsWith(wiring, "tcp:"))
        return false;
    // The lengths of the two prefixes, colon included: "tcp:HOST:23" leaves "HOST:23".
    rest = wiring.substr(rfc2217 ? 8 : 4);
    return true;
}

}  // namespace

// Registering a prefix again replaces the earlier kind.
void registerLineKind(const std::string& prefix, LineFactory factory, bool virtualClock) {
    registry()[prefix] = LineKind{std::move(factory), virtualClock};
}

// Registered kinds are tried first, then the TCP forms, and whatever remains is taken as the name
// of a host serial device. A kind registered as "tcp" would therefore take over the built-in form.
std::unique_ptr<Line> openWiring(const std::string& wiring, std::string& error) {
    std::string argument;
    if (const LineKind* kind = findKind(wiring, argument)) {
        std::unique_ptr<Line> line = kind->factory(argument, error);
        // A factory may fail without giving a reason; the caller still gets a text to show.
        if (!line && error.empty())
            error = "cannot be opened";
        return line;
    }
    bool rfc2217 = false;
    std::string rest;
    if (tcpWiring(wiring, rfc2217, rest)) {
        std::string host, text, port;
        if (!splitHostPort(rest, host, text) || !tcpPort(text, port)) {
            // Never empty here, because wiringValueError() repeats the same lookups and checks
            // that have just failed.
            error = wiringValueError(wiring);
            return nullptr;
        }
        return openTcpLine(host, port, rfc2217, error);
    }
    return openHostSerialLine(wiring, error);
}

// An empty result means only that no fault was found in the text. Registered kinds and serial
// device names are not checked, so opening them can still fail. The lookup order must match
// openWiring(), or the two would judge a wiring differently.
std::string wiringValueError(const std::string& wiring) {
    bool rfc2217 = false;
    std::string argument, rest;
    if (findKind(wiring, argument) || !tcpWiring(wiring, rfc2217, rest))
        return "";
    const char* form = rfc2217 ? "rfc2217:HOST:PORT" : "tcp:HOST:PORT";
    std::string host, text, port;
    if (!splitHostPort(rest, host, text))
        return std::string("expected ") + form;
    if (!tcpPort(text, port))
        return "the port \"" + text + "\" of " + form + " must be a decimal number from 1 to 65535";
    return "";
}

// False also for TCP wirings, serial devices and names that no kind claims.
bool wiringIsVirtual(const std::string& wiring) {
    std::string argument;
    const LineKind* kind = findKind(wiring, argument);
    return kind && kind->virtualClock;
}

std::unique_ptr<Machine> Machine::fromEnvironment(TraceRefusal traceRefused) {
    std::string wirings[4];
    bool virtualClock = false;
    for (int i = 0; i < 4; ++i) {
        const char* value = environmentValue(comVariable(i + 1));
        wirings[i] = value ? value : host::defaultWiring(i + 1);
        // Only a wiring set in the environment can choose the virtual clock; a default one never
        // does. A single virtual port is enough to put the whole machine on it.
        if (value && (wiringIsVirtual(wirings[i]) || (wirings[i] == kAutoWiring && autoPortsAreVirtual())))
            virtualClock = true;
    }
    // The clock is fixed at construction, so all four wirings are read before the machine exists
    // and are connected in a second loop.
    std::unique_ptr<Machine> machine(new Machine(virtualClock ? ClockKind::Virtual : ClockKind::Real));
    for (int i = 0; i < 4; ++i)
        machine->wire(i + 1, wirings[i]);
    if (virtualClock) {
        std::tm tm{};
        host::localTime(std::time(nullptr), tm);
        // std::tm counts years from 1900 and months from 0, hence the two additions.
        machine->setStartDate(DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                       tm.tm_sec, tm.tm_wday});
    }
    if (const char* trace = environmentValue(Variable::Trace)) {
        std::string error;
        // The order of the tests matters: an empty value means no trace, and a trace that the
        // callback refuses is neither opened nor reported here. A failed open prints a message,
        // and the machine is still returned.
        if (*trace && !(traceRefused && traceRefused(trace)) && !machine->traceTo(trace, &error))
            std::fprintf(stderr, "tavrin: TAVRIN_TRACE (%s): cannot be opened: %s\n", trace, error.c_str());
    }
    return machine;
}

}  // namespace pc
