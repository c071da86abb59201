// The host contract: everything a host supplies to the emulated PC (platform/pc/) and the program,
// one header per concern. A host is one folder of implementations, chosen by CMake's source lists
// (platform/posix/, platform/windows/); it implements every function and class member below and
// nothing else is asked of it. The portable code that every host shares, built once for all, is
// in platform/host/common/ and is no part of the contract.
//
//   line.h         the language both sides speak: Micros, LineSettings, WirePacer, the Line
//                  interface a COM port's cable is (the host's lines implement it)
//   clock.h        host::monotonicMicros, host::sleepFor, host::waitReady, host::wakeWaits,
//                  host::localTime, host::utcTime, host::fromUtc
//   process.h      host::openMissingStandardStreams, host::freeMemory
//   host_lines.h   openHostSerialLine, openTcpLine, host::defaultWiring
//   ports.h        host::serialPorts, host::portDevice, host::lockFreeHolders (TAVRIN_COMn=auto)
//   files.h        FileHandle; resolveName, replaceFile, overwriteFile, removeFile, readFile,
//                  namesFileHere, sameFile, namesSameFile, host::namesDevice; InputFile's open,
//                  readSome and close; OutputFile's look, createNew, checkOpened, testRoom,
//                  write, truncate, startWriteback, sync, readAt, remove, close
//   readback.h     ReadBack, the reading back of a written file (OutputFile's readAt)
//   file_faults.h  the fault seam every file service that changes the disk asks (header-only)
//   terminal.h     stderrIsTerminal, stderrColumns, writeStderr, host::stderrTakesEraseSequence
//   trace_sink.h   TraceSink::open and its sink, traceErrorText, quietTraceThread
//   sha256.h       Sha256
//   end_signals.h  installEndSignals, host::endRequestName
//   server.h       ecfsim's serving side (tcpserver::): the stop request, listenOn, acceptWithin,
//                  sendSome, receiveSome, waitFor, pause, closeSocket (ecfsim alone uses it)
//
// Everything is called on the program's one thread, except host::wakeWaits() (from a signal
// handler or a console handler thread) and the trace sink (from the trace's writer thread).
#ifndef PLATFORM_HOST_CONTRACT_H
#define PLATFORM_HOST_CONTRACT_H

#include "platform/host/clock.h"
#include "platform/host/end_signals.h"
#include "platform/host/file_faults.h"
#include "platform/host/files.h"
#include "platform/host/host_lines.h"
#include "platform/host/line.h"
#include "platform/host/ports.h"
#include "platform/host/process.h"
#include "platform/host/readback.h"
#include "platform/host/server.h"
#include "platform/host/sha256.h"
#include "platform/host/terminal.h"
#include "platform/host/trace_sink.h"

#endif
