// A program run with its stderr on a pseudo-terminal of a chosen size, as a user at a terminal
// runs it, and a small terminal that reads the screen back from what the program wrote.
//
// The program is the session leader with the pty as its controlling terminal, so that a change
// of the window's size (resize()) reaches it as SIGWINCH, as from a terminal emulator. Its stdout
// is a pipe, kept apart.
#ifndef TESTS_SUPPORT_PTY_TERMINAL_H
#define TESTS_SUPPORT_PTY_TERMINAL_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace test {

// The screen of a terminal `columns` wide: printable characters, CR, LF, ESC [ ... K (erase to
// the end of the line), other control sequences skipped. A character written past the last
// column goes to the next row, as a terminal that wraps does; a narrower window cuts its rows.
class Screen {
  public:
    explicit Screen(int columns) : m_columns(columns), m_rows(1) {}

    void feed(const std::string& bytes) {
        for (char c : bytes)
            put(c);
    }
    void resize(int columns) {
        m_columns = columns;
        for (std::string& row : m_rows)
            if (int(row.size()) > columns)
                row.resize(std::size_t(columns));
        if (m_column > columns)
            m_column = columns;
    }
    // The rows, trailing blanks removed; empty rows at the end dropped.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (std::string row : m_rows) {
            while (!row.empty() && row.back() == ' ')
                row.pop_back();
            out.push_back(row);
        }
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }

  private:
    void put(char c) {
        if (m_state == 1) {  // after ESC
            m_state = c == '[' ? 2 : 0;
            return;
        }
        if (m_state == 2) {  // inside ESC [
            if (c >= 0x40 && c <= 0x7E) {
                m_state = 0;
                if (c == 'K' && m_row().size() > std::size_t(m_column))
                    m_row().resize(std::size_t(m_column));
            }
            return;
        }
        if (c == '\033') {
            m_state = 1;
        } else if (c == '\r') {
            m_column = 0;
        } else if (c == '\n') {
            ++m_line;
            if (m_line == int(m_rows.size()))
                m_rows.push_back("");
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            if (m_column >= m_columns) {
                m_column = 0;
                ++m_line;
                if (m_line == int(m_rows.size()))
                    m_rows.push_back("");
            }
            std::string& row = m_row();
            if (row.size() <= std::size_t(m_column))
                row.resize(std::size_t(m_column) + 1, ' ');
            row[std::size_t(m_column)] = c;
            ++m_column;
        }
    }
    std::string& m_row() { return m_rows[std::size_t(m_line)]; }

    int m_columns;
    std::vector<std::string> m_rows;
    int m_line = 0;
    int m_column = 0;
    int m_state = 0;
};

// `argv` (argv[0] the binary) in `dir` with stderr on a new pty of `columns` columns, the test's
// environment less its TAVRIN_ variables, plus `env`.
class PtyProgram {
  public:
    PtyProgram(const std::vector<std::string>& argv, const std::string& dir, int columns,
               const std::vector<std::string>& env = {}) {
        struct winsize size;
        std::memset(&size, 0, sizeof size);
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        int slave = -1, out[2];
        if (openpty(&m_master, &slave, nullptr, nullptr, &size) != 0 || pipe(out) != 0)
            return;
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TAVRIN_", 7) != 0)
                environment.push_back(*e);
        environment.insert(environment.end(), env.begin(), env.end());
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 2);
            dup2(out[1], 1);
            close(m_master);
            close(slave);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args, envp;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const std::string& e : environment)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(slave);
        close(out[1]);
        m_out = out[0];
    }
    ~PtyProgram() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
        if (m_out >= 0)
            close(m_out);
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    int master() const { return m_master; }
    pid_t pid() const { return m_pid; }

    // What the program wrote to the terminal within `ms` (waiting for the first bytes only); ""
    // once it has closed the terminal.
    std::string read(int ms) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            m_closed = true;
            return "";
        }
        return std::string(buffer, std::size_t(n));
    }
    bool closed() const { return m_closed; }

    // Stops the program and waits until it has stopped, or lets it go on.
    void pause() {
        int status = 0;
        kill(m_pid, SIGSTOP);
        waitpid(m_pid, &status, WUNTRACED);
    }
    void resume() { kill(m_pid, SIGCONT); }
    // What is waiting on the terminal now, without waiting for more.
    std::string drain() {
        std::string all;
        for (std::string bytes; !(bytes = read(0)).empty();)
            all += bytes;
        return all;
    }

    void resize(int columns) {
        struct winsize size;
        std::memset(&size, 0, sizeof size);
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        ioctl(m_master, TIOCSWINSZ, &size);
    }

    // Waits up to `ms` for the program to end, then kills it; collects its stdout. False when
    // it had to be killed.
    bool finish(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        pid_t reaped = 0;
        char buffer[4096];
        while ((reaped = waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 5) == 1) {
                const ssize_t n = ::read(m_out, buffer, sizeof buffer);
                if (n > 0)
                    out.append(buffer, std::size_t(n));
            }
        }
        const bool inTime = reaped != 0;
        if (!inTime) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        ssize_t n;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            out.append(buffer, std::size_t(n));
        m_ended = true;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return inTime;
    }

    std::string out;
    int code = -1;

  private:
    int m_master = -1;
    int m_out = -1;
    pid_t m_pid = -1;
    bool m_ended = false;
    bool m_closed = false;
};

// Everything `tavrin COM1 ARGS` (TAVRIN_BINARY) writes to stderr on a terminal, run in `dir` with
// TAVRIN_COM1 = `wiring`, without TAVRIN_REPORT or TAVRIN_TRACE; read until it closes the terminal.
inline std::string StderrOnTerminal(const std::string& dir, const std::vector<std::string>& args,
                                    const std::string& wiring = "sim") {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 2);
        close(master);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(TAVRIN_BINARY), const_cast<char*>("COM1")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        unsetenv("TAVRIN_REPORT");
        unsetenv("TAVRIN_TRACE");
        setenv("TAVRIN_COM1", wiring.c_str(), 1);
        execv(TAVRIN_BINARY, argv.data());
        _exit(127);
    }
    close(slave);
    std::string err;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        err.append(buffer, std::size_t(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return err;
}

}  // namespace test

#endif
