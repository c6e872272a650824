// Debian's chromium, headless, driven through its DevTools protocol over a
// pipe pair (--remote-debugging-pipe: the browser reads commands on fd 3 and
// writes answers on fd 4, each a JSON text ended by a zero byte). Only the
// installed browser is used; nothing is downloaded. Every wait has a deadline.
#ifndef KVRN_TESTS_E2E_BROWSER_H
#define KVRN_TESTS_E2E_BROWSER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kvrntest {

// Runs one chromium process and exchanges DevTools messages with it, one command at a time.
// start() makes the profile folder, forks the browser with its pipe ends on fds 3 and 4, and
// returns once a first command is answered. open() then creates a page and hands out the session
// id that evaluate() and screenshot() need; these go through call(), which writes a command and
// reads until the answer with its id arrives. close() ends the process before the profile folder
// goes, and the destructor runs it too.
class Browser {
  public:
    Browser() = default;
    ~Browser() { close(); }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The installed chromium, or "" when there is none.
    static std::string Find() {
        for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
            if (access(p, X_OK) == 0) {
                return p;
            }
        }
        return "";
    }

    // Starts the browser with an empty profile of its own (the machine's
    // network is closed: no background traffic, no updates, no sync).
    bool start(std::string* error) {
        std::string exe = Find();
        if (exe.empty()) {
            *error = "chromium is not installed";
            return false;
        }
        _profile.reset(new TempDir("kvrn-browser"));
        if (_profile->path().empty()) {
            *error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        _dir = _profile->path();
        _log = _dir + "/chromium.log";
        std::vector<std::string> args = {exe,
                                         "--headless=new",
                                         "--use-gl=swiftshader",
                                         "--enable-unsafe-swiftshader",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--no-first-run",
                                         "--user-data-dir=" + _dir + "/profile",
                                         "--remote-debugging-pipe",
                                         "--window-size=1280,720",
                                         "about:blank"};
        // This has to come before argv is built: the insertion moves the strings that argv points
        // into.
        if (geteuid() == 0) {
            // Chromium's sandbox refuses to run as root.
            args.insert(args.begin() + 2, "--no-sandbox");
        }
        // execv wants char* pointers ended by a null one. They point into args, which must stay
        // unchanged until then.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int toBrowser[2], fromBrowser[2];
        if (pipe2(toBrowser, O_CLOEXEC) || pipe2(fromBrowser, O_CLOEXEC)) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        int log = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        long maxFd = sysconf(_SC_OPEN_MAX);
        // sysconf gives -1 when there is no fixed limit. The cap keeps the child's closing loop
        // short: 1048576 becomes 65536.
        maxFd = maxFd < 0 || maxFd > 65536 ? 65536 : maxFd;
        pid_t pid = fork();
        if (pid < 0) {
            *error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            // Its own process group, so that its helpers can be ended with it.
            setpgid(0, 0);
            // The pipe ends may themselves have low numbers, where a dup2 below would overwrite
            // one before it is used. Copies at 10 or higher are out of the way, and dup2 leaves 3
            // and 4 without close-on-exec, so they survive execv.
            int r = fcntl(toBrowser[0], F_DUPFD, 10);
            int w = fcntl(fromBrowser[1], F_DUPFD, 10);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            dup2(r, 3);
            dup2(w, 4);
            // Closes the copies made above, which F_DUPFD left without close-on-exec, and other
            // descriptors inherited from the test.
            for (int fd = 5; fd < maxFd; ++fd) {
                ::close(fd);
            }
            execv(argv[0], argv.data());
            // Reached only when execv failed; _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        ::close(log);
        ::close(null);
        _pid = pid;
        _out = toBrowser[1];
        _in = fromBrowser[0];
        // call() reads after a poll even when that timed out or was interrupted; a blocking read
        // would then wait past the deadline.
        fcntl(_in, F_SETFL, fcntl(_in, F_GETFL) | O_NONBLOCK);
        nlohmann::json version;
        // Waits until the browser is ready. On failure _pid and the pipe ends are already stored,
        // so close() can clean up.
        if (!call("Browser.getVersion", nlohmann::json::object(), &version, 30000, "", error)) {
            *error = "chromium did not answer: " + *error + "\n" + logText();
            return false;
        }
        return true;
    }

    // Sends METHOD (to SESSION when given) and waits at most timeoutMs for
    // its answer; *result gets the answer's "result".
    bool call(const std::string& method, const nlohmann::json& params, nlohmann::json* result,
              int timeoutMs, const std::string& session = "", std::string* error = nullptr) {
        std::string ignored;
        std::string& e = error ? *error : ignored;
        if (_out < 0) {
            e = "the browser is not running";
            return false;
        }
        nlohmann::json m = {{"id", ++_id}, {"method", method}, {"params", params}};
        if (!session.empty()) {
            m["sessionId"] = session;
        }
        std::string text = m.dump();
        text.push_back('\0');
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(_out, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                e = std::string("write to the browser: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // Fixed once, so that a stream of unrelated messages can't extend the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end;
            // Takes finished messages before reading more. With a whole event and half an answer
            // in _buffer, the event is removed and the half waits for the next read.
            while ((end = _buffer.find('\0')) != std::string::npos) {
                std::string one = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                nlohmann::json answer = nlohmann::json::parse(one, nullptr, false);
                // Events have no id and count as -1, and a late answer to a command that timed out
                // has a smaller id, so both are dropped. Text that doesn't parse yields no object
                // and is dropped too.
                if (answer.is_object() && answer.value("id", -1) == _id) {
                    if (answer.contains("error")) {
                        e = method + ": " + answer["error"].dump();
                        return false;
                    }
                    *result = answer["result"];
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                e = method + ": no answer within " + std::to_string(timeoutMs) + " ms";
                return false;
            }
            pollfd p{_in, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
                e = std::string("poll: ") + std::strerror(errno);
                return false;
            }
            char chunk[65536];
            ssize_t n = ::read(_in, chunk, sizeof chunk);
            if (n == 0) {
                e = "the browser closed its pipe\n" + logText();
                return false;
            }
            // A negative n, such as EAGAIN after a poll that timed out, goes round again to the
            // deadline check.
            if (n > 0) {
                _buffer.append(chunk, static_cast<size_t>(n));
            }
        }
    }

    // Opens URL in a new page (in a window of its own with NEWWINDOW, so that
    // it is shown, and draws, next to the others); *session addresses it.
    bool open(const std::string& url, std::string* session, std::string* error,
              bool newWindow = false) {
        // Creating the page gives a target id, attaching to it the session id. With flatten,
        // commands carry that id in a top-level sessionId, as call() sends it. No load event is
        // awaited, so the page may still be loading on return.
        nlohmann::json r;
        if (!call("Target.createTarget", {{"url", url}, {"newWindow", newWindow}}, &r, 10000, "",
                  error)) {
            return false;
        }
        std::string target = r["targetId"];
        if (!call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, &r, 10000, "",
                  error)) {
            return false;
        }
        *session = r["sessionId"];
        return true;
    }

    // The value of EXPRESSION in the page (JSON-able values only).
    bool evaluate(const std::string& session, const std::string& expression, nlohmann::json* value,
                  std::string* error) {
        nlohmann::json r;
        if (!call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, &r,
                  10000, session, error)) {
            return false;
        }
        // A script that throws still gets a regular answer, so call() returns true and the
        // exception must be looked for here.
        if (r.contains("exceptionDetails")) {
            *error = "exception: " + r["exceptionDetails"].dump();
            return false;
        }
        *value = r["result"].value("value", nlohmann::json());
        return true;
    }

    // Saves a PNG of the page to PATH.
    bool screenshot(const std::string& session, const std::string& path, std::string* error) {
        nlohmann::json r;
        if (!call("Page.captureScreenshot", {{"format", "png"}}, &r, 20000, session, error)) {
            return false;
        }
        std::string png = Base64Decode(r.value("data", ""));
        std::ofstream out(path, std::ios::binary);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        // good() is false also when the file could not be opened. A PNG starts with an eight-byte
        // signature, so shorter data can't be an image.
        if (!out.good() || png.size() < 8) {
            *error = "cannot write " + path;
            return false;
        }
        return true;
    }

    // The last 4000 bytes of the browser's stdout and stderr, for error messages; empty when the
    // log can't be read.
    std::string logText() const {
        std::ifstream in(_log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // Asks the browser to close, waits at most 10 s, then kills its process
    // group; removes the profile.
    void close() {
        if (_pid > 0) {
            nlohmann::json ignored;
            call("Browser.close", nlohmann::json::object(), &ignored, 2000);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            pid_t r = 0;
            while ((r = waitpid(_pid, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < until) {
                // Polls the exit; waitpid has no time-out of its own.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // r is still 0 only when the deadline passed. The negative pid addresses the whole
            // group made by setpgid, and the second waitpid reaps the killed browser.
            if (r == 0) {
                ::kill(-_pid, SIGKILL);
                waitpid(_pid, &status, 0);
            }
            _pid = -1;
        }
        for (int* fd : {&_in, &_out}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        // Comes after the process has ended, as its log and profile are in this folder.
        _profile.reset();
        _dir.clear();
    }

    // Collects six bits per character and emits a byte whenever eight are there. "TWFu" gives 19,
    // 22, 5, 46: after W the 12 bits hold 1238, whose upper eight are 77, 'M', and four stay for
    // the next byte; the whole is "Man".
    static std::string Base64Decode(const std::string& in) {
        std::string out;
        int bits = 0, value = 0;
        for (char c : in) {
            int v;
            if (c >= 'A' && c <= 'Z') {
                v = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                v = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                v = c - '0' + 52;
            } else if (c == '+') {
                v = 62;
            } else if (c == '/') {
                v = 63;
            } else {
                // Padding ends up here: "TQ==" gives 'M', and its four leftover bits are dropped.
                continue;
            }
            // At most 12 bits are pending here; masking to 24 keeps the shift from overflowing the
            // int on long input.
            value = ((value << 6) | v) & 0xffffff;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((value >> bits) & 0xff));
            }
        }
        return out;
    }

  private:
    pid_t _pid = -1;
    int _in = -1, _out = -1;
    int _id = 0;
    // Bytes read but not yet taken as whole messages; they may outlast a call.
    std::string _buffer;
    std::unique_ptr<TempDir> _profile;  // the profile's folder, removed by close()
    std::string _dir, _log;
};

}  // namespace kvrntest

#endif  // KVRN_TESTS_E2E_BROWSER_H
