// Force-included into the tests of the Windows build: the POSIX environment calls the tests use,
// over the C library's _putenv_s (an empty value removes a variable there).
#ifndef TESTS_SUPPORT_WINDOWS_ENV_H
#define TESTS_SUPPORT_WINDOWS_ENV_H

#include <stdlib.h>

static inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name))
        return 0;
    return _putenv_s(name, value);
}

static inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}

#endif
