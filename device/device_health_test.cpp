// The device's stream health against a server that streams known ids at a
// known rate with known gaps, read the way host scripts read it: the device's
// read-only properties after UI idle. Reconnection against the in-process
// server: the backoff, a refused start, and stop ending the attempts.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/btexcept.h"
#include "device/device_test_harness.h"
#include "net/btsocket.h"
#include "testing/loopback.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;
using namespace devtest;
using KC = KVRNClass;
using Clock = std::chrono::steady_clock;

namespace {

KC::AnimationData OneChannel() {
    KC::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("Hips", "", {Channel(2, KC::XAxis, 0)}));
    return d;
}

FBProperty* Prop(KVRNDevice* d, const char* name) {
    FBProperty* p = d->PropertyList.Find(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
}

int IntProp(KVRNDevice* d, const char* name) {
    FBProperty* p = Prop(d, name);
    int v = -1;
    if (p != nullptr) {
        p->GetData(&v, sizeof v);
    }
    return v;
}

double DoubleProp(KVRNDevice* d, const char* name) {
    FBProperty* p = Prop(d, name);
    double v = -1;
    if (p != nullptr) {
        p->GetData(&v, sizeof v);
    }
    return v;
}

std::string TextProp(KVRNDevice* d, const char* name) {
    FBProperty* p = Prop(d, name);
    return p != nullptr ? p->AsString().str() : std::string();
}

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

TEST(DeviceHealth, CountersAgainstKnownIdsRateAndGaps) {
    DeviceHarness h;
    h.server.description = OneChannel();
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(
        h.pumpUntil([&] { return d->TEST_client()->isStreaming() && h.server.isStreaming(); }));

    // 100 frames a second for 2.5 s, ids 1 to 250, with gaps of 2 and 1, one
    // repeat and one pair swapped in the first second. Each frame leaves when it
    // is due by the clock; the loop reads between frames as the host's pass does.
    const double rate = 100;
    const int last = 250;
    std::vector<int> ids;
    for (int id = 1; id <= last; ++id) {
        if (id == 20 || id == 21 || id == 60) {
            continue;  // lost: 3
        }
        if (id == 40) {
            ids.push_back(41);  // 40 late: out of order, not lost
            ids.push_back(40);
            continue;
        }
        if (id == 41) {
            continue;
        }
        ids.push_back(id);
        if (id == 80) {
            ids.push_back(80);  // a duplicate
        }
    }
    KC::Timecode tc;
    tc.hours = 10;
    tc.minutes = 0;
    tc.seconds = 6;
    tc.frames = 23;
    const auto start = Clock::now();
    size_t next = 0;
    while (next < ids.size() && SecondsSince(start) < 30) {
        // Frames of one id leave together (the repeat); the clock counts ids.
        int id = ids[next];
        if (SecondsSince(start) >= (id - 1) / rate) {
            h.server.sendFrame(id, {static_cast<float>(id)}, tc);
            ++next;
        }
        h.server.pump();
        h.ioPass();
        std::this_thread::yield();
    }
    ASSERT_EQ(next, ids.size());
    ASSERT_TRUE(h.pumpUntil([&] { return d->TEST_health().lastFrameId() == last; }));
    h.uiIdle();

    EXPECT_EQ(IntProp(d, "Frames Received"), static_cast<int>(ids.size()));
    EXPECT_EQ(IntProp(d, "Frames Lost"), 3);
    EXPECT_EQ(IntProp(d, "Duplicate Frames"), 1);
    EXPECT_EQ(IntProp(d, "Out Of Order Frames"), 1);
    EXPECT_EQ(IntProp(d, "Last Frame Id"), last);
    EXPECT_EQ(TextProp(d, "Last Timecode"), "10:00:06:23");
    EXPECT_EQ(TextProp(d, "Connection State"), "streaming");
    EXPECT_EQ(TextProp(d, "Connection Address"), h.server.address());
    // The last second held frames 151 to 250, all there: 100 a second, within
    // what a busy machine's scheduling moves across the window's edges.
    double measured = DoubleProp(d, "Samples Per Second");
    RecordProperty("samples_per_second", std::to_string(measured));
    EXPECT_NEAR(measured, rate, 8) << TextProp(d, "Connection Status");
    EXPECT_GE(DoubleProp(d, "Last Frame Age"), 0);
    EXPECT_GE(DoubleProp(d, "Jitter P99"), DoubleProp(d, "Jitter Median"));
    EXPECT_NE(TextProp(d, "Connection Status").find(" \xC2\xB7 lost 3 \xC2\xB7 TC 10:00:06:23"),
              std::string::npos)
        << TextProp(d, "Connection Status");
    for (const char* name : {"Frames Received", "Samples Per Second", "Frames Lost"}) {
        EXPECT_TRUE(Prop(d, name)->IsReadOnly()) << name;
    }
}

TEST(DeviceHealth, ReconnectsWithACappedBackoffAndStopEndsTheAttempts) {
    DeviceHarness h;
    h.server.description = OneChannel();
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(h.connect());
    // The server goes away altogether: every attempt is refused.
    const std::string address = h.server.address();
    h.server.dropClients();
    h.server.setIsListening(false);
    const auto lost = Clock::now();
    std::vector<double> attempts;  // when each attempt began, after the loss
    kvrntest::StderrCapture capture;
    while (SecondsSince(lost) < 3.2) {
        long long before = d->TEST_connectAttempts();
        h.ioPass();
        if (d->TEST_connectAttempts() != before) {
            attempts.push_back(SecondsSince(lost));
        }
        std::this_thread::yield();
    }
    std::string err = capture.finish();
    EXPECT_EQ(d->TEST_health().state(), KVRNStreamHealth::kReconnecting);
    EXPECT_EQ(d->TEST_health().connectionsLost(), 1);
    // 0.25, then 0.5 after it, then every second: 0.25, 0.75, 1.75, 2.75.
    const double expected[] = {0.25, 0.75, 1.75, 2.75};
    ASSERT_EQ(attempts.size(), 4u) << err;
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i], expected[i]) << i;
        EXPECT_LT(attempts[i], expected[i] + 0.2) << i;
    }
    EXPECT_NE(err.find("Reconnecting to " + address + " in 0.25 s\n"), std::string::npos) << err;
    EXPECT_NE(err.find("in 1 s\n"), std::string::npos) << err;

    // Stop ends them: no attempt afterwards.
    EXPECT_FALSE(h.operation(kOpStop));
    h.uiIdle();
    EXPECT_EQ(TextProp(d, "Connection State"), "stopped");
    EXPECT_TRUE(d->TEST_jointCount() == 0);
    const long long attempts_at_stop = d->TEST_connectAttempts();
    const auto stopped = Clock::now();
    while (SecondsSince(stopped) < 1.2) {
        h.ioPass();
        std::this_thread::yield();
    }
    EXPECT_EQ(d->TEST_connectAttempts(), attempts_at_stop);
    EXPECT_FALSE(d->TEST_client()->_active);
}

