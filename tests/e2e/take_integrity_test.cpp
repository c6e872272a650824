// Take integrity through kvrn-host and kvrn-serve as separate processes: a
// retrieval while a second recording runs leaves that recording whole, and a
// signal during a recording still keys the take and ends the session cleanly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;

// The names in a folder, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

// The frame id of the n-th (0-based) "mark start" line kvrn-serve printed so far.
int MarkStart(const std::vector<std::string>& lines, size_t n) {
    for (const std::string& l : lines) {
        if (l.rfind("mark start ", 0) == 0 && n-- == 0) {
            return std::atoi(l.c_str() + 11);
        }
    }
    return -1;
}

}  // namespace

TEST(TakeIntegrity, ARetrievalWhileASecondRecordingRunsLeavesThatRecordingWhole) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin);
    kvrntest::TempDir dir("kvrn-report-e2e");
    ASSERT_FALSE(dir.path().empty());
    kvrntest::ServeProcess serve;
    ASSERT_TRUE(serve.start({kSample, "--loop", "--drop-every", "10"}));
    const std::string port = std::to_string(serve.port);
    const std::string first = dir.file("first.json");
    const std::string second = dir.file("second.json");
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record 1; report " +
                               first +
                               "; record start; sleep 0.5; retrieve; wait retrieval 10; sleep 0.5;"
                               " record stop; report " +
                               second + "; quit";
    kvrntest::Process host;
    std::string error;
    ASSERT_TRUE(host.start(
        kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", script}, {}, &error))
        << error;
    ASSERT_TRUE(host.wait(60000)) << host.stderrText();
    ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
    ASSERT_TRUE(serve.process.waitForLineContaining("retrieve: done", 5000));
    serve.process.writeStdin("status\n");
    ASSERT_TRUE(serve.process.waitForLineContaining("status: ", 5000));

    // The second recording's first stored frame is the one its start mark named,
    // from before the replay: the re-keying of the first take did not take it.
    const int start = MarkStart(serve.process.lines(), 1);
    ASSERT_GT(start, 0) << testing::PrintToString(serve.process.lines());
    const std::string json = kvrntest::ReadText(second);
    EXPECT_EQ(kvrntest::TakeReportField(json, "pass"), "\"live\"") << json;
    EXPECT_EQ(kvrntest::TakeReportField(json, "first_frame_id"), std::to_string(start)) << json;
    // Every frame it stored was keyed, and no id twice.
    EXPECT_EQ(kvrntest::TakeReportField(json, "frames_stored"),
              kvrntest::TakeReportField(json, "distinct_ids"))
        << json;
    EXPECT_EQ(kvrntest::TakeReportField(json, "duplicates"), "[]");
    // The replay in between filled the first take.
    const std::string err = host.stderrText();
    EXPECT_NE(err.find(", complete, "), std::string::npos) << err;
    EXPECT_NE(err.find(" filled by retrieval"), std::string::npos) << err;
    // A normal exit leaves the settings and no lock file either.
    EXPECT_EQ(Names(dir.file("config")), std::vector<std::string>{"@devicekvrn.txt"});
    ASSERT_TRUE(serve.process.writeStdin("quit\n"));
    EXPECT_TRUE(serve.process.wait(5000));
}

TEST(TakeIntegrity, ASignalDuringARecordingKeysTheTakeAndEndsTheSessionCleanly) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        kvrntest::TempDir dir("kvrn-report-e2e");
        ASSERT_FALSE(dir.path().empty());
        kvrntest::ServeProcess serve;
        ASSERT_TRUE(serve.start({kSample, "--loop"}));
        const std::string port = std::to_string(serve.port);
        const std::string config = dir.file("config");
        const std::string log = dir.file("device.log");
        const std::string script = "set server 127.0.0.1:" + port +
                                   "; start; wait characters 1 10; create 0; wait samples 30 10;"
                                   " record 600; quit";
        kvrntest::Process host;
        std::string error;
        ASSERT_TRUE(host.start(
            kHost, {"--plugin", kPlugin, "--config-dir", config, "--log", log, "-c", script}, {},
            &error))
            << error;
        // The recording stored its first frame once the server has its start mark.
        ASSERT_TRUE(serve.process.waitForLineContaining("mark start ", 20000)) << host.stderrText();
        ASSERT_TRUE(host.signal(sig));
        ASSERT_TRUE(host.wait(30000)) << host.stderrText();
        EXPECT_EQ(host.exitCode(), 128 + sig) << host.stderrText();
        EXPECT_NE(host.stderrText().find("ending the session"), std::string::npos)
            << host.stderrText();
        // The take was keyed and reported before the process ended.
        const std::string text = kvrntest::ReadText(log);
        EXPECT_NE(text.find("Applying recording\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\ntake: "), std::string::npos) << text;
        EXPECT_NE(text.find("Leaving FBDestroy\n"), std::string::npos) << text;
        // The settings are there, the lock file is not.
        EXPECT_EQ(Names(config), std::vector<std::string>{"@devicekvrn.txt"});
        // The end mark reached the server before the connection closed.
        EXPECT_TRUE(serve.process.waitForLineContaining("mark end ", 5000));
        ASSERT_TRUE(serve.process.writeStdin("quit\n"));
        EXPECT_TRUE(serve.process.wait(5000));
    }
}
