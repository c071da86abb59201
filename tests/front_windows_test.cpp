// The work files on Windows: recognised by any name that reaches them, in any letter case, and
// an ordinary file (even beside existing work files) never taken for one.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "front/workfiles.h"
#include "support/windows_dir.h"

namespace {

TEST(WindowsWorkFiles, AnyCaseAnyPathToTheCurrentFolder) {
    test::WindowsDir dir;
    test::WindowsDir::write("TAVRIN.RET", "0");
    test::WindowsDir::write("saida.mf", "x");
    CreateDirectoryA("sub", nullptr);
    for (const std::string& name : std::vector<std::string>{
             "tavrin.ret", "TAVRIN.BIN", "Tav.Tmp", "tavrin.tmp", ".\\Tavrin.Ret", "sub\\..\\TAVRIN.bin",
             dir.path() + "\\tavrin.RET", dir.path() + "/TAV.TMP"})
        EXPECT_TRUE(NamesAWorkFile(name.c_str())) << name;
    for (const std::string& name :
         std::vector<std::string>{"saida.mf", "sub\\TAVRIN.RET", "TAVRIN.RET.txt", "novo.mfd", "sub"})
        EXPECT_FALSE(NamesAWorkFile(name.c_str())) << name;
}

}  // namespace
