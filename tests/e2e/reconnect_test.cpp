// The connection that comes back by itself, as whole processes: kvrn-serve is
// killed mid-stream and started again on the same port, or drops its clients
// with its "disconnect" command, while kvrn-host keeps a session running and
// reports every change of the connection on its console.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;
using kvrntest::ReadText;
using kvrntest::TempDir;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Waits until pred holds, looking every 2 ms, for at most timeout_ms.
bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// kvrn-serve playing the sample clip in a loop, on a free port or a given one.
struct Serve : kvrntest::ServeProcess {
    bool start(int on_port = 0) { return ServeProcess::start({kSample, "--loop"}, {}, on_port); }
};

// kvrn-host running a script in the background, the device's log in a file so
// that the console shows only what the host itself says.
struct Host {
    kvrntest::Process process;
    bool start(const TempDir& folder, const std::string& script) {
        kvrntest::ProcessOptions options;
        options.workDir = folder.path();
        std::string error;
        if (!process.start(kHost,
                           {"--plugin", kPlugin, "--config-dir", folder.file("config"), "--log",
                            folder.file("device.log"), "-c", script},
                           options, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }
    // The next standard output line that begins with prefix, with the time it
    // was read.
    bool nextLineStarting(const std::string& prefix, std::string* line, Clock::time_point* when,
                          int timeout_ms = 20000) {
        bool ok = process.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; },
                                      timeout_ms, line);
        *when = Clock::now();
        return ok;
    }
};

#define REQUIRE_PROGRAMS() KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin, kSample)

TEST(Reconnect, AServerKilledAndStartedAgainOnItsPortIsFoundAgainWithTheSameModels) {
    REQUIRE_PROGRAMS();
    Serve first;
    ASSERT_TRUE(first.start(0));
    const int port = first.port;
    TempDir folder("kvrn-reconnect");
    Host host;
    const int kDownStatuses = 10;
    std::string script = "set server " + first.address() +
                         "; start; wait characters 1 10; create 0; wait state streaming 10; "
                         "wait samples 60 10; status; wait state reconnecting 10";
    for (int i = 0; i < kDownStatuses; ++i) {
        script += "; status";
    }
    script += "; wait state streaming 20; status; sleep 0.5; status; layout; quit";
    ASSERT_TRUE(host.start(folder, script));

    // Streaming: the status line says so, with nothing lost yet.
    std::string line;
    Clock::time_point at;
    ASSERT_TRUE(host.nextLineStarting("streaming " + first.address(), &line, &at))
        << host.process.stderrText();
    EXPECT_NE(line.find(" \xC2\xB7 lost 0 \xC2\xB7 "), std::string::npos) << line;
    ASSERT_TRUE(host.process.waitForStderr("kvrn-host: device: streaming", 5000));

    // Killed mid-stream.
    ASSERT_TRUE(first.process.signal(SIGKILL));
    const auto killed = Clock::now();
    ASSERT_TRUE(first.process.wait(5000));
    ASSERT_TRUE(host.process.waitForStderr("kvrn-host: device: connection lost", 5000))
        << host.process.stderrText();
    ASSERT_TRUE(host.process.waitForStderr("kvrn-host: device: reconnecting", 5000));
    // The script's status commands follow that line at once.
    const auto down = Clock::now();

    // While the server is down, status commands answer at once: no host thread
    // waits for a connection attempt.
    Clock::time_point last_at;
    ASSERT_TRUE(host.nextLineStarting("reconnecting " + first.address(), &line, &last_at));
    EXPECT_NE(line.find(" \xC2\xB7 frame "), std::string::npos) << line;
    for (int i = 1; i < kDownStatuses; ++i) {
        ASSERT_TRUE(host.nextLineStarting("reconnecting ", &line, &last_at)) << i;
    }
    const double statuses_ms = std::chrono::duration<double, std::milli>(last_at - down).count();
    RecordProperty("down_statuses_ms", std::to_string(statuses_ms));
    // A blocked host thread would hold them for a connection time-out (seconds).
    EXPECT_LT(statuses_ms, 1000) << kDownStatuses << " status commands while the server is down";

    // Two seconds after the kill, the server comes back on the same port.
    ASSERT_TRUE(WaitUntil([&] { return MsSince(killed) >= 2000; }, 3000));
    Serve second;
    ASSERT_TRUE(second.start(port));
    const auto back = Clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(host.process.stderrText(), "kvrn-host: device: streaming") >= 2; },
        5000))
        << host.process.stderrText();
    const double resumed_ms = MsSince(back);
    RecordProperty("streaming_again_ms", std::to_string(resumed_ms));
    // Retries come at most a second apart, so the stream is back within about 1 s (840 ms
    // measured); the bound leaves a loaded sanitizer build half a second for its own pace.
    EXPECT_LT(resumed_ms, 1500) << "streaming again after the server was back";
    const std::string console = host.process.stderrText();
    EXPECT_NE(console.find("kvrn-host: device: reconnected " + first.address()), std::string::npos)
        << console;
    EXPECT_LT(console.find("kvrn-host: device: connection lost"),
              console.find("kvrn-host: device: reconnected"));

    // After it: the ids of the new run, the loss counted, and the same model
    // bound and moving.
    ASSERT_TRUE(host.nextLineStarting("streaming " + first.address(), &line, &at)) << console;
    std::string counters;
    ASSERT_TRUE(host.nextLineStarting("  received ", &counters, &at));
    EXPECT_NE(counters.find("connections lost 1"), std::string::npos) << counters;
    std::string later, later_counters;
    ASSERT_TRUE(host.nextLineStarting("streaming ", &later, &at));
    ASSERT_TRUE(host.nextLineStarting("  received ", &later_counters, &at));
    // The stream goes on: more frames half a second later. (The frame id is no measure
    // here: the first status may still name the old run's last id, and the new run's ids
    // begin again.)
    auto receivedOf = [](const std::string& l) { return std::atoi(l.c_str() + 11); };
    EXPECT_GT(receivedOf(later_counters), receivedOf(counters)) << counters << "\n"
                                                                << later_counters;
    ASSERT_TRUE(
        host.process.waitForLineContaining("row 0 \"Hips\" prefix \"\" | MT1:Hips |", 10000))
        << "the character is no longer bound";
    EXPECT_TRUE(host.process.wait(20000));
    EXPECT_EQ(host.process.exitCode(), 0) << host.process.stderrText();
    // The models were made once: the same skeleton came back.
    const std::string log = ReadText(folder.file("device.log"));
    EXPECT_EQ(Count(log, "Creating animation nodes"), 1u) << log;
    EXPECT_NE(log.find("Same skeleton as before the connection was lost; bindings kept"),
              std::string::npos);
}

