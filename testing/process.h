// A child process for whole-process tests: started with pipes on its standard
// input, output and error, read line by line with deadlines, signalled and
// reaped by its own PID only. Header-only so that every e2e test can use it.
//
// A reader thread drains both output pipes all the time, so a child that
// writes a lot to standard error never blocks on a full pipe. Every wait here
// has a deadline; nothing sleeps to synchronise.
#ifndef KVRN_TESTING_PROCESS_H
#define KVRN_TESTING_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvrntest {

struct ProcessOptions {
    std::string workDir;             // empty: the test's working folder
    std::vector<std::string> env;    // NAME=VALUE added to (or replacing in) the environment
    std::vector<std::string> unset;  // NAMEs removed from the environment
};

class Process {
  public:
    Process() = default;
    // Kills (SIGKILL) and reaps a child still running.
    ~Process() { kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts EXE with ARGS (without argv[0]). False, with the reason in
    // *error, when the pipes, the fork or the exec failed.
    bool start(const std::string& exe, const std::vector<std::string>& args,
               const ProcessOptions& options = {}, std::string* error = nullptr) {
        auto fail = [&](const std::string& m) {
            if (error) {
                *error = m + ": " + std::strerror(errno);
            }
            return false;
        };
        if (_pid > 0) {
            errno = EBUSY;
            return fail("already started");
        }
        int in[2], out[2], err[2], status[2], wake[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
            pipe2(status, O_CLOEXEC) || pipe2(wake, O_CLOEXEC)) {
            return fail("pipe");
        }
        // Everything the child needs is built before the fork: after it only
        // async-signal-safe calls are allowed.
        std::vector<std::string> argStore{exe};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; e && *e; ++e) {
            std::string kv = *e;
            bool replaced = false;
            for (const std::string& add : options.env) {
                replaced =
                    replaced || kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1);
            }
            for (const std::string& name : options.unset) {
                replaced = replaced || kv.substr(0, kv.find('=')) == name;
            }
            if (!replaced) {
                envStore.push_back(kv);
            }
        }
        envStore.insert(envStore.end(), options.env.begin(), options.env.end());
        std::vector<char*> envp;
        for (std::string& e : envStore) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        const char* dir = options.workDir.empty() ? nullptr : options.workDir.c_str();
        long maxFd = sysconf(_SC_OPEN_MAX);
        maxFd = maxFd < 0 || maxFd > 65536 ? 65536 : maxFd;

