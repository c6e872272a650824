// A bounded load run: one server streaming a 31-joint, 96-channel skeleton at
// 120 frames per second for 2 s to 32 clients over loopback, one of which
// stops reading. Server and clients share the test thread and take turns, so
// a server that waited for the stalled client would stop the run.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/btexcept.h"
#include "protocol/kvrn.h"
#include "testing/loopback.h"
#include "testing/quiet_peers.h"
#include "testing/stderr_capture.h"

namespace {

using kvrntest::waitUntil;
using Clock = std::chrono::steady_clock;

typedef KVRNClass::AnimationData AnimationData;
typedef KVRNClass::Timecode Timecode;

// Checks every frame as it arrives: ids consecutive from 1, every value the
// one the server put there.
class LoadClient : public kvrntest::QuietClient {
  public:
    int last = 0;
    int received = 0;
    int faults = 0;

  protected:
    void _error(const char*) override { ++faults; }
    void _frameReceived(int id, const std::vector<float>& values, const Timecode& tc) override {
        if (id != last + 1 || values.size() != 96u || values[95] != float(id) ||
            tc.frames != id % 120) {
            ++faults;
        }
        last = id;
        ++received;
    }
};

TEST(KVRNLoad, ThirtyTwoClientsAtOneHundredTwentyHertz) {
    const int kClients = 32;
    const int kFrames = 240;  // 2 s at 120 Hz
    kvrntest::QuietServer server;
    server.description = kvrntest::BinaryTreeSkeleton();
    ASSERT_TRUE(server.listen());
    server.setIsOnLine(true);

    std::vector<std::unique_ptr<LoadClient>> clients;
    auto pumpAll = [&](bool includeStalled) {
        int n = 0;
        while (n < 1000 && server.checkForEvent(false)) {
            ++n;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            if (includeStalled || i + 1 != size_t(kClients)) {
                clients[i]->drain();
            }
        }
    };
    // One at a time: the listen backlog is 5.
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new LoadClient);
        ASSERT_TRUE(clients.back()->connect(server.address().c_str()));
        ASSERT_TRUE(waitUntil([&] {
            pumpAll(true);
            return server.clientCount() == clients.size();
        }));
    }
    ASSERT_TRUE(waitUntil([&] {
        pumpAll(true);
        return server.clientCount() == size_t(kClients) &&
               std::all_of(clients.begin(), clients.end(),
                           [](const std::unique_ptr<LoadClient>& c) { return c->channels == 96; });
    }));
    for (auto& c : clients) {
        c->beginStreaming();
    }
    ASSERT_TRUE(waitUntil([&] {
        pumpAll(true);
        return server.isStreaming() &&
               std::all_of(clients.begin(), clients.end(),
                           [](const std::unique_ptr<LoadClient>& c) { return c->isStreaming(); });
    }));

    // The last client stops reading; small buffers make its queue fill within
    // the run instead of after megabytes.
    LoadClient& stalled = *clients.back();
    server.client(kClients - 1)->connection.socket().setSendBufferSize(4096);
    stalled.connection().socket().setReceiveBufferSize(4096);

    std::vector<float> values(96, 0.0f);
    double slowestSendMs = 0;
    int lateDeliveries = 0;
    auto start = Clock::now();
    kvrntest::StderrCapture capture;
    for (int id = 1; id <= kFrames; ++id) {
        // Keep the 120 Hz schedule, serving the clients while waiting.
        auto due = start + std::chrono::microseconds(1000000LL * (id - 1) / 120);
        while (Clock::now() < due) {
            pumpAll(false);
        }
        for (int c = 0; c < 96; ++c) {
            values[c] = c == 95 ? float(id) : float(c) * 0.5f;
        }
        Timecode tc;
        tc.hours = 10;
        tc.minutes = 0;
        tc.seconds = static_cast<uint8_t>(id / 120);
        tc.frames = static_cast<uint8_t>(id % 120);
        auto before = Clock::now();
        server.sendFrame(id, values, tc);
        slowestSendMs =
            std::max(slowestSendMs,
                     std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        // Every healthy client has the frame before the next one is due.
        bool delivered = waitUntil(
            [&] {
                pumpAll(false);
                for (int i = 0; i + 1 < kClients; ++i) {
                    if (clients[i]->last != id) {
                        return false;
                    }
                }
                return true;
            },
            2000);
        if (!delivered) {
            ++lateDeliveries;
        }
    }
    std::string err = capture.finish();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(lateDeliveries, 0);
    for (int i = 0; i + 1 < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(clients[i]->received, kFrames);
        EXPECT_EQ(clients[i]->last, kFrames);
        EXPECT_EQ(clients[i]->faults, 0);
    }
    EXPECT_NE(err.find("KVRN: client busy -- not sending frame "), std::string::npos);
    // The stalled client missed frames but was neither dropped nor waited for.
    EXPECT_LT(stalled.received, kFrames);
    EXPECT_EQ(server.clientCount(), size_t(kClients));
    EXPECT_TRUE(server.client(kClients - 1)->streaming);
    EXPECT_EQ(server.errorCount, 0);
    size_t busy = 0;
    for (size_t at = err.find("KVRN: client busy"); at != std::string::npos;
         at = err.find("KVRN: client busy", at + 1)) {
        ++busy;
    }
    std::cout << "load: " << kFrames << " frames to " << kClients << " clients in " << seconds
              << " s; slowest sendFrame " << slowestSendMs << " ms; stalled client skipped " << busy
              << " frames\n";
}

}  // namespace
