#include "front/workfiles.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char* const kWorkFiles[] = {"tavrin.bin", "tav.tmp", "TAVRIN.TMP", "TAVRIN.RET"};

// Links followed before giving up, as many as the system itself follows.
const int kMaxLinks = 40;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of path ("." when it has none) and its last component.
void Split(const std::string& path, std::string& dir, std::string& base) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// Follows the symbolic links of path's last component as far as they lead: the path of the file
// that opening path reaches, or creates when the last link leads nowhere.
std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        char szTarget[PATH_MAX];
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        const ssize_t length = readlink(path.c_str(), szTarget, sizeof szTarget - 1);
        if (length < 0)
            break;
        szTarget[length] = '\0';
        std::string dir, base;
        Split(path, dir, base);
        path = szTarget[0] == '/' ? std::string(szTarget) : dir + "/" + szTarget;
    }
    return path;
}

}  // namespace

bool NamesAWorkFile(const char* szName) {
    // An existing file: the same file as an existing work file, whatever it is called.
    struct stat named;
    const bool bExists = stat(szName, &named) == 0;
    for (const char* szWork : kWorkFiles) {
        struct stat work;
        if (bExists && stat(szWork, &work) == 0 && SameFile(named, work))
            return true;
    }
    // Otherwise by name: a work file's name, in the current directory.
    std::string dir, base;
    Split(FollowLinks(szName), dir, base);
    bool bWorkName = false;
    for (const char* szWork : kWorkFiles)
        bWorkName = bWorkName || strcasecmp(base.c_str(), szWork) == 0;
    struct stat where, here;
    return bWorkName && stat(dir.c_str(), &where) == 0 && stat(".", &here) == 0 && SameFile(where, here);
}
