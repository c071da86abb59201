// The names that are devices, not files, in every folder of a Windows machine: CON, PRN, AUX,
// NUL, COM1..COM9, LPT1..LPT9 (and the console's CONIN$ and CONOUT$), in any letter case, with
// or without an extension or a folder ("C:\dados\nul.txt", "com1.mf", "Aux"), and any name in
// the device namespace (\\.\ or \\?\). Writing a download to one of them would send it to the
// device. Plain text rules, so they are the same whatever host checks them.
#ifndef PLATFORM_DEVICE_NAMES_H
#define PLATFORM_DEVICE_NAMES_H

#include <string>

namespace pc {

bool isWindowsDeviceName(const std::string& path);

}  // namespace pc

#endif