// A recording across a "disconnect" of a server that keeps playing: the take
// shows the gap, and a retrieval fills it.
TEST(Reconnect, ARecordingAcrossADisconnectIsCompleteAfterRetrieval) {
    REQUIRE_PROGRAMS();
    Serve serve;
    ASSERT_TRUE(serve.start(0));
    TempDir folder("kvrn-reconnect");
    Host host;
    ASSERT_TRUE(host.start(folder, "set server " + serve.address() +
                                       "; start; wait characters 1 10; create 0; "
                                       "wait state streaming 10; record start; wait samples 60 10; "
                                       "status; wait state reconnecting 10; wait state streaming "
                                       "10; sleep 0.5; record stop; wait state streaming 10; "
                                       "retrieve; wait retrieval 20; quit"));
    std::string line;
    Clock::time_point at;
    ASSERT_TRUE(host.nextLineStarting("streaming ", &line, &at)) << host.process.stderrText();
    ASSERT_TRUE(serve.process.writeStdin("disconnect\n"));
    EXPECT_TRUE(serve.process.waitForLineContaining("disconnected 1 client, playing on", 5000));
    EXPECT_TRUE(host.process.wait(40000)) << host.process.stderrText();
    EXPECT_EQ(host.process.exitCode(), 0) << host.process.stderrText();
    const std::string log = ReadText(folder.file("device.log"));
    // The live pass misses what the server streamed while nobody was connected.
    size_t live = log.find("take: ");
    ASSERT_NE(live, std::string::npos) << log;
    std::string live_line = log.substr(live, log.find('\n', live) - live);
    EXPECT_NE(live_line.find("missing"), std::string::npos) << live_line;
    EXPECT_NE(live_line.find("retrieve to fill"), std::string::npos) << live_line;
    // The retrieval's pass fills it.
    size_t retrieved = log.find("take: ", live + 1);
    ASSERT_NE(retrieved, std::string::npos) << log;
    std::string retrieved_line = log.substr(retrieved, log.find('\n', retrieved) - retrieved);
    EXPECT_NE(retrieved_line.find("complete"), std::string::npos) << retrieved_line;
    EXPECT_NE(retrieved_line.find("filled by retrieval"), std::string::npos) << retrieved_line;
    EXPECT_EQ(retrieved_line.find("segments"), std::string::npos) << retrieved_line;
}

// A recording across a restart: the new server's ids begin again, and the take
// keys both runs one after the other.
TEST(Reconnect, ARecordingAcrossARestartKeysBothSegments) {
    REQUIRE_PROGRAMS();
    Serve first;
    ASSERT_TRUE(first.start(0));
    const int port = first.port;
    TempDir folder("kvrn-reconnect");
    Host host;
    ASSERT_TRUE(host.start(folder, "set server " + first.address() +
                                       "; start; wait characters 1 10; create 0; "
                                       "wait state streaming 10; record start; wait samples 60 10; "
                                       "status; wait state reconnecting 10; wait state streaming "
                                       "10; sleep 0.5; record stop; export-bvh take.bvh MT1:Hips; "
                                       "quit"));
    std::string line;
    Clock::time_point at;
    ASSERT_TRUE(host.nextLineStarting("streaming ", &line, &at)) << host.process.stderrText();
    ASSERT_TRUE(first.process.signal(SIGTERM));
    ASSERT_TRUE(first.process.wait(5000));
    ASSERT_TRUE(host.process.waitForStderr("kvrn-host: device: reconnecting", 5000));
    Serve second;
    ASSERT_TRUE(second.start(port));
    EXPECT_TRUE(host.process.wait(40000)) << host.process.stderrText();
    EXPECT_EQ(host.process.exitCode(), 0) << host.process.stderrText();

    const std::string log = ReadText(folder.file("device.log"));
    size_t at_take = log.find("take: ");
    ASSERT_NE(at_take, std::string::npos) << log;
    std::string take = log.substr(at_take, log.find('\n', at_take) - at_take);
    // "take: N frames in 2 segments (ids A..B, 1..C), complete": the second run
    // begins at id 1 again.
    int n = 0, a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    ASSERT_EQ(std::sscanf(take.c_str(), "take: %d frames in 2 segments (ids %d..%d, %d..%d)", &n,
                          &a0, &a1, &b0, &b1),
              5)
        << take;
    EXPECT_NE(take.find("complete"), std::string::npos) << take;
    EXPECT_EQ(b0, 1) << take;
    EXPECT_EQ(n, (a1 - a0 + 1) + (b1 - b0 + 1)) << take;
    // Neither segment was keyed over the other: the take holds every frame of both.
    bvh::Clip exported;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(folder.file("take.bvh"), &exported, &error)) << error;
    EXPECT_EQ(exported.frameCount(), static_cast<size_t>(n)) << take;
}

}  // namespace
