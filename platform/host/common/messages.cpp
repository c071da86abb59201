// The platform's messages for the user (messages.h).
#include "platform/host/common/messages.h"

#include <cstdarg>

#include "platform/host/common/notice_sink.h"

namespace pc {

namespace {

NoticeSink g_messages;
bool g_openFailureTold = false;

}  // namespace

void noteOpenFailureTold() {
    // Nothing here clears the flag: one call makes openFailureTold() true for the rest of the run.
    g_openFailureTold = true;
}

bool openFailureTold() {
    return g_openFailureTold;
}

void setMessageSink(MessageSink sink) {
    g_messages.set(sink);
}

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The arguments are passed on as a va_list, valid only until va_end below.
    g_messages.send(format, args);
    va_end(args);
}

}  // namespace pc
