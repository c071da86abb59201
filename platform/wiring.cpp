// Where the COM ports lead: the registry of line kinds, the wiring texts and the machine built
// from the environment.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/host.h"
#include "platform/host_lines.h"
#include "platform/machine_impl.h"

namespace pc {

namespace {

// Turns wiring texts into open lines and builds the machine with its four ports from them.
// Registered kinds sit in one shared map, which is searched first; a text that no kind claims is
// tried as a TCP wiring, and whatever is left goes to the host's serial opener. The same lookup
// decides between the virtual and the real clock, so a kind must be registered before the machine
// is built.
struct LineKind {
    LineFactory factory;
    bool virtualClock;
};

// The map is built on the first call, so a registration made while another file's statics are
// initialised finds it ready.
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
        // The colon must follow the prefix directly: with "sim" registered, "sim:a.txt" gives the
        // argument "a.txt", but "simx" does not match.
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
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:4000" gives host
    // "::1" and port "4000".
    const std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // "[]:4000" gets this far and leaves an empty host, which is refused.
    return !host.empty();
}

}  // namespace

// A prefix registered again replaces the earlier kind.
void registerLineKind(const std::string& prefix, LineFactory factory, bool virtualClock) {
    registry()[prefix] = LineKind{std::move(factory), virtualClock};
}

std::unique_ptr<Line> openWiring(const std::string& wiring, std::string& error) {
    std::string argument;
    if (const LineKind* kind = findKind(wiring, argument)) {
        std::unique_ptr<Line> line = kind->factory(argument, error);
        if (!line && error.empty())
            error = "cannot be opened";
        return line;
    }
    const bool tcp = startsWith(wiring, "tcp:");
    const bool rfc2217 = startsWith(wiring, "rfc2217:");
    if (tcp || rfc2217) {
        std::string host, port;
        if (!splitHostPort(wiring.substr(tcp ? 4 : 8), host, port)) {
            error = "expected HOST:PORT";
            return nullptr;
        }
        return openTcpLine(host, port, rfc2217, error);
    }
    return openHostSerialLine(wiring, error);
}

bool wiringIsVirtual(const std::string& wiring) {
    std::string argument;
    const LineKind* kind = findKind(wiring, argument);
    return kind && kind->virtualClock;
}

std::unique_ptr<Machine> Machine::fromEnvironment() {
    std::string wirings[4];
    bool virtualClock = false;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "TAVRIN_COM" + std::to_string(i + 1);
        const char* value = std::getenv(name.c_str());
        wirings[i] = value ? value : host::defaultWiring(i + 1);
        if (value && wiringIsVirtual(wirings[i]))
            virtualClock = true;
    }
    std::unique_ptr<Machine> machine(new Machine(virtualClock ? ClockKind::Virtual : ClockKind::Real));
    for (int i = 0; i < 4; ++i)
        machine->wire(i + 1, wirings[i]);
    if (virtualClock) {
        std::tm tm{};
        host::localTime(std::time(nullptr), tm);
        machine->setStartDate(DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                       tm.tm_sec, tm.tm_wday});
    }
    if (const char* trace = std::getenv("TAVRIN_TRACE")) {
        if (*trace && !machine->traceTo(trace))
            std::fprintf(stderr, "tavrin: TAVRIN_TRACE (%s): cannot be created\n", trace);
    }
    return machine;
}

}  // namespace pc
