// The stream-health unit on its own: id accounting, rate, jitter, age, the
// state's events and the status line, with times chosen by the test.
#include "device/devicekvrn_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = KVRNStreamHealth::State;

KVRNClass::Timecode Tc(int h, int m, int s, int f) {
    KVRNClass::Timecode tc;
    tc.hours = static_cast<uint8_t>(h);
    tc.minutes = static_cast<uint8_t>(m);
    tc.seconds = static_cast<uint8_t>(s);
    tc.frames = static_cast<uint8_t>(f);
    return tc;
}

std::vector<std::string> Events(const KVRNStreamHealth& h, long long from = 1) {
    std::vector<std::string> out;
    for (long long n = from; n <= h.eventCount(); ++n) {
        const char* e = h.event(n);
        out.push_back(e != nullptr ? e : "(dropped)");
    }
    return out;
}

TEST(StreamHealth, IdsCountGapsDuplicatesAndLateArrivals) {
    struct Case {
        const char* what;
        std::vector<int> ids;
        long long lost, duplicates, out_of_order;
        int last;
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4}, 0, 0, 0, 4},
        {"not from 1", {500, 501, 502}, 0, 0, 0, 502},
        {"one gap", {1, 2, 5, 6}, 2, 0, 0, 6},
        {"several gaps", {10, 12, 15, 16, 20}, 1 + 2 + 3, 0, 0, 20},
        {"repeat of the last", {1, 2, 2, 3}, 0, 1, 0, 3},
        {"repeat of an older one", {1, 2, 3, 4, 2}, 0, 1, 0, 2},
        {"late one fills its gap", {1, 2, 4, 3, 5}, 0, 0, 1, 5},
        {"late one, then again", {1, 3, 2, 2}, 0, 1, 1, 2},
        {"far older than remembered", {1, 5000, 2}, 4998, 0, 1, 2},
        {"jump beyond the window, then an id in it", {1, 3000, 2999, 2999}, 2997, 1, 1, 2999},
    };
    for (const Case& c : cases) {
        KVRNStreamHealth h;
        h.start(KVRNStreamHealth::kStreaming, "a", 0);
        double t = 0;
        for (int id : c.ids) {
            h.frameReceived(id, KVRNClass::Timecode(), t += 0.01);
        }
        EXPECT_EQ(h.framesReceived(), static_cast<long long>(c.ids.size())) << c.what;
        EXPECT_EQ(h.framesLost(), c.lost) << c.what;
        EXPECT_EQ(h.duplicates(), c.duplicates) << c.what;
        EXPECT_EQ(h.outOfOrder(), c.out_of_order) << c.what;
        EXPECT_EQ(h.lastFrameId(), c.last) << c.what;
    }
}

TEST(StreamHealth, ANewConnectionContinuesOrBeginsTheIds) {
    KVRNStreamHealth h;
    h.start(KVRNStreamHealth::kStreaming, "a", 0);
    for (int id = 1; id <= 100; ++id) {
        h.frameReceived(id, KVRNClass::Timecode(), id * 0.01);
    }
    // The server kept running while the connection was down: what it sent
    // meanwhile is lost.
    h.connectionMade();
    h.frameReceived(131, KVRNClass::Timecode(), 2.0);
    EXPECT_EQ(h.framesLost(), 30);
    // The server restarted: its ids begin again, which is neither late nor lost.
    h.connectionMade();
    h.frameReceived(1, KVRNClass::Timecode(), 3.0);
    h.frameReceived(2, KVRNClass::Timecode(), 3.01);
    h.frameReceived(4, KVRNClass::Timecode(), 3.02);
    EXPECT_EQ(h.framesLost(), 31);
    EXPECT_EQ(h.outOfOrder(), 0);
    EXPECT_EQ(h.duplicates(), 0);
    EXPECT_EQ(h.framesReceived(), 104);
    // Without a new connection, ids going back are late arrivals.
    h.frameReceived(1, KVRNClass::Timecode(), 3.03);
    EXPECT_EQ(h.duplicates(), 1);
    // A start clears everything.
    h.start(KVRNStreamHealth::kConnecting, "a", 4);
    EXPECT_EQ(h.framesReceived(), 0);
    EXPECT_EQ(h.framesLost(), 0);
    EXPECT_FALSE(h.hasFrame());
    EXPECT_LT(h.lastFrameAge(4), 0);
}

