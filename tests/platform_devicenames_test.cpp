// The names that are devices on Windows, whatever the case, extension or folder, and the names
// that only look like them.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/common/device_names.h"

namespace {

TEST(DeviceNames, DevicesInAnyCaseWithOrWithoutExtensionOrFolder) {
    // The stem is what counts: "prn.x.y" is still prn, and the blank in "nul .txt" does not hide
    // nul. "\\?\C:\x" holds no device word, so its prefix alone must decide; likewise "\\.\COM10"
    // is a device though the bare "com10" below is not.
    for (const char* name : {"nul",
                             "NUL",
                             "Nul.txt",
                             "con",
                             "prn.x.y",
                             "aux",
                             "com1",
                             "COM9.mf",
                             "lpt1.mfd",
                             "LPT9",
                             "CONIN$",
                             "conout$",
                             "nul .txt",
                             "nul:",
                             "c:nul",
                             "dados/aux.mfd",
                             "C:\\dados\\nul.txt",
                             "..\\COM3",
                             "\\\\.\\COM10",
                             "\\\\?\\C:\\x"})
        EXPECT_TRUE(pc::isWindowsDeviceName(name)) << name;
}

TEST(DeviceNames, NamesThatOnlyLookLikeDevices) {
    // Only the last path component is judged, so a folder called nul is ordinary, and a device
    // word after the dot does not count. Port digits run from 1 to 9, which leaves out com0 and
    // com10.
    for (const char* name : {"", "saida.mf", "nula", "null.txt", "com0", "com10", "lpt0", "lpt", "comx",
                             "console", "a.con", "nul/saida.mf", "C:\\nul\\saida.mf", "dados.nul"})
        EXPECT_FALSE(pc::isWindowsDeviceName(name)) << name;
}

}  // namespace