TEST(DeviceHealth, AStartThatIsRefusedKeepsTryingUntilTheServerIsThere) {
    DeviceHarness h;
    h.server.description = OneChannel();
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    // A port with nothing listening yet.
    ASSERT_TRUE(h.server.listen());
    std::string address = h.server.address();
    int port = h.server.listeningPort();
    h.server.setIsListening(false);
    d->setServerAddr(address.c_str());
    auto start = Clock::now();
    EXPECT_TRUE(h.operation(kOpStart));
    EXPECT_LT(SecondsSince(start), 0.05);
    ASSERT_TRUE(
        h.pumpUntil([&] { return d->TEST_health().state() == KVRNStreamHealth::kReconnecting; }));
    h.uiIdle();
    EXPECT_EQ(TextProp(d, "Connection State"), "reconnecting");
    // The server appears on that port: the device finds it by itself.
    ASSERT_TRUE(h.server.listenOn(port));
    ASSERT_TRUE(h.pumpUntil(
        [&] { return d->TEST_client()->isStreaming() && OutputNode(d, "dummy") != nullptr; }));
    h.uiIdle();
    EXPECT_EQ(TextProp(d, "Connection State"), "streaming");
    EXPECT_TRUE(static_cast<bool>(d->Online));
    std::string log = TextProp(d, "Connection Event Log");
    EXPECT_NE(log.find("1 connecting " + address +
                       "\n2 connection failed\n3 reconnecting\n4 "
                       "reconnected " +
                       address + "\n"),
              std::string::npos)
        << log;
    EXPECT_GE(IntProp(d, "Connection Events"), 6);
}