TEST(StreamHealth, RateOverTheLastSecond) {
    KVRNStreamHealth h;
    h.start(KVRNStreamHealth::kStreaming, "a", 0);
    EXPECT_EQ(h.rate(0), 0);
    {
        // Two frames read in one pass say nothing of the rate yet.
        KVRNStreamHealth g;
        g.start(KVRNStreamHealth::kStreaming, "a", 0);
        g.frameReceived(1, KVRNClass::Timecode(), 1.0);
        g.frameReceived(2, KVRNClass::Timecode(), 1.0001);
        EXPECT_EQ(g.rate(1.0002), 0);
    }
    // 120 frames a second for two seconds, from t = 10.
    const double period = 1.0 / 120;
    double t = 10;
    for (int id = 1; id <= 240; ++id) {
        t = 10 + (id - 1) * period;
        h.frameReceived(id, KVRNClass::Timecode(), t);
        if (id == 61) {
            // Half a second in: the young stream's own span.
            EXPECT_NEAR(h.rate(t), 120, 0.01);
        }
    }
    EXPECT_NEAR(h.rate(t + period / 2), 120, 0.01);  // no arrival on the window's edge
    EXPECT_NEAR(h.lastFrameAge(t + 0.25), 0.25, 1e-9);
    // The frames stop: the rate falls with the frames leaving the window.
    EXPECT_NEAR(h.rate(t + 0.5), 60, 1.01);
    EXPECT_EQ(h.rate(t + 1.0), 0);
    // After a pause the stream is measured from its resumption.
    for (int k = 0; k < 30; ++k) {
        h.frameReceived(241 + k, KVRNClass::Timecode(), t + 5 + k * 0.01);
    }
    EXPECT_NEAR(h.rate(t + 5 + 0.29), 100, 0.01);
}

TEST(StreamHealth, RateOfAStreamFasterThanTheRingHolds) {
    KVRNStreamHealth h;
    h.start(KVRNStreamHealth::kStreaming, "a", 0);
    double t = 0;
    const int n = KVRNStreamHealth::kArrivalCapacity * 3;
    for (int id = 1; id <= n; ++id) {
        t = 1 + id * 0.0001;  // 10 kHz for 0.6 s, then a further check below
        h.frameReceived(id, KVRNClass::Timecode(), t);
    }
    for (int id = n + 1; id <= n + 12000; ++id) {
        t = 1 + id * 0.0001;
        h.frameReceived(id, KVRNClass::Timecode(), t);
    }
    EXPECT_NEAR(h.rate(t), 10000, 10);
}

TEST(StreamHealth, JitterIsTheSpreadOfTheIntervals) {
    {
        KVRNStreamHealth h;
        h.start(KVRNStreamHealth::kStreaming, "a", 0);
        double median = -1, p99 = -1;
        h.jitter(0, &median, &p99);
        EXPECT_EQ(median, 0);
        EXPECT_EQ(p99, 0);
        for (int id = 1; id <= 100; ++id) {
            h.frameReceived(id, KVRNClass::Timecode(), 5 + id * 0.01);
        }
        h.jitter(6.0, &median, &p99);
        EXPECT_NEAR(median, 0, 1e-6);
        EXPECT_NEAR(p99, 0, 1e-6);
    }
    {
        // Frames read two at a time by a 60 Hz pass: intervals alternate
        // between 0 and 1/60 s, 1/120 s off the mean either way.
        KVRNStreamHealth h;
        h.start(KVRNStreamHealth::kStreaming, "a", 0);
        double t = 0;
        for (int id = 1; id <= 121; ++id) {
            t = 5 + ((id - 1) / 2) / 60.0;
            h.frameReceived(id, KVRNClass::Timecode(), t);
        }
        double median = 0, p99 = 0;
        h.jitter(t, &median, &p99);
        EXPECT_NEAR(median, 1000.0 / 120, 0.01);
        EXPECT_NEAR(p99, 1000.0 / 120, 0.01);
    }
    {
        // One stall among regular frames shows in the 99th percentile only.
        KVRNStreamHealth h;
        h.start(KVRNStreamHealth::kStreaming, "a", 0);
        double t = 5;
        for (int id = 1; id <= 100; ++id) {
            t += id == 50 ? 0.1 : 0.005;
            h.frameReceived(id, KVRNClass::Timecode(), t);
        }
        double median = 0, p99 = 0;
        h.jitter(t, &median, &p99);
        EXPECT_LT(median, 1.0);
        EXPECT_GT(p99, 90.0);
    }
}

