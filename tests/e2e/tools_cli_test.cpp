// The tools' command lines, run as a person runs them: one option convention (--opt value,
// --opt=value, --, combined short options), --version, per-command help, one line and exit
// status 2 for a bad option, and what kvrn-bvh prints for people.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kBvhTool;
using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;
using kvrntest::ProgramRun;
using kvrntest::ReadText;
using kvrntest::TempDir;

ProgramRun RunTool(const std::string& exe, const std::vector<std::string>& args) {
    return kvrntest::RunToEnd(exe, args, {}, 20000);
}

struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // in standard output ("" for none expected)
    const char* err;  // in standard error
};

void Check(const std::string& exe, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) {
            shown += " " + a;
        }
        SCOPED_TRACE(exe + shown);
        ProgramRun r = RunTool(exe, c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.code == 2) {
            // One line that names the problem, nothing on standard output.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(BvhCommandLine, OneConventionVersionAndPerCommandHelp) {
    Check(kBvhTool,
          {
              {{"--version"}, 0, "kvrn-bvh 1.5.3\n", ""},
              {{"--help"}, 0, "usage: kvrn-bvh", ""},
              {{"info", "--help"}, 0, "usage: kvrn-bvh info FILE", ""},
              {{"diff", "--help"}, 0, "usage: kvrn-bvh diff SOURCE", ""},
              {{"diff", "-h"}, 0, "--tolerance T", ""},
              {{"info", "--bogus", kSample}, 2, "", "unknown option --bogus"},
              {{"diff", kSample, kSample, "--prefix"}, 2, "", "--prefix needs a value"},
              {{"diff", kSample, kSample, "--tolerance=x"}, 2, "", "for --tolerance"},
              {{"--frob"}, 2, "", "unknown option --frob"},
              {{}, 2, "", "missing command"},
              {{"info"}, 2, "", "info needs exactly one FILE"},
              // --opt=value, combined short options and values, --, in any order.
              {{"diff", "--tolerance=0", kSample, kSample, "--prefix="}, 0, "result: ok", ""},
              {{"diff", "-t0", "-s", "1", "--", kSample, kSample}, 0, "result: ok", ""},
          });
}