        pid_t pid = fork();
        if (pid < 0) {
            return fail("fork");
        }
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The test's own sockets and pipes stay with the test: a child
            // holding a listening socket would keep its port busy.
            for (int fd = 3; fd < maxFd; ++fd) {
                if (fd != status[1]) {
                    ::close(fd);
                }
            }
            int code = 0;
            if (dir && chdir(dir) != 0) {
                code = errno;
            } else {
                execve(argv[0], argv.data(), envp.data());
                code = errno;
            }
            ssize_t ignored = write(status[1], &code, sizeof code);
            (void)ignored;
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        ::close(status[1]);
        int code = 0;
        ssize_t got;
        do {
            got = read(status[0], &code, sizeof code);
        } while (got < 0 && errno == EINTR);
        ::close(status[0]);
        _pid = pid;
        _stdin = in[1];
        _wake[0] = wake[0];
        _wake[1] = wake[1];
        if (got == static_cast<ssize_t>(sizeof code)) {
            ::close(out[0]);
            ::close(err[0]);
            wait(5000);
            errno = code;
            return fail("cannot run " + exe);
        }
        _errFd = err[0];
        _reader = std::thread([this, o = out[0], e = err[0]] { _drain(o, e); });
        return true;
    }

    pid_t pid() const { return _pid; }
    // Not yet reaped.
    bool running() {
        _reap(false);
        return _pid > 0 && !_reaped;
    }

    // The next line of standard output (without its line end), waiting at
    // most timeoutMs. At the end of the output a last unterminated line is
    // returned once; after that, and on time-out, false.
    bool readLine(std::string* line, int timeoutMs) {
        std::unique_lock<std::mutex> lock(_mutex);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = _out.find('\n', _outRead);
            if (nl != std::string::npos) {
                *line = _out.substr(_outRead, nl - _outRead);
                _outRead = nl + 1;
                _lines.push_back(*line);
                return true;
            }
            if (_outEof) {
                if (_outRead < _out.size()) {
                    *line = _out.substr(_outRead);
                    _outRead = _out.size();
                    _lines.push_back(*line);
                    return true;
                }
                return false;
            }
            if (_cv.wait_until(lock, until) == std::cv_status::timeout) {
                // One last look, then give up.
                if (_out.find('\n', _outRead) == std::string::npos && !_outEof) {
                    return false;
                }
            }
        }
    }

    // Reads lines until one satisfies MATCH (returned in *line); false when
    // the output ended or timeoutMs passed first.
    bool waitForLine(const std::function<bool(const std::string&)>& match, int timeoutMs,
                     std::string* line = nullptr) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string l;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left < 0 || !readLine(&l, static_cast<int>(left))) {
                return false;
            }
            if (match(l)) {
                if (line) {
                    *line = l;
                }
                return true;
            }
        }
    }
    bool waitForLineContaining(const std::string& text, int timeoutMs,
                               std::string* line = nullptr) {
        return waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; },
                           timeoutMs, line);
    }

    // Every standard output line read so far, in order.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Everything the child wrote to standard error so far.
    std::string stderrText() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _err;
    }
    // Waits until standard error contains TEXT; false after timeoutMs.
    bool waitForStderr(const std::string& text, int timeoutMs) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return _err.find(text) != std::string::npos || _errEof;
        }) && _err.find(text) != std::string::npos;
    }

    // Waits until standard error holds TEXT at least COUNT times; false after
    // timeoutMs or at the end of the output. The two pipes are read
    // independently: a line on one says nothing about how far the other got.
    bool waitForStderrCount(const std::string& text, size_t count, int timeoutMs) {
        auto occurrences = [&] {
            size_t n = 0;
            for (size_t at = _err.find(text); at != std::string::npos;
                 at = _err.find(text, at + text.size())) {
                ++n;
            }
            return n;
        };
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return occurrences() >= count || _errEof;
        }) && occurrences() >= count;
    }

    // Waits until everything the child has written to standard error so far
    // has been taken into stderrText(): after a line on standard output, the
    // error lines the child wrote before it may still sit in their pipe.
    // False after timeoutMs.
    bool catchUpStderr(int timeoutMs) {
        auto pending = [&] {
            int n = 0;
            return _errFd >= 0 && ::ioctl(_errFd, FIONREAD, &n) == 0 && n > 0;
        };
        std::unique_lock<std::mutex> lock(_mutex);
        // The reader reads and appends under the lock, so no byte is between
        // the pipe and _err while it is held.
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !pending(); });
    }

    bool writeStdin(const std::string& text) {
        size_t done = 0;
        while (_stdin >= 0 && done < text.size()) {
            ssize_t n = ::write(_stdin, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return _stdin >= 0;
    }
    void closeStdin() {
        if (_stdin >= 0) {
            ::close(_stdin);
            _stdin = -1;
        }
    }

    // Sends SIG to this child only; false once it has been reaped.
    bool signal(int sig) { return running() && ::kill(_pid, sig) == 0; }

    // Waits at most timeoutMs for the child to exit and reaps it. True when
    // it has exited; *status gets the waitpid status.
    bool wait(int timeoutMs, int* status = nullptr) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!_reap(false)) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            // Polls the child's state; waitpid has no time-out of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (status) {
            *status = _status;
        }
        _joinReader();
        return true;
    }
    // The exit code after a normal exit, -N after signal N, -1000 before.
    int exitCode() const {
        if (!_reaped) {
            return -1000;
        }
        return WIFEXITED(_status) ? WEXITSTATUS(_status) : -WTERMSIG(_status);
    }

    // SIGKILL and reap, if still running; then releases everything.
    void kill() {
        if (_pid > 0 && !_reap(false)) {
            ::kill(_pid, SIGKILL);
            _reap(true);
        }
        closeStdin();
        _joinReader(_reaped ? 2000 : 0);
    }

  private:
    // True when the child has been reaped (now or earlier).
    bool _reap(bool block) {
        if (_pid <= 0 || _reaped) {
            return _reaped;
        }
        int st = 0;
        pid_t r;
        do {
            r = waitpid(_pid, &st, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == _pid) {
            _reaped = true;
            _status = st;
        }
        return _reaped;
    }

    // Lets the reader take what the child wrote before it exited (both pipes
    // at their end), then stops it.
    void _joinReader(int graceMs = 2000) {
        if (_reader.joinable()) {
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _cv.wait_for(lock, std::chrono::milliseconds(graceMs),
                             [&] { return _outEof && _errEof; });
            }
            // A grandchild may hold the pipes open; the wake pipe ends the drain.
            char b = 1;
            ssize_t ignored = ::write(_wake[1], &b, 1);
            (void)ignored;
            _reader.join();
        }
        for (int& fd : _wake) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    void _drain(int outFd, int errFd) {
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            int r = poll(fds, 3, -1);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0 || fds[2].revents) {
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buf[4096];
                // Read under the lock (poll said the pipe is ready, so the read
                // does not block): catchUpStderr() relies on it.
                std::lock_guard<std::mutex> lock(_mutex);
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    if (i == 1) {
                        _errFd = -1;
                    }
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    (i == 0 ? _outEof : _errEof) = true;
                } else {
                    (i == 0 ? _out : _err).append(buf, static_cast<size_t>(n));
                }
                _cv.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(_mutex);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0) {
                ::close(fds[i].fd);
            }
        }
        _errFd = -1;
        _outEof = _errEof = true;
        _cv.notify_all();
    }

    pid_t _pid = -1;
    bool _reaped = false;
    int _status = 0;
    int _stdin = -1;
    int _wake[2] = {-1, -1};
    int _errFd = -1;  // the reader's end of the error pipe, under _mutex once reading
    std::thread _reader;

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::string _out, _err;
    size_t _outRead = 0;
    bool _outEof = false, _errEof = false;
    std::vector<std::string> _lines;
};

}  // namespace kvrntest

#endif  // KVRN_TESTING_PROCESS_H