TEST(StreamHealth, StateChangesBecomeEvents) {
    KVRNStreamHealth h;
    h.start(KVRNStreamHealth::kConnecting, "127.0.0.1:4161", 1);
    h.setState(KVRNStreamHealth::kConnected, 1.1);
    h.setState(KVRNStreamHealth::kConnected, 1.2);  // no change, no event
    h.setState(KVRNStreamHealth::kOnLine, 1.3);
    h.setState(KVRNStreamHealth::kStreaming, 1.4);
    EXPECT_EQ(h.state(), KVRNStreamHealth::kStreaming);
    EXPECT_NEAR(h.timeInState(2.4), 1.0, 1e-9);
    h.setState(KVRNStreamHealth::kReconnecting, 3);
    // A poll that read the header and the notices at once.
    h.setState(KVRNStreamHealth::kStreaming, 5);
    h.setState(KVRNStreamHealth::kRetrieving, 6);
    h.setState(KVRNStreamHealth::kConnected, 7);
    h.setState(KVRNStreamHealth::kStopped, 8);
    h.start(KVRNStreamHealth::kConnecting, "10.0.0.9", 9);
    std::vector<std::string> first = {
        "connecting 127.0.0.1:4161",
        "connected 127.0.0.1:4161",
        "on line",
        "streaming",
        "connection lost",
        "reconnecting",
        "reconnected 127.0.0.1:4161",
        "streaming",
        "retrieving",
        "off line",
        "stopped",
    };
    EXPECT_EQ(Events(h), std::vector<std::string>{"connecting 10.0.0.9"});
    h.setState(KVRNStreamHealth::kReconnecting, 10);
    EXPECT_EQ(Events(h, 2), (std::vector<std::string>{"connection failed", "reconnecting"}));
    EXPECT_EQ(h.connectionsLost(), 0);

    // The run before the second start, replayed, and the events it made.
    KVRNStreamHealth g;
    g.start(KVRNStreamHealth::kConnecting, "127.0.0.1:4161", 1);
    const State steps[] = {KVRNStreamHealth::kConnected, KVRNStreamHealth::kOnLine,
                           KVRNStreamHealth::kStreaming, KVRNStreamHealth::kReconnecting,
                           KVRNStreamHealth::kStreaming, KVRNStreamHealth::kRetrieving,
                           KVRNStreamHealth::kConnected, KVRNStreamHealth::kStopped};
    for (State s : steps) {
        g.setState(s, 2);
    }
    EXPECT_EQ(Events(g), first);
    EXPECT_EQ(g.connectionsLost(), 1);
}

TEST(StreamHealth, OnlyTheLastEventsAreKept) {
    KVRNStreamHealth h;
    h.start(KVRNStreamHealth::kConnecting, "a", 0);
    for (int k = 0; k < 40; ++k) {
        h.setState(k % 2 ? KVRNStreamHealth::kStreaming : KVRNStreamHealth::kOnLine, k);
    }
    EXPECT_EQ(h.eventCount(), 1 + 40 + 1);  // connecting, connected, then one per change
    EXPECT_EQ(h.event(0), nullptr);
    EXPECT_EQ(h.event(h.eventCount() - KVRNStreamHealth::kEventCapacity), nullptr);
    ASSERT_NE(h.event(h.eventCount() - KVRNStreamHealth::kEventCapacity + 1), nullptr);
    EXPECT_STREQ(h.event(h.eventCount()), "streaming");
    EXPECT_EQ(h.event(h.eventCount() + 1), nullptr);
}

TEST(StreamHealth, StatusLine) {
    KVRNStreamHealth h;
    EXPECT_EQ(h.statusLine(0), "stopped");
    h.start(KVRNStreamHealth::kConnecting, "127.0.0.1:4161", 0);
    EXPECT_EQ(h.statusLine(0), "connecting 127.0.0.1:4161");
    h.setState(KVRNStreamHealth::kStreaming, 0);
    double t = 0;
    // 120 a second; in the last second 120 ids, of which three never came.
    for (int id = 1; id <= 130; ++id) {
        t = 1 + id / 120.0;
        if (id != 50 && id != 51 && id != 52) {
            h.frameReceived(id, Tc(10, 0, 6, 23), t);
        }
    }
    t += 0.5 / 120;  // between arrivals: no frame on the window's edge
    EXPECT_EQ(h.statusLine(t),
              "streaming 127.0.0.1:4161 \xC2\xB7 117.0 fps \xC2\xB7 lost 3 \xC2\xB7 TC "
              "10:00:06:23 \xC2\xB7 frame 130");
    h.frameReceived(131, KVRNClass::Timecode(), t + 0.001);
    EXPECT_NE(h.statusLine(t).find("TC --:--:--:--"), std::string::npos);
    EXPECT_EQ(KVRNFormatTimecode(Tc(1, 2, 3, 4)), "01:02:03:04");
    // A long address is cut, never overrun.
    std::string address(300, 'x');
    h.setAddress(address.c_str());
    EXPECT_EQ(std::string(h.address()).size(), KVRNStreamHealth::kAddressSize - 1u);
}

}  // namespace
