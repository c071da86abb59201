// Names for the wide Windows calls (wide_name.h).
#include "platform/windows/wide_name.h"

#include <windows.h>

namespace pc {

// Asks the system for the converted length first, then converts into a string of exactly that
// size; empty input or a failed measurement gives an empty string.
std::wstring wide(const std::string& text) {
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

}  // namespace pc
