// Where a kind of one-line notice for the user goes: the file services' notices (files.h) and
// the platform's messages (messages.h) each have one, so the program can put its progress line out
// of the way before each line.
#ifndef PLATFORM_NOTICE_SINK_H
#define PLATFORM_NOTICE_SINK_H

#include <cstdarg>

namespace pc {

class NoticeSink {
  public:
    // Takes one line, without its line end.
    typedef void (*Sink)(const char* line);

    // The program's own sink; null: stderr, with "\n", again.
    void set(Sink sink);
    // Formats the line (at most 511 bytes are kept) and hands it to the sink.
    void send(const char* format, va_list args) const;

  private:
    static void toStderr(const char* line);

    Sink m_sink = toStderr;
};

}  // namespace pc

#endif
