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

#include "tests/e2e/e2e_paths.h"
#include "tests/e2e/process.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kvrn-report-e2e-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
    }
    ~TempDir() {
        if (path.rfind("/tmp/kvrn-report-e2e-", 0) == 0) {
            std::string cmd = "rm -rf '" + path + "'";
            int rc = std::system(cmd.c_str());
            (void)rc;
        }
    }
    std::string path;
};

bool Built() {
    for (const std::string& exe : {kServe, kHost, kPlugin}) {
        if (access(exe.c_str(), R_OK) != 0) {
            return false;
        }
    }
    return true;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The raw value of a top-level field of a take report (one field a line).
std::string Field(const std::string& json, const std::string& key) {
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

// kvrn-serve on a free port; its port from the first line.
bool StartServe(kvrntest::Process* serve, std::vector<std::string> args, std::string* port) {
    args.insert(args.begin(), kSample);
    args.insert(args.end(), {"--port", "0"});
    std::string error, line;
    if (!serve->start(kServe, args, {}, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    if (!serve->waitForLineContaining("listening on port ", 10000, &line)) {
        ADD_FAILURE() << serve->stderrText();
        return false;
    }
    *port = line.substr(line.rfind(' ') + 1);
    return true;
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
    if (!Built()) {
        GTEST_SKIP() << "kvrn-serve, kvrn-host or the plug-in is not built";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    kvrntest::Process serve;
    std::string port;
    ASSERT_TRUE(StartServe(&serve, {"--loop", "--drop-every", "10"}, &port));
    const std::string first = dir.path + "/first.json";
    const std::string second = dir.path + "/second.json";
    const std::string script = "set server 127.0.0.1:" + port +
                               "; start; wait characters 1 10; create 0; record 1; report " +
                               first +
                               "; record start; sleep 0.5; retrieve; wait retrieval 10; sleep 0.5;"
                               " record stop; report " +
                               second + "; quit";
    kvrntest::Process host;
    std::string error;
    ASSERT_TRUE(
        host.start(kHost, {"--plugin", kPlugin, "--config-dir", dir.path + "/config", "-c", script},
                   {}, &error))
        << error;
    ASSERT_TRUE(host.wait(60000)) << host.stderrText();
    ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
    ASSERT_TRUE(serve.waitForLineContaining("retrieve: done", 5000));
    serve.writeStdin("status\n");
    ASSERT_TRUE(serve.waitForLineContaining("status: ", 5000));

    // The second recording's first stored frame is the one its start mark named,
    // from before the replay: the re-keying of the first take did not take it.
    const int start = MarkStart(serve.lines(), 1);
    ASSERT_GT(start, 0) << testing::PrintToString(serve.lines());
    const std::string json = ReadText(second);
    EXPECT_EQ(Field(json, "pass"), "\"live\"") << json;
    EXPECT_EQ(Field(json, "first_frame_id"), std::to_string(start)) << json;
    // Every frame it stored was keyed, and no id twice.
    EXPECT_EQ(Field(json, "frames_stored"), Field(json, "distinct_ids")) << json;
    EXPECT_EQ(Field(json, "duplicates"), "[]");
    // The replay in between filled the first take.
    const std::string err = host.stderrText();
    EXPECT_NE(err.find(", complete, "), std::string::npos) << err;
    EXPECT_NE(err.find(" filled by retrieval"), std::string::npos) << err;
    // A normal exit leaves the settings and no lock file either.
    EXPECT_EQ(Names(dir.path + "/config"), std::vector<std::string>{"@devicekvrn.txt"});
    ASSERT_TRUE(serve.writeStdin("quit\n"));
    EXPECT_TRUE(serve.wait(5000));
}

TEST(TakeIntegrity, ASignalDuringARecordingKeysTheTakeAndEndsTheSessionCleanly) {
    if (!Built()) {
        GTEST_SKIP() << "kvrn-serve, kvrn-host or the plug-in is not built";
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        kvrntest::Process serve;
        std::string port;
        ASSERT_TRUE(StartServe(&serve, {"--loop"}, &port));
        const std::string config = dir.path + "/config";
        const std::string log = dir.path + "/device.log";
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
        ASSERT_TRUE(serve.waitForLineContaining("mark start ", 20000)) << host.stderrText();
        ASSERT_TRUE(host.signal(sig));
        ASSERT_TRUE(host.wait(30000)) << host.stderrText();
        EXPECT_EQ(host.exitCode(), 128 + sig) << host.stderrText();
        EXPECT_NE(host.stderrText().find("ending the session"), std::string::npos)
            << host.stderrText();
        // The take was keyed and reported before the process ended.
        const std::string text = ReadText(log);
        EXPECT_NE(text.find("Applying recording\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\ntake: "), std::string::npos) << text;
        EXPECT_NE(text.find("Leaving FBDestroy\n"), std::string::npos) << text;
        // The settings are there, the lock file is not.
        EXPECT_EQ(Names(config), std::vector<std::string>{"@devicekvrn.txt"});
        // The end mark reached the server before the connection closed.
        EXPECT_TRUE(serve.waitForLineContaining("mark end ", 5000));
        ASSERT_TRUE(serve.writeStdin("quit\n"));
        EXPECT_TRUE(serve.wait(5000));
    }
}
