// The Debian package as a user gets it: cpack -G DEB builds it from this build tree, dpkg -i puts
// it into a scratch root, and the installed tavrin answers /v, tavrin-check reads a file, and their
// manual pages read with man.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/run_binary.h"

namespace {

// Runs a shell command in `dir`; its standard output, or the failure with both outputs.
::testing::AssertionResult Shell(const std::string& command, const std::string& dir, std::string& out) {
    // man writes its pages straight to standard output instead of opening a pager, at a fixed
    // width, so the searches below do not depend on the terminal or the caller's environment.
    test::ChildProcess run({"/bin/sh", "-c", command}, dir, {"MANPAGER=cat", "MANWIDTH=100"});
    if (!run.finish(120000) || run.code != 0)
        return ::testing::AssertionFailure() << command << ": exit " << run.code << "\n"
                                             << run.out << run.err;
    out = run.out;
    return ::testing::AssertionSuccess();
}

// The directory of the built binary, so "/b/tavrin" gives "/b". CPackConfig.cmake is looked for
// there, so the binary has to sit at the top of the build tree.
std::string BuildDir() {
    const std::string binary = TAVRIN_BINARY;
    return binary.substr(0, binary.rfind('/'));
}

TEST(Package, InstallsIntoAScratchRootAndRuns) {
    for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg", "/usr/bin/man"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed";
    test::TempDir dir;
    std::string out;
    // cpack's own output is dropped, so `out` holds just what ls prints, a path relative to the
    // scratch directory in which the later commands run too.
    ASSERT_TRUE(Shell("cpack -G DEB --config '" + BuildDir() + "/CPackConfig.cmake' -B '" + dir.path() +
                          "/deb' >/dev/null && ls deb/*.deb",
                      dir.path(), out));
    std::string deb;
    // Extraction stops at white space, which drops ls's newline; with it, the path would cut the
    // commands below in two.
    std::istringstream(out) >> deb;
    ASSERT_NE(deb.find("tavrin_"), std::string::npos) << out;

    // Every dependency dpkg-shlibdeps found is a package this machine has.
    ASSERT_TRUE(Shell("dpkg-deb -f " + deb + " Depends", dir.path(), out));
    EXPECT_NE(out.find("libc6"), std::string::npos) << out;
    EXPECT_NE(out.find("libstdc++6"), std::string::npos) << out;
    // "libc6 (>= 2.34), libstdc++6 (>= 11)" is split at the comma and loses its versions, leaving
    // two names to look up. The exit inside the loop makes one absent package fail the whole
    // command.
    EXPECT_TRUE(
        Shell("for p in $(dpkg-deb -f " + deb +
                  " Depends | tr ',' '\\n' | sed 's/(.*)//'); do dpkg -s $p >/dev/null || exit 1; done",
              dir.path(), out));

    // dpkg needs its database to exist, so an empty one is made first. It lists no libc6, hence
    // --force-depends; --force-not-root lets an ordinary user install.
    ASSERT_TRUE(
        Shell("mkdir -p root/var/lib/dpkg/info root/var/lib/dpkg/updates && "
              "touch root/var/lib/dpkg/status root/var/lib/dpkg/available && "
              "dpkg --root=root --log=/dev/null --force-depends --force-not-root -i " +
                  deb + " >/dev/null 2>&1",
              dir.path(), out));
    for (const char* file : {"root/usr/bin/tavrin", "root/usr/bin/ecfsim", "root/usr/bin/tavrin-check",
                             "root/usr/share/man/man1/tavrin.1.gz", "root/usr/share/man/man1/ecfsim.1.gz",
                             "root/usr/share/man/man1/tavrin-check.1.gz"})
        EXPECT_TRUE(dir.exists(file)) << file;

    // The run's working directory is the scratch one, so TAVRIN.RET is read from there.
    const test::RunResult version = test::RunBinary(dir.file("root/usr/bin/tavrin"), {"/v"}, dir.path());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "\nTavrin versao 1.10\n");
    EXPECT_EQ(dir.read("TAVRIN.RET"), "0");

    // With -l the argument is a file to format, not a name to search for among the system's
    // manuals.
    ASSERT_TRUE(Shell("man -l root/usr/share/man/man1/tavrin.1.gz 2>/dev/null", dir.path(), out));
    for (const char* part :
         {"SYNOPSIS", "EXIT STATUS", "TAVRIN.RET", "tavrin.bin", "PORT WIRING", "TAVRIN_COM1",
          "rfc2217:", "TAVRIN_TRACE", "DIAGNOSTICS", "dialout", "/dev/serial/by-id", "SIGTERM"})
        EXPECT_NE(out.find(part), std::string::npos) << part;
    ASSERT_TRUE(Shell("man -l root/usr/share/man/man1/ecfsim.1.gz 2>/dev/null", dir.path(), out));
    EXPECT_NE(out.find("--pty"), std::string::npos) << out;
    ASSERT_TRUE(Shell("man -l root/usr/share/man/man1/tavrin-check.1.gz 2>/dev/null", dir.path(), out));
    EXPECT_NE(out.find("--json"), std::string::npos) << out;
    // The installed executable serves as the input that is no download.
    const test::RunResult check =
        test::RunBinary(dir.file("root/usr/bin/tavrin-check"), {dir.file("root/usr/bin/tavrin")}, dir.path());
    EXPECT_EQ(check.code, 2) << check.out;
    EXPECT_NE(check.out.find(": not a TAVRIN download: "), std::string::npos) << check.out;
}

}  // namespace
