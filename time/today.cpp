// The date and time now (today.h).
#include "time/today.h"

#include <cstdio>
#include <cstdlib>

namespace {

TodaySource g_source = nullptr;

}  // namespace

void SetTodaySource(TodaySource source) {
    g_source = source;
}

CalendarRtc Today() {
    if (!g_source) {
        std::fprintf(stderr, "time: the date was read before a machine was installed\n");
        std::abort();
    }
    return g_source();
}
