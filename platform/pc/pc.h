// The PC as TAVRIN's UART driver, protocol and front end see it.
//
// These are the DOS and PC services the program was written against, provided by the emulated
// machine behind them (machine.h): byte I/O on the ISA bus (the 16550 UARTs and the two 8259
// interrupt controllers), the CPU's interrupt flag, the interrupt vector table, the BIOS data area,
// the DOS clock and pauses, and the free far heap. Nothing above platform/ touches a host file
// descriptor, a termios structure or a host clock; everything goes through here.
//
// Interrupts are delivered only at the points where the program touches the machine: after every
// port access, every clock reading, every step of a delay and every enable(). A handler runs with
// the interrupt flag clear, which is restored afterwards as IRET would.
#ifndef PLATFORM_PC_H
#define PLATFORM_PC_H

namespace pc {

// An interrupt handler: a plain function, called by the machine with the interrupt flag clear.
typedef void (*InterruptHandler)();

unsigned char inportb(unsigned port);
void outportb(unsigned port, unsigned char value);

// CLI and STI.
void disable();
void enable();

InterruptHandler getvect(int vector);
void setvect(int vector, InterruptHandler handler);

// A 16-bit word of real-mode memory; only the BIOS data area is there: segment 0x40, offsets
// 0, 2, 4, 6 hold the base addresses of COM1..COM4 (0: not installed). Reading a COM port's word
// is what opens its wiring (machine.h).
unsigned peekw(unsigned segment, unsigned offset);

// Milliseconds since the program started.
long clock();
void delay(unsigned milliseconds);
void sleep(unsigned seconds);

// Not a DOS service: the program has nothing to do until `bytes` more received bytes have come
// (0: it awaits nothing in particular), and says so until it has something else to say. On the
// real clock a wait while bytes stream in may then sleep for most of their time on the wire
// instead of looking every few milliseconds (machine_impl.h); it changes nothing the program sees
// but how often the host wakes it. The virtual clock ignores it.
void awaitBytes(unsigned long bytes);

// The local date and time (DOS time and localtime). On the virtual clock it is the machine's
// start date plus the virtual time elapsed, so runs are repeatable.
struct DateTime {
    int year;       // four digits
    int month;      // 1..12
    int day;        // 1..31
    int hour;       // 0..23
    int minute;     // 0..59
    int second;     // 0..59
    int dayOfWeek;  // 0 = Sunday
};
DateTime localDateTime();

// What stands for the free far heap on this host: the bytes the process can still allocate.
unsigned long farcoreleft();

// Empties what waits to be received on the line of the COM port at `portAddress` (0x3F8 ...), down
// to the host's and a serial server's buffers (line.h); the UART itself is left to its driver. Not
// a DOS service: the connection test clears what an interrupted transfer left behind.
void purgeLine(unsigned portAddress);

// Received bytes lost so far to the UARTs' overruns, on every port: a FIFO that was full when a
// byte came in. Not a DOS service: the run's summary reports it. 0 with no machine installed.
unsigned long receiveOverruns();

}  // namespace pc

#endif
