// The project's programs for whole-process tests: where the tests find them,
// the plug-in and the sample clip, and kvrn-serve and kvrn-host run the way
// the tests need them (free ports, bounded waits, reaped by their own PID).
#ifndef KVRN_TESTING_PROGRAMS_H
#define KVRN_TESTING_PROGRAMS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "testing/process.h"

namespace kvrntest {

inline const std::string kServe = std::string(KVRN_BIN_DIR) + "/kvrn-serve";
inline const std::string kHost = std::string(KVRN_BIN_DIR) + "/kvrn-host";
inline const std::string kBvhTool = std::string(KVRN_BIN_DIR) + "/kvrn-bvh";
inline const std::string kView = std::string(KVRN_BIN_DIR) + "/kvrn-view";
inline const std::string kPlugin = std::string(KVRN_LIB_DIR) + "/libdevicekvrn.so";
inline const std::string kSample = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";

// The sample clip, read once.
inline const bvh::Clip& Sample() {
    static bvh::Clip clip = [] {
        bvh::Clip c;
        std::string error;
        if (!bvh::ReadFile(kSample, &c, &error)) {
            ADD_FAILURE() << error;
        }
        return c;
    }();
    return clip;
}

// The first of FILES that cannot be read (a program not built), or "".
inline std::string FirstMissing(std::initializer_list<std::string> files) {
    for (const std::string& f : files) {
        if (::access(f.c_str(), R_OK) != 0) {
            return f;
        }
    }
    return "";
}

// Skips the test when one of the files is missing (for example a build
// without the apps).
#define KVRN_SKIP_UNLESS_BUILT(...)                                      \
    do {                                                                 \
        std::string kvrnMissing = kvrntest::FirstMissing({__VA_ARGS__}); \
        if (!kvrnMissing.empty()) {                                      \
            GTEST_SKIP() << "not built: " << kvrnMissing;                \
        }                                                                \
    } while (0)

// kvrn-serve on a free port. Its first line of standard output names the
// port; start() waits for it. At the end the server gets SIGTERM and at most
// 5 s to exit (then the Process kills it).
struct ServeProcess {
    Process process;
    int port = -1;

    // Starts kvrn-serve with ARGS and "--port 0" (or the given port, e.g. the
    // one of a server that went away); false (a test failure added) when it
    // did not start or its first line is not the port.
    bool start(std::vector<std::string> args, const ProcessOptions& options = {}, int on_port = 0) {
        args.push_back("--port");
        args.push_back(std::to_string(on_port));
        std::string error;
        if (!process.start(kServe, args, options, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        std::string line;
        if (!process.readLine(&line, 10000) || line.rfind("listening on port ", 0) != 0) {
            ADD_FAILURE() << "first line: \"" << line << "\", stderr: " << process.stderrText();
            return false;
        }
        port = std::atoi(line.c_str() + 18);
        return port > 0;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    ServeProcess() = default;
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;
    ~ServeProcess() {
        if (process.running()) {
            process.signal(SIGTERM);
            process.wait(5000);
        }
    }
};

// A program run to its end: its exit code (Process::exitCode) and everything
// it wrote.
struct ProgramRun {
    int exitCode = -1000;
    std::string out, err;
};

// Runs EXE with ARGS, standard input closed, and waits at most timeoutMs in
// all for its end (a test failure when it did not end; it is killed then).
inline ProgramRun RunToEnd(const std::string& exe, const std::vector<std::string>& args,
                           const ProcessOptions& options = {}, int timeoutMs = 60000) {
    ProgramRun run;
    Process p;
    std::string error;
    if (!p.start(exe, args, options, &error)) {
        ADD_FAILURE() << error;
        return run;
    }
    p.closeStdin();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
        return static_cast<int>(ms > 0 ? ms : 0);
    };
    std::string line;
    while (p.readLine(&line, left())) {
        run.out += line + "\n";
    }
    EXPECT_TRUE(p.wait(left())) << exe << " did not end";
    p.kill();
    run.exitCode = p.exitCode();
    run.err = p.stderrText();
    return run;
}

// The raw value of a top-level field of a take report as kvrn-host's 'report'
// writes it (one field a line, two spaces in); "" when it has none.
inline std::string TakeReportField(const std::string& json, const std::string& key) {
    const std::string head = "\n  \"" + key + "\": ";
    size_t at = json.find(head);
    if (at == std::string::npos) {
        return "";
    }
    at += head.size();
    std::string v = json.substr(at, json.find('\n', at) - at);
    if (!v.empty() && v.back() == ',') {
        v.pop_back();
    }
    return v;
}

}  // namespace kvrntest

#endif  // KVRN_TESTING_PROGRAMS_H
