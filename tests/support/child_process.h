// A program run as a user runs it, with its standard output and standard error kept apart, for
// the real-time tests that look at what it says on each, how long it took and how it ended.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace test {

class ChildProcess {
  public:
    // Starts `argv` (argv[0] the binary's path) in `dir`, with the test's environment less its
    // TAVRIN_ variables, plus `env` (NAME=VALUE).
    ChildProcess(const std::vector<std::string>& argv, const std::string& dir,
                 const std::vector<std::string>& env = {}) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            return;
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TAVRIN_", 7) != 0)
                environment.push_back(*e);
        environment.insert(environment.end(), env.begin(), env.end());
        m_start = std::chrono::steady_clock::now();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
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
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~ChildProcess() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
        if (m_err >= 0)
            close(m_err);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int number) { kill(m_pid, number); }

    // The next line on standard output (without its end), as far as it came within `ms`; it is
    // kept in `out` too.
    std::string readLine(int ms) {
        std::string line;
        char c;
        pollfd p{m_out, POLLIN, 0};
        while (m_out >= 0 && poll(&p, 1, ms) == 1 && read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        out += line + "\n";
        return line;
    }

    // Reads both outputs until the program closes them or `ms` pass, then waits for it (killing
    // it when it is still running). False when it had to be killed.
    bool finish(int ms) {
        if (m_ended)
            return m_reapedInTime;  // already waited for: the same figures stand
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_out >= 0 || m_err >= 0) {
            const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
            if (left <= 0)
                break;
            pollfd p[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
            if (poll(p, 2, int(left)) <= 0)
                continue;
            drain(p[0], m_out, out);
            drain(p[1], m_err, err);
        }
        // Its outputs close a moment before it can be reaped.
        int status = 0;
        bool killed = false;
        pid_t reaped = 0;
        while ((reaped = waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(2000);
        if (reaped == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            killed = true;
        }
        m_ended = true;
        m_reapedInTime = !killed;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return !killed;
    }

    std::string out, err;  // filled by finish()
    int code = -1;         // the exit code; -1 when killed by a signal
    double seconds = 0;    // from the start to the end

  private:
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, std::size_t(n));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_ended = false;
    bool m_reapedInTime = false;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace test

#endif
