#include "apps/server/serve_output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

namespace kvrnserve {
namespace {

using Clock = std::chrono::steady_clock;

// How long an event line waits for an identical one before it is printed.
constexpr auto kRepeatWindow = std::chrono::milliseconds(50);

const char kPrefix[] = "kvrn-serve: ";
const char kRelayPrefix[] = "kvrn-serve: socket layer: ";

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to say it
        }
        done += static_cast<std::size_t>(n);
    }
}

struct Output {
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool stopping = false;
    std::thread timer;

    // Standard output: a line is held until it is clear whether identical ones follow.
    std::string outLast;
    long outCount = 0;
    Clock::time_point outAt;

    // Standard error: said at once, so that it is there before whatever the problem causes
    // next (a closed connection); repeats are counted and summed up afterwards.
    std::string errLast;
    long errRepeats = 0;
    Clock::time_point errAt;
    std::string errPartial;  // library text after its last line end

    FILE* libraryStderr = nullptr;  // what the libraries' fprintf(stderr) now writes to
    FILE* savedStderr = nullptr;
    std::streambuf* savedCerr = nullptr;

    // REQUIRES: mutex held (for this and the functions below).
    void emitOut() {
        if (outCount == 0) {
            return;
        }
        std::fputs(outLast.c_str(), stdout);
        if (outCount > 1) {
            std::fprintf(stdout, " (%ld times)", outCount);
        }
        std::fputc('\n', stdout);
        std::fflush(stdout);
        outCount = 0;
    }
    void addOut(const std::string& line) {
        if (outCount > 0 && line == outLast) {
            ++outCount;
        } else {
            emitOut();
            outLast = line;
            outCount = 1;
        }
        outAt = Clock::now();
        wake.notify_all();
    }
    void emitErrRepeats() {
        if (errRepeats > 0) {
            WriteAll(2, std::string(kPrefix) + "(the line above " + std::to_string(errRepeats) +
                            (errRepeats == 1 ? " more time)\n" : " more times)\n"));
            errRepeats = 0;
        }
    }
    void addErr(const std::string& line) {
        if (line == errLast) {
            ++errRepeats;
            errAt = Clock::now();
            wake.notify_all();
            return;
        }
        emitErrRepeats();
        WriteAll(2, line + "\n");
        errLast = line;
    }
    // Text the libraries write to standard error; kvrn-serve's own lines say whose they are
    // already.
    void addLibraryText(const char* data, std::size_t n) {
        errPartial.append(data, n);
        std::size_t start = 0, nl;
        while ((nl = errPartial.find('\n', start)) != std::string::npos) {
            std::string line = errPartial.substr(start, nl - start);
            addErr(line.compare(0, sizeof kPrefix - 1, kPrefix) == 0 ? line : kRelayPrefix + line);
            start = nl + 1;
        }
        errPartial.erase(0, start);
    }
    void flushAll() {
        if (!errPartial.empty()) {
            std::string rest = errPartial;
            errPartial.clear();
            addLibraryText(rest.data(), rest.size());
            addLibraryText("\n", 1);
        }
        emitOut();
        emitErrRepeats();
    }

    // The timer: prints held lines whose window has passed.
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, kRepeatWindow);
            Clock::time_point now = Clock::now();
            if (outCount > 0 && now - outAt >= kRepeatWindow) {
                emitOut();
            }
            if (errRepeats > 0 && now - errAt >= kRepeatWindow) {
                emitErrRepeats();
            }
        }
    }
};

Output& O() {
    static Output* o = new Output;  // outlives the timer and the atexit handlers
    return *o;
}

ssize_t CookieWrite(void*, const char* data, size_t n) {
    Output& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.addLibraryText(data, n);
    return static_cast<ssize_t>(n);
}

// std::cerr's side of the same relay.
class RelayBuf : public std::streambuf {
  protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            char ch = static_cast<char>(c);
            CookieWrite(nullptr, &ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        CookieWrite(nullptr, s, static_cast<size_t>(n));
        return n;
    }
};

RelayBuf& CerrRelay() {
    static RelayBuf* b = new RelayBuf;
    return *b;
}

}  // namespace

void StartOutput() {
    Output& o = O();
    {
        std::lock_guard<std::mutex> lock(o.mutex);
        if (o.started) {
            return;
        }
        cookie_io_functions_t io = {nullptr, CookieWrite, nullptr, nullptr};
        FILE* f = ::fopencookie(nullptr, "w", io);
        if (f == nullptr) {
            return;  // standard error stays as it is
        }
        std::setvbuf(f, nullptr, _IOLBF, 4096);
        std::fflush(stderr);
        o.savedStderr = stderr;
        o.libraryStderr = f;
        stderr = f;
        std::cerr.flush();
        o.savedCerr = std::cerr.rdbuf(&CerrRelay());
        o.started = true;
    }
    o.timer = std::thread([&o] { o.run(); });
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
        o.wake.notify_all();
    }
    if (o.timer.joinable()) {
        o.timer.join();
    }
    std::fflush(o.libraryStderr);
    std::cerr.flush();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::cerr.rdbuf(o.savedCerr);
    stderr = o.savedStderr;
    o.flushAll();
    std::fflush(stdout);
}

void Say(const std::string& line) {
    Output& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.started || o.stopping) {
        o.emitOut();
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    o.addOut(line);
}

void Warn(const std::string& line) {
    Output& o = O();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.started || o.stopping) {
        o.emitErrRepeats();
        WriteAll(2, kPrefix + line + "\n");
        return;
    }
    o.addErr(kPrefix + line);
}

}  // namespace kvrnserve