// A server that never answers (its accept queue full, so the system drops the
// attempt): the attempt goes on in the background and no pass waits for it.
TEST(DeviceHealth, AnAttemptThatHangsHoldsNoPass) {
    BtSocket listener;
    int port = 0;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::vector<BtSocket> fillers(16);
    for (BtSocket& f : fillers) {
        ASSERT_TRUE(f.create());
        f.startConnect(address.c_str(), 4161);
        theExceptObj.clear();
    }
    // Whether the queue drops new attempts here, or the system refuses them.
    BtSocket probe;
    ASSERT_TRUE(probe.create());
    ASSERT_EQ(probe.startConnect(address.c_str(), 4161), BtSocket::kConnectStarted);
    bool answered = WaitFor([&] { return probe.connectProgress() != 0; }, 300);
    theExceptObj.clear();
    if (answered) {
        GTEST_SKIP() << "this system answers attempts beyond a full queue";
    }

    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    d->setServerAddr(address.c_str());
    auto begun = Clock::now();
    ASSERT_TRUE(h.operation(kOpStart));
    double slowest = SecondsSince(begun);
    const auto start = Clock::now();
    int passes = 0;
    while (SecondsSince(start) < 0.5) {
        auto t = Clock::now();
        h.ioPass();
        h.uiIdle();
        slowest = std::max(slowest, SecondsSince(t));
        ++passes;
    }
    RecordProperty("slowest_pass_ms", std::to_string(slowest * 1000));
    // A blocking attempt would hold one for its whole time-out (5 s).
    EXPECT_LT(slowest, 0.1) << "over " << passes << " passes";
    EXPECT_EQ(TextProp(d, "Connection State"), "connecting");
    EXPECT_TRUE(d->TEST_client()->isConnecting());
    EXPECT_FALSE(h.operation(kOpStop));
    EXPECT_FALSE(d->TEST_client()->isConnecting());
}

// The server's return: the same skeleton keeps the table, its nodes and the
// binding, reports the binding again and moves the model; another skeleton is
// applied as any new description is.
TEST(DeviceHealth, TheSameSkeletonKeepsItsBindingsAnotherIsAppliedAnew) {
    DeviceHarness h;
    KC::AnimationData hips;
    hips.channel_count = 3;
    hips.joints.push_back(
        Joint("MT1_Hips", "",
              {Channel(1, KC::XAxis, 0), Channel(1, KC::YAxis, 1), Channel(1, KC::ZAxis, 2)}));
    h.server.description = hips;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(h.connect());
    d->lock("test", false);
    d->createCharModel(0);
    d->unlock(false);
    FBModel* model = d->TEST_jointInfos()[0].model;
    ASSERT_NE(model, nullptr);
    FBAnimationNode* node = d->TEST_jointInfos()[0].trans_node;
    ASSERT_TRUE(h.sendFrame(1, {1, 2, 3}));

    h.server.dropClients();
    const size_t reports = h.server.attachment_reports.size();
    kvrntest::StderrCapture capture;
    ASSERT_TRUE(h.pumpUntil([&] { return d->TEST_health().connectionsLost() == 1; }));
    ASSERT_TRUE(
        h.pumpUntil([&] { return d->TEST_client()->isStreaming() && h.server.isStreaming(); }));
    ASSERT_TRUE(h.sendFrame(2, {4, 5, 6}));
    std::string err = capture.finish();
    EXPECT_NE(err.find("Same skeleton as before the connection was lost; bindings kept\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Creating animation nodes"), std::string::npos) << err;
    EXPECT_EQ(d->TEST_jointInfos()[0].model, model);
    EXPECT_EQ(d->TEST_jointInfos()[0].trans_node, node);
    EXPECT_NEAR(d->TEST_jointInfos()[0].translation[0], 4, 1e-6);
    // The server heard about the binding again (a restarted one knows none).
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.attachment_reports.size() > reports; }));
    EXPECT_EQ(h.server.attachment_reports.back().count("MT1_Hips"), 1u);

    // Another skeleton after the next loss: a new table, nothing bound.
    KC::AnimationData other = hips;
    other.joints[0].rest_offset = {0, 10, 0};
    h.server.description = other;
    h.server.dropClients();
    ASSERT_TRUE(h.pumpUntil([&] { return d->TEST_health().connectionsLost() == 2; }));
    ASSERT_TRUE(h.pumpUntil([&] {
        return d->TEST_client()->isStreaming() && !d->TEST_state().description_pending &&
               d->TEST_description().joints.size() == 1 &&
               d->TEST_description().joints[0].rest_offset[1] == 10;
    }));
    EXPECT_EQ(d->TEST_jointInfos()[0].model, nullptr);
}
