// A name as the program holds it (the ANSI code page) in the form the wide Windows calls take.
#ifndef PLATFORM_WINDOWS_WIDE_NAME_H
#define PLATFORM_WINDOWS_WIDE_NAME_H

#include <string>

namespace pc {

std::wstring wide(const std::string& text);

}  // namespace pc

#endif