TEST(BvhInfo, PrintsTheHierarchyAsATreeWithChannelsAndHeight) {
    ProgramRun r = RunTool(kBvhTool, {"info", kSample});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Depth shows as indentation; each joint's channels in file order; End Sites marked.
    EXPECT_NE(r.out.find("\n  Hips  "), std::string::npos) << r.out;
    const size_t hips = r.out.find("\n  Hips  ");
    ASSERT_NE(hips, std::string::npos) << r.out;
    const std::string hipsLine = r.out.substr(hips + 1, r.out.find('\n', hips + 1) - hips - 1);
    EXPECT_NE(hipsLine.find("position XYZ, rotation ZYX  offset 0 0 0"), std::string::npos)
        << hipsLine;
    EXPECT_NE(r.out.find("\n    LHipJoint  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rotation ZYX  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n      LeftHip  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LeftToe_End  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(End Site)"), std::string::npos) << r.out;
    // Numbers for people: the clip is 994 frames at 120 Hz.
    EXPECT_NE(r.out.find("frame time: 8.3 ms\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration: 8.3 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rate: 120 Hz\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("height: 24.3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames: 994\n"), std::string::npos) << r.out;
}

TEST(BvhDiff, NamesWhatDoesNotMatchEachOnItsOwnLine) {
    TempDir dir;
    const bvh::Clip& sample = kvrntest::Sample();
    // A copy with prefixed names, shorter by one frame, one joint moved in frame 21.
    bvh::Clip prefixed = sample;
    for (bvh::Joint& j : prefixed.joints) {
        j.name = "MT1_" + j.name;
    }
    prefixed.frames.pop_back();
    prefixed.frames[20][static_cast<size_t>(
        prefixed.joints[static_cast<size_t>(prefixed.findJoint("MT1_LeftKnee"))].firstChannel)] +=
        5;
    const std::string shorter = dir.file("shorter.bvh");
    std::string error;
    ASSERT_TRUE(bvh::WriteFile(shorter, prefixed, &error)) << error;

    // No joint matched: said so, with the prefix that would match.
    ProgramRun r = RunTool(kBvhTool, {"diff", kSample, shorter, "--tolerance", "0.01"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("no joint matched (check --prefix)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("try --prefix MT1_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OUTSIDE"), std::string::npos) << r.out;
    // A prefix where the candidate has none.
    r = RunTool(kBvhTool, {"diff", kSample, kSample, "--prefix", "MT1:"});
    EXPECT_NE(r.out.find("no joint matched (check --prefix)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("leave out --prefix"), std::string::npos) << r.out;

    // Matched, but one frame short and one joint off: two separate findings.
    r = RunTool(kBvhTool, {"diff", kSample, shorter, "-p", "MT1_", "-t", "0.01"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("frame counts differ: source 994, candidate 993\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("positions: OUTSIDE tolerance 0.010"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("at frame 21, joint LeftToe_End ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of the height)\n"), std::string::npos) << r.out;
    // A generous tolerance leaves the frame counts as the only failure.
    r = RunTool(kBvhTool, {"diff", kSample, shorter, "--prefix=MT1_", "--tolerance=100"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("positions: within tolerance 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: FAILED, the frame counts differ"), std::string::npos) << r.out;
    // Two significant digits, no raw float dumps.
    size_t at = r.out.find("max error: ");
    ASSERT_NE(at, std::string::npos);
    std::string value = r.out.substr(at + 11, r.out.find(' ', at + 11) - at - 11);
    EXPECT_LE(value.size(), 6u) << value;
}

TEST(HostCommandLine, OneConventionAndVersion) {
    TempDir dir;
    const std::string cfg = "--config-dir=" + dir.path() + "/config";
    Check(kHost, {
                     {{"--version"}, 0, "kvrn-host 1.5.3\n", ""},
                     {{"-V"}, 0, "kvrn-host 1.5.3\n", ""},
                     {{"--frob"}, 2, "", "unknown option --frob"},
                     {{"--plugin"}, 2, "", "--plugin needs a value"},
                     {{"--eval-rate=0"}, 2, "", "--eval-rate: not a rate in Hz: 0"},
                     {{"-c", "quit", "stray"}, 2, "", "unexpected argument stray"},
                     {{"--help=x"}, 2, "", "--help takes no value"},
                     {{"--plugin=" + kPlugin, cfg, "--eval-rate=30", "-chelp"}, 0, "help", ""},
                     {{"--plugin", kPlugin, cfg, "--command", "help quit"}, 0, "usage: quit", ""},
                 });
}

TEST(ServeCommandLine, OneConventionAndVersion) {
    Check(kServe, {
                      {{"--version"}, 0, "kvrn-serve 1.5.3\n", ""},
                      {{"-V"}, 0, "kvrn-serve 1.5.3\n", ""},
                      {{"-h"}, 0, "usage: kvrn-serve", ""},
                      {{"--frob"}, 2, "", "unknown option --frob"},
                      {{"--port"}, 2, "", "--port needs a value"},
                      {{"--loop=yes"}, 2, "", "--loop takes no value"},
                      {{"--port=http"}, 2, "", "invalid value \"http\" for --port"},
                      {{"--save-dir", "--port"}, 2, "", "\"--port\" is not a folder"},
                      {{"--client-queue=0"}, 2, "", "invalid value \"0\" for --client-queue"},
                      {{"a.bvh", "--loop", "b.bvh"}, 2, "", "only one clip can be played"},
                      // --opt=value, a clip after the options and after --.
                      {{"--port=0", "--duration=0.2", "--offline", "--", kSample},
                       0,
                       "listening on port ",
                       ""},
                      {{kSample, "--port", "0", "--duration", "0.2", "--timecode=01:00:00:00"},
                       0,
                       "from 01:00:00:00",
                       ""},
                  });
}

TEST(ViewCommandLine, OneConventionAndVersion) {
    KVRN_SKIP_UNLESS_BUILT(kvrntest::kView);
    Check(kvrntest::kView, {
                               {{"--version"}, 0, "kvrn-view 1.5.3\n", ""},
                               {{"-V"}, 0, "kvrn-view 1.5.3\n", ""},
                               {{"--frob"}, 2, "", "unknown option --frob"},
                               {{"--port"}, 2, "", "--port needs a value"},
                               {{"--help=x"}, 2, "", "--help takes no value"},
                           });
}

// Commands typed into a pipe run as they arrive, while the host keeps running; a bad one
// prints its usage and the session goes on; the end of the input ends it as 'quit' would.
TEST(HostInteractive, RunsEachLineAsItArrives) {
    TempDir dir;
    kvrntest::ServeProcess server;
    ASSERT_TRUE(server.start({kSample, "--characters", "2"}));
    kvrntest::Process host;
    ASSERT_TRUE(host.start(kHost, {"--plugin", kPlugin, "--config-dir", dir.path() + "/config",
                                   "--log", dir.file("device.log")}));
    ASSERT_TRUE(host.writeStdin("set server " + server.address() + "\nstart\n"));
    ASSERT_TRUE(host.writeStdin("wait characters 2 10\nlayout\n"));
    // Two performers: each row names its prefix.
    std::string row0, row1;
    ASSERT_TRUE(host.waitForLineContaining("row 0 ", 15000, &row0)) << host.stderrText();
    ASSERT_TRUE(host.waitForLineContaining("row 1 ", 5000, &row1));
    EXPECT_NE(row0.find("\"Hips\" prefix \"MT1_\" | None"), std::string::npos) << row0;
    EXPECT_NE(row1.find("\"Hips\" prefix \"MT2_\" | None"), std::string::npos) << row1;
    // Still running, still reading.
    ASSERT_TRUE(host.running());
    ASSERT_TRUE(host.writeStdin("record 1 2\n"));
    EXPECT_TRUE(host.waitForStderr("usage: record SECONDS | record start | record stop", 5000))
        << host.stderrText();
    ASSERT_TRUE(host.writeStdin("sleep soon\n"));
    EXPECT_TRUE(host.waitForStderr("not a number of seconds: soon (usage: sleep SECONDS)", 5000))
        << host.stderrText();
    ASSERT_TRUE(host.writeStdin("help wait\n"));
    EXPECT_TRUE(host.waitForLineContaining("usage: wait samples N SECONDS", 5000));
    ASSERT_TRUE(host.writeStdin("create 1\nlayout"));  // the last line has no line end
    host.closeStdin();
    ASSERT_TRUE(host.wait(20000));
    EXPECT_EQ(host.exitCode(), 1) << "two commands failed";
    std::string line;
    bool bound = false;
    while (host.readLine(&line, 1000)) {
        bound = bound || line.find("prefix \"MT2_\" | MT1:Hips") != std::string::npos;
    }
    EXPECT_TRUE(bound) << "the last line ran at the end of the input";
    EXPECT_NE(ReadText(dir.file("device.log")).find("Leaving FBDestroy"), std::string::npos)
        << "ended as at quit";
}

// A configuration write that fails is said on the console and in the log, and fails the
// command; the old file stays.
TEST(HostSettings, AFailedWriteIsReportedAndFailsTheCommand) {
    TempDir dir;
    const std::string blocker = dir.file("not-a-folder");
    std::ofstream(blocker) << "x";
    const std::string log = dir.file("device.log");
    ProgramRun r = RunTool(kHost, {"--plugin", kPlugin, "--config-dir", blocker + "/config",
                                   "--log", log, "-c", "set server 10.1.2.3; quit"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("kvrn-host: set server: settings not saved to " + blocker +
                         "/config/@devicekvrn.txt (cannot create the folder"),
              std::string::npos)
        << r.err;
    EXPECT_NE(ReadText(log).find("settings not saved to " + blocker + "/config/@devicekvrn.txt"),
              std::string::npos);
}

// On a terminal: a prompt, each command's result, and a counter that updates in place.
TEST(HostInteractive, OnATerminalPromptsAndShowsProgress) {
    TempDir dir;
    int master = -1;
    // Built before the fork: the child only calls exec.
    const std::string cfg = dir.path() + "/config";
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(kHost.c_str(), kHost.c_str(), "--plugin", kPlugin.c_str(), "--config-dir",
              cfg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    // Reads what the terminal shows until it contains TEXT or 10 s passed.
    auto until = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p = {master, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    auto type = [&](const std::string& line) {
        return write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    EXPECT_TRUE(until("kvrn-host> ")) << seen;
    ASSERT_TRUE(type("set world-scale 2\n"));
    EXPECT_TRUE(until("kvrn-host: world scale 2")) << seen;
    ASSERT_TRUE(type("wait characters 1 0.6\n"));
    // No server: the counter counts down in place, then the wait fails.
    EXPECT_TRUE(until("\rwait characters: 0 of 1, ")) << seen;
    EXPECT_TRUE(until("kvrn-host: wait characters: the layout lists 0 characters")) << seen;
    ASSERT_TRUE(type("quit\n"));
    int status = 0;
    pid_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        until("\n");  // keeps the terminal drained; returns on the first new line or 10 s
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_EQ(done, pid) << "the host did not end at quit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the wait failed";
}

}  // namespace
