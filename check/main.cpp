// tavrin-check FILE...: each download file checked as check/checkfile.h says, on stdout; the exit
// status is the worst of the files' (0 intact, 1 damaged, 2 not readable or not a download).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/checkfile.h"

namespace {

const char kUsage[] =
    "usage: tavrin-check [--json] FILE...\n"
    "Checks download files that tavrin wrote: what each holds, its size and SHA-256, the CRC of\n"
    "every sector of its MFD part and the start sectors it holds. Exit status: 0 intact, 1 damaged\n"
    "sectors found, 2 not readable or not a tavrin download. See tavrin-check(1).\n";

}  // namespace

// Arguments are all parsed before a file is checked, so --json applies to every file wherever it
// stands, and an unknown option ends the run with no report printed.
int main(int argc, char* argv[]) {
    bool bJson = false;
    std::vector<const char*> files;
    bool bOptions = true;
    for (int i = 1; i < argc; ++i) {
        const char* szArg = argv[i];
        // Only the first "--" is dropped; after it bOptions is false, so "-- --json" checks a file
        // named --json.
        if (bOptions && std::strcmp(szArg, "--") == 0) {
            bOptions = false;
        } else if (bOptions && std::strcmp(szArg, "--json") == 0) {
            bJson = true;
        } else if (bOptions && (std::strcmp(szArg, "--help") == 0 || std::strcmp(szArg, "-h") == 0)) {
            std::fputs(kUsage, stdout);
            // A lone "-" is no option here and goes on to files as a name.
            return 0;
        } else if (bOptions && szArg[0] == '-' && szArg[1] != '\0') {
            std::fprintf(stderr, "tavrin-check: unknown option %s\n%s", szArg, kUsage);
            return kNotADownload;
        } else {
            files.push_back(szArg);
        }
    }
    if (files.empty()) {
        std::fputs(kUsage, stderr);
        return kNotADownload;
    }
    int worst = kIntact;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CheckedFile file = CheckFile(files[i]);
        const std::string text = bJson ? CheckJson(file) : (i ? "\n" : "") + CheckText(file);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // This relies on CheckStatus rising with severity: files ending 1, 2, 0 leave worst at 2.
        if (int(file.status) > worst)
            worst = int(file.status);
    }
    // Reports may still sit in stdout's buffer, so a failed flush gives status 2 even when each
    // file was intact.
    return std::fflush(stdout) == 0 ? worst : int(kNotADownload);
}
