// kvrn-host as a process: its help, and the exit status of failing commands.
#include <cstdio>
#include <string>
#include <vector>

#include "sdk/tests/sdk_test_util.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using Args = std::vector<std::string>;

// Runs the host program as a child process and judges it by its exit status and its text. One
// helper puts the plug-in and configuration flags before a test's own arguments; the other runs
// the program to its end and joins its two output streams, so that a search finds a message in
// either. Tests that load the plug-in keep its configuration in a temporary directory of their
// own.
struct Result {
    int status = -1;
    std::string out;  // standard output, then standard error
};

Result RunHost(const Args& args) {
    kvrntest::ProgramRun run = kvrntest::RunToEnd(kvrntest::kHost, args);
    return {run.exitCode, run.out + run.err};
}

// The host with the test plug-in and its configuration in dir.
Args WithPlugin(const kvrntest::TempDir& dir, Args more) {
    // The caller's arguments follow in their own order, so a flag such as -c stays next to its
    // value.
    Args args = {"--plugin", sdktest::TestPluginPath(), "--config-dir", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(HostCli, HelpNamesEveryFlagAndCommand) {
    Result r = RunHost({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word :
         {"--plugin",        "--config-dir",  "--script",        "-c",           "--log",
          "--eval-rate",     "set server",    "set world-scale", "start",        "stop",
          "wait characters", "wait samples",  "create",          "import-bvh",   "select",
          "attach",          "detach",        "record SECONDS",  "record start", "retrieve",
          "wait retrieval",  "export-bvh",    "dump-scene",      "layout",       "adaptive",
          "spectator",       "follow-stream", "sleep",           "quit"}) {
        // A plain substring search, so the spacing and wording around each entry can change
        // without breaking the test.
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST(HostCli, TheHelpCommandListsWhatHelpDoes) {
    Result full = RunHost({"--help"});
    kvrntest::TempDir dir("fbsdk-test");
    Result r = RunHost(WithPlugin(dir, {"-c", "help"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  wait samples N SECONDS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  quit "), std::string::npos) << r.out;
    // The same lines as the commands section of --help.
    std::size_t at = r.out.find("  set server ADDR");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::size_t end = r.out.find("end the session\n", at);
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_NE(full.out.find(r.out.substr(at, end - at)), std::string::npos) << r.out;
}

TEST(HostCli, AFailingCommandIsNamedAndTheExitStatusIsNonZero) {
    kvrntest::TempDir dir("fbsdk-test");
    // Messages are matched as substrings, so some stop before a part that varies, such as the
    // number of samples acknowledged. The two waits with a limit of 0.05 s keep the failing runs
    // short.
    struct Case {
        const char* commands;
        const char* message;
    } cases[] = {
        {"frobnicate", "kvrn-host: frobnicate: unknown command"},
        {"wait characters 1 0.05", "kvrn-host: wait characters: the layout has no character"},
        {"select Nobody:Hips", "kvrn-host: select: no model named Nobody:Hips"},
        {"sleep soon", "kvrn-host: sleep: not a number of seconds"},
        {"record stop", "kvrn-host: record stop: not recording"},
        {"adaptive maybe", "kvrn-host: adaptive: expected on or off"},
        {"follow-stream maybe", "kvrn-host: follow-stream: expected on or off"},
        {"set server 127.0.0.1:1",
         "kvrn-host: set server: the layout has no control in region "
         "\"ServerIP\""},
        {"wait samples 1000000 0.05", "kvrn-host: wait samples: the device acknowledged"},
        {"create 7", "kvrn-host: create: the layout has no character table"},
        {"set server", "kvrn-host: set server: usage: set server ADDR"},
        {"set", "kvrn-host: set: usage: set server ADDR | set world-scale S"},
        {"wait soon 1 2", "kvrn-host: wait soon: unknown wait soon (characters, samples, retr"},
        {"record start now", "kvrn-host: record start: usage: record start"},
        {"quit now", "kvrn-host: quit: usage: quit"},
    };
    for (const Case& c : cases) {
        // The failing command comes first: the script goes on, and 'layout' still runs.
        Result r = RunHost(WithPlugin(dir, {"-c", std::string(c.commands) + "; layout"}));
        // The status is 1 although the last command worked: a later success does not cancel an
        // earlier failure.
        EXPECT_EQ(r.status, 1) << c.commands << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.commands << "\n" << r.out;
        EXPECT_NE(r.out.find("region Table"), std::string::npos) << c.commands;
    }
    // The unknown command after quit would turn the status into 1 if it were reached, so status 0
    // and the missing name both show that quit ends the script.
    Result ok = RunHost(WithPlugin(dir, {"-c", "start; wait samples 10 10; dump-scene " +
                                                   dir.file("s.json") + "; quit; frobnicate"}));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(ok.out.find("frobnicate"), std::string::npos) << "nothing runs after quit";
    // A plug-in that cannot be loaded ends with status 1, and the message names the path that was
    // tried.
    Result missing = RunHost({"--plugin", "/nonexistent/lib.so", "-c", "quit"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("kvrn-host: cannot load plug-in /nonexistent/lib.so"),
              std::string::npos)
        << missing.out;
    Result badFlag = RunHost({"--frob"});
    // For an unknown flag only failure is required, not a particular status.
    EXPECT_NE(badFlag.status, 0);
}

TEST(HostCli, LogTakesTheDeviceOutputAndImportExportRunInScripts) {
    kvrntest::TempDir dir("fbsdk-test");
    std::string script = dir.file("s.kvrn");
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script has a comment line and three commands. The import puts the prefix Char: before
    // the model names, which is why the later lines say Char:Hips. The arguments fill the source
    // directory first, then the export path.
    std::fprintf(f,
                 "# a session\nimport-bvh %s/data/131_01.bvh Char: --motion\n"
                 "select Char:Hips\nexport-bvh %s Char:Hips\n",
                 KVRN_SOURCE_DIR, dir.file("out.bvh").c_str());
    // Closing writes out the buffered text, so it must come before the host reads the script.
    std::fclose(f);
    Result r = RunHost(WithPlugin(dir, {"--log", dir.file("dev.log"), "--script", script}));
    EXPECT_EQ(r.status, 0) << r.out;
    // Both counts belong to the imported motion file; another file would need other numbers.
    EXPECT_NE(r.out.find("kvrn-host: imported 38 models, 994 frames"), std::string::npos) << r.out;
    // Only the existence of the export and the log is checked, not their contents.
    EXPECT_EQ(access(dir.file("out.bvh").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("dev.log").c_str(), F_OK), 0);
}

}  // namespace
