// TAVRIN_COMn=auto: the port of the command line found by asking. The candidate ports
// (platform/pc/port_search.h) are tried one after the other, each opened as a run opens its port
// (the same locks and checks; a port held by another program is skipped), given one connection
// test at 9600 baud and closed again, its settings restored, unless the printer answered on it:
// then it stays the port's line for the run. Nothing but the connection test goes out.
#ifndef PORTSEARCH_H
#define PORTSEARCH_H

#include <string>
#include <vector>

// The number of the port named szPort as the UART driver reads it ("COM1" to "COM4": 1 to 4);
// 0 for any other name.
int PortNumber(const char* szPort);

// What a search tried: each port with what it met there.
struct PortTry {
    std::string szPort;     // the wiring tried ("/dev/serial/by-id/usb-...", "COM7")
    std::string szOutcome;  // "no answer", or why it was not tested (held, cannot be opened)
};

// When the run's port szPort (after the command line's checks) is wired "auto": searches for it
// with the driver's IRQ `irq`. True when the port is not searched for, or the printer answered
// on a candidate (stderr says which: "tavrin: COM1: the printer answered on /dev/ttyUSB0"; on a
// terminal a line also tells each port as its try begins);
// false when none answered, stderr then listing what was tried.
bool FindPrinterPort(char* szPort, unsigned int irq);

// The line for a search in which no printer answered.
std::string NoPortText(const char* szPort, const std::vector<PortTry>& tried);

// The name of the line the run's port szPort leads to ("/dev/ttyUSB0", "tcp:HOST:PORT", "sim"),
// "" when it has none open.
std::string PortLineName(const char* szPort);

#endif
