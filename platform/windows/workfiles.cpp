// The work files on Windows (front/workfiles.h): a name is a work file when it opens the same file
// as an existing work file (the volume and the file's index compared, so another path, a short
// 8.3 name or a hard link count), or when its last component is a work file's name in any letter
// case and its folder is the current one (compared the same way), which covers the files not
// created yet.
#include "front/workfiles.h"

#include <windows.h>

#include <string>

namespace {

const char* const kWorkFiles[] = {"tavrin.bin", "tav.tmp", "TAVRIN.TMP", "TAVRIN.RET"};

struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity& o) const { return volume == o.volume && high == o.high && low == o.low; }
};

// The identity of the file or folder `path` opens; false when it does not exist.
bool identityOf(const std::string& path, Identity& id) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok)
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.high = info.nFileIndexHigh;
    id.low = info.nFileIndexLow;
    return true;
}

}  // namespace

bool NamesAWorkFile(const char* szName) {
    Identity named;
    if (identityOf(szName, named)) {
        for (const char* szWork : kWorkFiles) {
            Identity work;
            if (identityOf(szWork, work) && work == named)
                return true;
        }
    }
    char szFull[MAX_PATH];
    char* lpBase = nullptr;
    const DWORD n = GetFullPathNameA(szName, sizeof szFull, szFull, &lpBase);
    if (n == 0 || n >= sizeof szFull || !lpBase)
        return false;
    bool bWorkName = false;
    for (const char* szWork : kWorkFiles)
        bWorkName = bWorkName || lstrcmpiA(lpBase, szWork) == 0;
    if (!bWorkName)
        return false;
    const std::string folder(szFull, lpBase);
    Identity where, here;
    return identityOf(folder, where) && identityOf(".", here) && where == here;
}
