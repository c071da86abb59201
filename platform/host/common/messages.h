// The platform's one-line messages for the user (a device lost, a speed not taken, why a port
// could not be opened): they go through message(), so the program can put its progress line out
// of the way before each.
#ifndef PLATFORM_MESSAGES_H
#define PLATFORM_MESSAGES_H

namespace pc {

// One line for the user, without its line end. The default sink writes it to stderr with "\n".
typedef void (*MessageSink)(const char* line);
void setMessageSink(MessageSink sink);
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The machine has said on stderr why a port's wiring could not be opened (the device missing, the
// permission refused, the connection refused, a bad value). The program need not add that the port
// could not be opened.
void noteOpenFailureTold();
bool openFailureTold();

}  // namespace pc

#endif
