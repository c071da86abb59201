// The sinks of the user's one-line notices (notice_sink.h).
#include "platform/host/common/notice_sink.h"

#include <cstdio>

namespace pc {

void NoticeSink::toStderr(const char* line) {
    std::fprintf(stderr, "%s\n", line);
}

void NoticeSink::set(Sink sink) {
    m_sink = sink ? sink : toStderr;
}

void NoticeSink::send(const char* format, va_list args) const {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    m_sink(line);
}

}  // namespace pc
