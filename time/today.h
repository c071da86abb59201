// The date and time now, as the program's PC gives it (its DOS clock): the libraries that stamp a
// date (the profile's header) read it here without reaching the PC. The emulated PC installs the
// source when a machine is installed (platform/pc/machine.h); on its virtual clock the date is the
// machine's start date plus the virtual time elapsed, so runs are repeatable.
#ifndef TIME_TODAY_H
#define TIME_TODAY_H

#include "time/rtcclasses.h"

typedef CalendarRtc (*TodaySource)();

// Installs the source (null removes it).
void SetTodaySource(TodaySource source);

// The date and time now from the installed source. Reading it with none installed is a
// programming error and aborts with a message.
CalendarRtc Today();

#endif
