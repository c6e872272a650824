#include "apps/server/serve_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kvrnserve {
namespace {

using Clock = std::chrono::steady_clock;

// How long a line waits for an identical one before it is printed.
constexpr auto kRepeatWindow = std::chrono::milliseconds(50);

const char kPrefix[] = "kvrn-serve: ";
const char kRelayPrefix[] = "kvrn-serve: socket layer: ";

// One output stream with its pending run of identical lines.
struct Stream {
    FILE* out = nullptr;
    std::string last;
    long count = 0;
    Clock::time_point lastAt;

    void emit() {
        if (count == 0) {
            return;
        }
        std::fputs(last.c_str(), out);
        if (count > 1) {
            std::fprintf(out, " (%ld times)", count);
        }
        std::fputc('\n', out);
        std::fflush(out);
        count = 0;
    }
    void add(const std::string& line) {
        if (count > 0 && line == last) {
            ++count;
        } else {
            emit();
            last = line;
            count = 1;
        }
        lastAt = Clock::now();
    }
};

struct Output {
    std::mutex mutex;
    Stream out, err;
    bool started = false;
    bool stopping = false;
    int relayRead = -1;   // the read end of the pipe that is now standard error
    int savedError = -1;  // the real standard error
    std::thread thread;
    std::string partial;  // relayed text after its last line end

    // The thread: relays library lines and prints runs whose window has passed.
    void run() {
        for (;;) {
            pollfd p = {relayRead, POLLIN, 0};
            int r = ::poll(&p, 1, 10);
            bool eof = false;
            if (r > 0) {
                char buf[4096];
                ssize_t n = ::read(relayRead, buf, sizeof buf);
                if (n > 0) {
                    relay(std::string(buf, static_cast<std::size_t>(n)));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    eof = true;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            Clock::time_point now = Clock::now();
            for (Stream* s : {&out, &err}) {
                if (s->count > 0 && (eof || now - s->lastAt >= kRepeatWindow)) {
                    s->emit();
                }
            }
            if (eof) {
                if (!partial.empty()) {
                    err.add(Relayed(partial));
                    err.emit();
                    partial.clear();
                }
                return;
            }
        }
    }

    static std::string Relayed(const std::string& line) {
        // kvrn-serve's own messages already say whose they are.
        return line.compare(0, sizeof kPrefix - 1, kPrefix) == 0 ? line : kRelayPrefix + line;
    }

    void relay(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        partial += text;
        std::size_t start = 0, nl;
        while ((nl = partial.find('\n', start)) != std::string::npos) {
            err.add(Relayed(partial.substr(start, nl - start)));
            start = nl + 1;
        }
        partial.erase(0, start);
    }
};

Output& O() {
    static Output* o = new Output;  // outlives the threads and atexit handlers
    return *o;
}

}  // namespace

void StartOutput() {
    Output& o = O();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        if (o.started) {
            return;
        }
        o.out.out = stdout;
        int fds[2];
        if (::pipe(fds) != 0) {
            return;  // standard error stays as it is
        }
        std::fflush(stderr);
        o.savedError = ::dup(2);
        if (o.savedError < 0 || ::dup2(fds[1], 2) < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(o.savedError, F_SETFD, FD_CLOEXEC);
        o.relayRead = fds[0];
        o.err.out = ::fdopen(o.savedError, "w");
        if (o.err.out == nullptr) {
            o.err.out = stderr;
        }
        o.started = true;
    }
    o.thread = std::thread([&o] { o.run(); });
    std::atexit(StopOutput);
}

void StopOutput() {
    Output& o = O();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        if (!o.started || o.stopping) {
            return;
        }
        o.stopping = true;
    }
    // Putting the real standard error back closes the pipe's write end: the relay reads what
    // is left, prints every pending run and ends.
    std::fflush(stderr);
    ::dup2(o.savedError, 2);
    if (o.thread.joinable()) {
        o.thread.join();
    }
    std::lock_guard<std::mutex> lock(o.mutex);
    o.out.emit();
    o.err.emit();
    std::fflush(stdout);
}

void Say(const std::string& line) {
    Output& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.started || o.stopping) {
        o.out.out = stdout;
        o.out.emit();
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    o.out.add(line);
}

void Warn(const std::string& line) {
    Output& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.started || o.stopping) {
        o.err.emit();
        std::fprintf(stderr, "%s%s\n", kPrefix, line.c_str());
        std::fflush(stderr);
        return;
    }
    o.err.add(kPrefix + line);
}

}  // namespace kvrnserve
