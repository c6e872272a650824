// kvrn-serve as a separate process, read by a real protocol client over
// loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "apps/server/clip_description.h"
#include "apps/server/serve_rules.h"
#include "bvh/bvh.h"
#include "math/btangles.h"
#include "net/btsocket.h"
#include "protocol/kvrn.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kSample;
using kvrntest::kServe;
using kvrntest::Sample;

using Clock = std::chrono::steady_clock;

// A protocol client that records everything the server sends.
class TestClient : public KVRNClient {
  public:
    // One frame as it arrived. The at field is the local time of receipt, and retrieving tells a
    // replayed frame from a live one, since both kinds go into the same list.
    struct Frame {
        int id;
        std::vector<float> values;
        Timecode timecode;
        Clock::time_point at;
        bool retrieving;
    };

    ~TestClient() override = default;

    // Returns only once a description has been handled too, so a test can read description right
    // after it. Streaming is not begun here; each test asks for it when it is ready.
    bool open(int port) {
        std::string address = "127.0.0.1:" + std::to_string(port);
        return connect(address.c_str()) &&
               pumpUntil([&] { return isConnected() && descriptions > 0; }, 5000);
    }

    // Handles whatever arrives until COND holds; false after timeoutMs.
    bool pumpUntil(const std::function<bool()>& cond, int timeoutMs) {
        // The deadline is fixed once, so time spent handling events counts against it and a steady
        // stream cannot push it back.
        auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Drains what has already arrived without blocking. COND is tested before each event,
            // so handling stops at the event that makes it true and later ones stay for the next
            // pump. The cap of 100000 lets the deadline be looked at even when events never run
            // out.
            for (int n = 0; n < 100000 && !cond() && checkForEvent(false); ++n) {
            }
            if (cond()) {
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // After a close nothing more can arrive, so waiting out the rest of the time would be
            // useless. COND gets one last look, because it may depend on the clock.
            if (left <= 0 || closed) {
                return cond();
            }
            // Sleeps until the socket has data, for at most 50 ms at a time, so a condition that
            // depends on the clock and not on an event is looked at again even when the server is
            // silent.
            pollfd p{connection().socket().fd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
    }
    // Handles what arrives for MS milliseconds.
    void pumpFor(int ms) {
        // A condition that never holds makes pumpUntil run to its deadline; a close by the server
        // still ends it early.
        pumpUntil([] { return false; }, ms);
    }

    bool established = false;
    // Set by the protocol callback; pumpUntil gives up early once it is true.
    bool closed = false;
    // Counts descriptions and does not just flag them; open() waits for the first.
    int descriptions = 0;
    AnimationData description;
    // Live and replayed frames in order of arrival. The vector grows during every pump, so a
    // reference into it must not be kept across one.
    std::vector<Frame> frames;
    // Every change of the on-line, streaming and retrieving states, in order. Tests look at the
    // last entry to see which change came latest.
    std::vector<std::string> events;
    JointAttachments attachments;
    JointPropertyValues properties;
    std::vector<std::string> errors;

  protected:
    void _connectionEstablished() override { established = true; }
    void _connectionClosed() override { closed = true; }
    void _error(const char* message) override { errors.push_back(message); }
    void _animationChanged(const AnimationData& data) override {
        description = data;
        ++descriptions;
    }
    // The three state callbacks carry no value, so each asks the base class for the new state and
    // stores it as a word.
    void _onLineChanged() override { events.push_back(isOnLine() ? "online" : "offline"); }
    void _streamingChanged() override {
        events.push_back(isStreaming() ? "streaming" : "not streaming");
    }
    void _retrievingChanged() override {
        events.push_back(isRetrieving() ? "retrieving" : "not retrieving");
    }
    void _attachJoint(const std::string& joint, const std::string& model) override {
        attachments[joint] = model;
    }
    // Kept by joint and then by property name, so a later value for the same pair replaces the
    // earlier one.
    void _setJointPropertyValue(const JointPropertyValue& v) override {
        properties[v.joint_name][v.property_name] = v.value;
    }
    void _frameReceived(int frameId, const std::vector<float>& values,
                        const Timecode& timecode) override {
        // The retrieving state is taken at the moment of arrival, because it will have changed
        // again by the time a test looks at the frame.
        frames.push_back({frameId, values, timecode, Clock::now(), isRetrieving()});
    }
    void _markReceived(const MarkData&) override {}
};

// kvrn-serve on a free port, started from KVRN_BIN_DIR.
struct Server : kvrntest::ServeProcess {
    // The server reads its commands by line, so the newline is added here.
    bool say(const std::string& command) { return process.writeStdin(command + "\n"); }
    // A missing line is a non-fatal failure: the test goes on, and the message carries the
    // server's stderr to explain it. Callers may therefore ignore the result.
    bool expectLine(const std::string& text, int timeoutMs = 5000) {
        bool ok = process.waitForLineContaining(text, timeoutMs);
        EXPECT_TRUE(ok) << "no line with \"" << text << "\"; stderr: " << process.stderrText();
        return ok;
    }
};

// The clip's frame at the zero-based index f, as the floats a client receives, so the two can be
// compared for exact equality. Frame ids begin at 1, so on the first pass id 1 goes with
// ClipFrame(0).
std::vector<float> ClipFrame(size_t f) {
    const auto& src = Sample().frames[f];
    return std::vector<float>(src.begin(), src.end());
}

// ---- the description ----

TEST(ServeDescription, RotationOrderMatchesBvhForEveryChannelOrder) {
    const bvh::Channel X = bvh::Channel::Xrotation, Y = bvh::Channel::Yrotation,
                       Z = bvh::Channel::Zrotation;
    const std::vector<std::vector<bvh::Channel>> orders = {
        {X, Y, Z}, {X, Z, Y}, {Y, Z, X}, {Y, X, Z}, {Z, X, Y},
        {Z, Y, X}, {Z, X},    {Y},       {}};  // and subsets: absent axes are zero
    // A fixed seed, so a failing trial comes up again on the next run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-170, 170);
    for (const auto& order : orders) {
        bvh::Joint j;
        j.channels = {bvh::Channel::Xposition};  // positions do not disturb the order
        for (bvh::Channel c : order) {
            j.channels.push_back(c);
        }
        // The wire order names all three axes even for a joint with fewer rotation channels, or
        // none.
        std::vector<KVRNClass::Axis> wire = kvrnserve::RotationOrderFor(j);
        ASSERT_EQ(wire.size(), 3u);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> values(j.channels.size());
            // Indexed by axis and not by channel position. An axis without a channel keeps its
            // zero, so its place in the completed order makes no difference to the result.
            float radians[3] = {0, 0, 0};
            for (size_t i = 0; i < values.size(); ++i) {
                // Channel 0 is the X position put in front above; the other values are random
                // angles in degrees.
                values[i] = i == 0 ? 5.0 : angle(rng);
                if (bvh::IsRotation(j.channels[i])) {
                    radians[bvh::ChannelAxis(j.channels[i])] =
                        static_cast<float>(values[i] * M_PI / 180.0);
                }
            }
            // The device composes in the wire order taken in reverse.
            const int reversed[3] = {wire[2], wire[1], wire[0]};
            Bt3X3FloatMat device = BtComposeRotationMatrix(radians, reversed);
            bvh::Mat3 reader = bvh::ChannelRotation(j, values.data());
            // Row vectors on one side, column vectors on the other: transposes.
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    EXPECT_NEAR(device[r][c], reader.m[c][r], 1e-5)
                        << bvh::RotationAxes(j) << " trial " << trial;
                }
            }
        }
    }
}

// A name gets the .bvh suffix only if it lacks one. Anything with a separator, a double dot or a
// line break gives an empty result and a reason, and so do the empty name and a single dot.
TEST(ServeDescription, SaveNameRules) {
    std::string why;
    EXPECT_EQ(kvrnserve::SaveFileName("take1", &why), "take1.bvh");
    EXPECT_EQ(kvrnserve::SaveFileName("take1.bvh", &why), "take1.bvh");
    for (const char* bad : {"", "..", ".", "../x", "a/b", "/abs", "a\\b", "x..y", "a\nb"}) {
        EXPECT_EQ(kvrnserve::SaveFileName(bad, &why), "") << bad;
        EXPECT_FALSE(why.empty());
    }
}

// ---- the process ----

TEST(ServeProcess, GreetingCarriesSkeletonPropertiesAttachmentsAndFrames) {
    Server server;
    // One option of each kind that reaches a client in its greeting: a fixed timecode, two
    // properties and an attachment.
    ASSERT_TRUE(server.start({"--loop", "--timecode", "01:02:03:04", "--property", "Hips:Color=red",
                              "--property", "lhand:Grip=0.5", "--attach", "rhand=Prop1"}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    const auto& d = client.description;
    const bvh::Clip& clip = Sample();
    ASSERT_EQ(d.joints.size(), clip.joints.size());
    EXPECT_EQ(d.channel_count, 96);
    EXPECT_EQ(d.joints[0].name, "Hips");
    EXPECT_EQ(d.joints[0].parent_name, "");
    // ZYX in the file: the wire order is its reverse.
    EXPECT_EQ(d.joints[0].rotation_order,
              (std::vector<KVRNClass::Axis>{KVRNClass::XAxis, KVRNClass::YAxis, KVRNClass::ZAxis}));
    // The root has six channels: indices 0 to 2 translate and 3 to 5 rotate. The transforms keep
    // the file's order, so the first rotation is Z although rotation_order begins with X.
    ASSERT_EQ(d.joints[0].transforms.size(), 6u);
    EXPECT_EQ(d.joints[0].transforms[0].type, KVRNClass::Translation);
    EXPECT_EQ(d.joints[0].transforms[3].type, KVRNClass::Rotation);
    EXPECT_EQ(d.joints[0].transforms[3].axis, KVRNClass::ZAxis);
    // Runs on across all joints: channel numbers are consecutive through the whole skeleton, and
    // they are the indices into a frame's values.
    int channel = 0;
    for (size_t i = 0; i < d.joints.size(); ++i) {
        const bvh::Joint& j = clip.joints[i];
        EXPECT_EQ(d.joints[i].name, j.name);
        // A root has a negative parent index in the clip and an empty parent name on the wire.
        EXPECT_EQ(d.joints[i].parent_name, j.parent < 0 ? "" : clip.joints[j.parent].name);
        EXPECT_FLOAT_EQ(d.joints[i].rest_offset[1], static_cast<float>(j.offset.y));
        ASSERT_EQ(d.joints[i].transforms.size(), j.channels.size());
        for (const auto& t : d.joints[i].transforms) {
            EXPECT_EQ(t.channel, channel++);
        }
    }
    // An end site travels as a joint of its own, named after its parent with _End added. It has an
    // offset but no channels, hence no transforms.
    int end = clip.findJoint("LeftToe_End");
    ASSERT_GE(end, 0);
    EXPECT_EQ(d.joints[end].parent_name, "LeftToe");
    EXPECT_TRUE(d.joints[end].transforms.empty());

    // The maps are read right after this wait, so attachments and properties have to arrive before
    // the on-line notice does.
    ASSERT_TRUE(client.pumpUntil([&] { return client.isOnLine(); }, 5000));
    EXPECT_EQ(client.attachments, (KVRNClass::JointAttachments{{"rhand", "Prop1"}}));
    EXPECT_EQ(client.properties["Hips"]["Color"], "red");
    EXPECT_EQ(client.properties["lhand"]["Grip"], "0.5");

    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 5; }, 5000));
    EXPECT_TRUE(client.isStreaming());
    // The ids begin at 1 for this client, which holds only if the clip does not run before
    // somebody streams. With 120 / 29.97 = 4.004 frames per label, ids 1 to 4 share frame field 4
    // and id 5 moves on to 5.
    for (int i = 0; i < 5; ++i) {
        const auto& f = client.frames[static_cast<size_t>(i)];
        EXPECT_EQ(f.id, i + 1);
        EXPECT_EQ(f.values, ClipFrame(static_cast<size_t>(i)));
        EXPECT_EQ(f.timecode.hours, 1);
        EXPECT_EQ(f.timecode.minutes, 2);
        EXPECT_EQ(f.timecode.seconds, 3);
        // The 120 Hz clip at the default 29.97: four frames per label.
        EXPECT_EQ(f.timecode.frames, i < 4 ? 4 : 5);
    }
    // Attachments a client reports are printed.
    ASSERT_TRUE(client.jointAttached("lhand", "Cup"));
    // The server's console is the only place where what it received from the client can be seen.
    server.expectLine("attach lhand Cup");
    ASSERT_TRUE(client.flush());
    server.expectLine("flush");
    ASSERT_TRUE(client.sendMark(KVRNClass::MarkStart, 2, "mb record"));
    server.expectLine("mark start 2 mb record");
}

// Frames and labels run at the same rate here, so each frame moves the timecode on by exactly one
// label, and the range is chosen to cross a tenth minute.
TEST(ServeProcess, TimecodeRateStartAndStatusWithDropFrame) {
    Server server;
    // Started off line, so the first status is read before any frame has gone out and can still
    // show the starting label.
    ASSERT_TRUE(server.start({"--offline", "--rate", "29.97", "--frames", "4", "--timecode-rate",
                              "29.97df", "--timecode-start", "00:09:59;28"}));
    server.expectLine(
        "timecode 29.97df drop-frame from 00:09:59;28, 29.97 Hz frames: one label per stream "
        "frame");
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(server.say("status"));
    server.expectLine("next frame id 1, timecode 00:09:59;28, kept 0 frames");
    // Asked for while off line, so that the client is already waiting when "online" starts
    // playback and gets the frame with id 1.
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(server.say("online"));
    server.expectLine("playing from the first frame of the clip, frame id 1, timecode 00:09:59;28");
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 4; }, 5000));
    // Drop-frame counting skips labels 00 and 01 at the start of each minute except every tenth.
    // Minute 10 is such an exception, so 00:09:59;29 is followed by 00:10:00;00 and not by ;02.
    const int want[4][4] = {{0, 9, 59, 28}, {0, 9, 59, 29}, {0, 10, 0, 0}, {0, 10, 0, 1}};
    for (size_t i = 0; i < 4; ++i) {
        const KVRNClass::Timecode& tc = client.frames[i].timecode;
        EXPECT_EQ((std::vector<int>{tc.hours, tc.minutes, tc.seconds, tc.frames}),
                  std::vector<int>(want[i], want[i] + 4))
            << i;
    }
    server.expectLine("playback ended after 4 frames");
    // Four frames used ;28, ;29, ;00 and ;01, so the next label is 00:10:00;02 and the next id is
    // 5.
    ASSERT_TRUE(server.say("status"));
    server.expectLine("next frame id 5, timecode 00:10:00;02");
}

// A server that slept a fixed time after each frame would fall behind a little every time. Ten
// seconds are long enough for such an error to add up past the bound.
TEST(ServeProcess, FramesFollowTheClockWithoutDrift) {
    Server server;
    ASSERT_TRUE(server.start({"--loop", "--rate", "120"}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return !client.frames.empty(); }, 5000));
    // A copy, because the pump below appends to frames and may move its storage.
    const auto first = client.frames.front();
    // The condition is only the clock, so this collects frames for ten seconds; the 12 s limit is
    // not meant to be reached.
    client.pumpUntil([&] { return Clock::now() - first.at >= std::chrono::seconds(10); }, 12000);
    ASSERT_GT(client.frames.size(), 100u);
    const auto& last = client.frames.back();
    double seconds = std::chrono::duration<double>(last.at - first.at).count();
    // Over 10 s this gives 1200, so the ids must have advanced by 1198 to 1202. Both ends use the
    // time of receipt, and the two frames of slack cover its jitter.
    double expected = seconds * 120.0;
    EXPECT_NEAR(last.id - first.id, expected, 2.0) << "over " << seconds << " s";
    // The count could be right with frames lost and others sent twice, so each id must also follow
    // the one before it.
    for (size_t i = 1; i < client.frames.size(); ++i) {
        ASSERT_EQ(client.frames[i].id, client.frames[i - 1].id + 1) << "at " << i;
    }
}

// With two characters the joint list is the clip's skeleton twice, one copy after the other. Index
// n is the second root, and its channels start at 96, after all those of the first.
TEST(ServeProcess, SeveralCharactersAreCopiesUnderPrefixes) {
    Server server;
    ASSERT_TRUE(server.start({"--characters", "2", "--loop"}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    const auto& d = client.description;
    const size_t n = Sample().joints.size();
    ASSERT_EQ(d.joints.size(), 2 * n);
    EXPECT_EQ(d.channel_count, 192);
    EXPECT_EQ(d.joints[0].name, "MT1_Hips");
    EXPECT_EQ(d.joints[n].name, "MT2_Hips");
    EXPECT_EQ(d.joints[n].parent_name, "");
    EXPECT_EQ(d.joints[n + 1].parent_name, "MT2_Hips");
    EXPECT_EQ(d.joints[n].transforms[0].channel, 96);
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return !client.frames.empty(); }, 5000));
    // Both copies play the same clip frame at the same time, so the two halves of the 192 values
    // are equal.
    const auto& v = client.frames[0].values;
    ASSERT_EQ(v.size(), 192u);
    EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 96), ClipFrame(0));
    EXPECT_EQ(std::vector<float>(v.begin() + 96, v.end()), ClipFrame(0));
}

// Follows one client through the server's on-line state as changed from the console and by the
// client itself, then through an orderly stop.
TEST(ServeProcess, OffLineStartAndStdinCommands) {
    Server server;
    // Without --loop, playback ends by itself after 30 frames, which makes the next id predictable
    // below.
    ASSERT_TRUE(server.start({"--offline", "--frames", "30"}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(client.beginStreaming());
    // Off line: the request is answered with an off-line notice, no frames.
    ASSERT_TRUE(client.pumpUntil(
        [&] { return !client.events.empty() && client.events.back() == "offline"; }, 5000));
    EXPECT_FALSE(client.isStreaming());
    // The client count stays at 1 while streaming is 0: an off-line server keeps its connections
    // and only refuses frames.
    ASSERT_TRUE(server.say("status"));
    server.expectLine("status: off line, clients 1, streaming 0");
    EXPECT_TRUE(client.frames.empty());

    ASSERT_TRUE(server.say("online"));
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 30; }, 5000));
    EXPECT_TRUE(client.isOnLine());
    // The refused request used up no ids, so the first frame still has id 1.
    EXPECT_EQ(client.frames.front().id, 1);
    server.expectLine("playback ended after 30 frames");

    ASSERT_TRUE(server.say("offline"));
    ASSERT_TRUE(client.pumpUntil([&] { return !client.isOnLine(); }, 5000));
    EXPECT_FALSE(client.isStreaming());
    // A rewind goes back to the start of the clip but not of the ids: 30 frames have been played,
    // so the next id is 31.
    ASSERT_TRUE(server.say("rewind"));
    server.expectLine("rewound, next frame id 31");
    // While off line no frames go out; back on line the clip starts again.
    ASSERT_TRUE(server.say("online"));
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 31; }, 5000));
    // Index 30 is the first frame after the first run of 30.
    const auto& again = client.frames[30];
    EXPECT_GE(again.id, 31);
    // Ids keep rising across the rewind, so an id names one frame in the whole life of the server
    // process.
    for (size_t i = 1; i < client.frames.size(); ++i) {
        EXPECT_GT(client.frames[i].id, client.frames[i - 1].id);
    }
    // A client's own on-line and off-line requests switch the server too.
    ASSERT_TRUE(client.goOffLine());
    server.expectLine("client requests off line");
    ASSERT_TRUE(client.pumpUntil([&] { return !client.isOnLine(); }, 5000));
    ASSERT_TRUE(client.goOnLine());
    server.expectLine("client requests on line");
    ASSERT_TRUE(client.pumpUntil([&] { return client.isOnLine() && client.isStreaming(); }, 5000));
    // An unknown command is reported on stderr and does not end the server; the quit after it is
    // still obeyed.
    ASSERT_TRUE(server.say("bogus"));
    EXPECT_TRUE(server.process.waitForStderr("unknown command \"bogus\"", 5000));
    ASSERT_TRUE(server.say("quit"));
    server.expectLine("stopped");
    EXPECT_TRUE(server.process.wait(5000));
    EXPECT_EQ(server.process.exitCode(), 0);
    EXPECT_TRUE(client.pumpUntil([&] { return client.closed; }, 5000));
}

// The stdin command disconnect drops every client and plays on: a client that
// comes back sees the ids continue past the ones it missed.
TEST(ServeProcess, DisconnectDropsEveryClientAndPlaysOn) {
    Server server;
    ASSERT_TRUE(server.start({"--loop"}));
    // Only a streams, but b has to be dropped and counted as well.
    TestClient a, b;
    ASSERT_TRUE(a.open(server.port));
    ASSERT_TRUE(b.open(server.port));
    ASSERT_TRUE(a.beginStreaming());
    ASSERT_TRUE(a.pumpUntil([&] { return a.frames.size() >= 5; }, 5000));
    ASSERT_TRUE(server.say("disconnect"));
    server.expectLine("disconnected 2 clients, playing on");
    EXPECT_TRUE(a.pumpUntil([&] { return a.closed; }, 5000));
    EXPECT_TRUE(b.pumpUntil([&] { return b.closed; }, 5000));
    // Read after the close has been handled, so no later frame can reach a and this is its final
    // id.
    int last = a.frames.back().id;

    TestClient again;
    ASSERT_TRUE(again.open(server.port));
    ASSERT_TRUE(again.beginStreaming());
    ASSERT_TRUE(again.pumpUntil([&] { return !again.frames.empty(); }, 5000));
    // Larger and not necessarily next: the clip played on while nobody was connected, and those
    // ids are gone for this client.
    EXPECT_GT(again.frames.front().id, last);
    // One client, not three: the dropped connections are no longer counted.
    ASSERT_TRUE(server.say("status"));
    server.expectLine("clients 1, streaming 1");
}

// Here the server is on line and has run out of frames, so the rewind alone sets it playing again,
// without an "online" command.
TEST(ServeProcess, RewindRestartsTheClipWithNewIds) {
    Server server;
    ASSERT_TRUE(server.start({"--frames", "10"}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 10; }, 5000));
    server.expectLine("playback ended after 10 frames, last frame id 10");
    ASSERT_TRUE(server.say("rewind"));
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 20; }, 5000));
    // The clip frames start over while the ids do not: index 10 has id 11 with the values of clip
    // frame 0, and index 19 ends the second pass with clip frame 9.
    EXPECT_EQ(client.frames[10].id, 11);
    EXPECT_EQ(client.frames[10].values, ClipFrame(0));
    EXPECT_EQ(client.frames[19].values, ClipFrame(9));
}

// What a person reads: a run of identical lines once with its count, and the lines of the
// socket and protocol libraries marked as theirs.
TEST(ServeProcess, RepeatedLinesOnceWithACountAndSocketLinesSaySo) {
    Server server;
    ASSERT_TRUE(server.start({"--loop"}));
    // Problems are said at once; identical ones right after are counted in one line.
    TestClient idle;
    ASSERT_TRUE(idle.open(server.port));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(idle.endStreaming());  // nobody streams: the same complaint each time
    }
    // Four equal complaints: the first is printed in full and the other three become this one
    // line.
    EXPECT_TRUE(server.process.waitForStderr("kvrn-serve: (the line above 3 more times)", 5000))
        << server.process.stderrText();
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 3; }, 5000));
    const int end = client.frames.back().id;
    // A host marks the end once per recorded node.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(client.sendMark(KVRNClass::MarkEnd, end, "mb record"));
    }
    // The id differs by one, so this is a different line and must be printed by itself and not be
    // added to the five before it.
    ASSERT_TRUE(client.sendMark(KVRNClass::MarkEnd, end + 1, "mb record"));
    server.expectLine("mark end " + std::to_string(end) + " mb record (5 times)");
    server.expectLine("mark end " + std::to_string(end + 1) + " mb record");
    // A client that leaves in the middle of a packet.
    BtSocket raw;
    ASSERT_TRUE(raw.create());
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port, 5000));
    // Three bytes followed by a close, sent through a plain socket because the protocol client
    // sends whole packets only.
    const unsigned char half[] = {0, 40, 'b'};
    ASSERT_EQ(raw.send(half, sizeof half), static_cast<int>(sizeof half));
    raw.close();
    EXPECT_TRUE(server.process.waitForStderr("kvrn-serve: socket layer: ", 5000))
        << server.process.stderrText();
    // Every line says whose it is.
    std::string err = server.process.stderrText();
    // Steps from line start to line start. The prefix "kvrn-serve: " is 12 characters long.
    for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
        EXPECT_EQ(err.compare(at, 12, "kvrn-serve: "), 0)
            << err.substr(at, err.find('\n', at) - at);
        // For a last line without a newline, find gives npos, and npos + 1 wraps to 0, which would
        // start the loop over without end.
        if (err.find('\n', at) == std::string::npos) {
            break;
        }
    }
}

// Covers both ways a range can end, at an end mark and at the newest frame, and checks that a
// second client's stream is not disturbed by either retrieval.
TEST(ServeProcess, RetrievalReplaysTheMarkedRangeWhileOthersStream) {
    Server server;
    // Every 7th id is withheld from the live stream but kept by the server, which gives the
    // retrieval real gaps to fill.
    ASSERT_TRUE(server.start({"--loop", "--drop-every", "7"}));
    TestClient watcher, recorder;
    ASSERT_TRUE(watcher.open(server.port));
    ASSERT_TRUE(recorder.open(server.port));
    ASSERT_TRUE(watcher.beginStreaming());
    ASSERT_TRUE(recorder.beginStreaming());
    ASSERT_TRUE(recorder.pumpUntil([&] { return recorder.frames.size() >= 5; }, 5000));
    // Marks carry frame ids. The last id received is used, so the range starts at a frame the
    // server has already played.
    const int start = recorder.frames.back().id;
    ASSERT_TRUE(recorder.sendMark(KVRNClass::MarkStart, start, "mb record"));
    ASSERT_TRUE(recorder.pumpUntil([&] { return recorder.frames.back().id >= start + 40; }, 5000));
    const int end = recorder.frames.back().id;
    ASSERT_TRUE(recorder.sendMark(KVRNClass::MarkEnd, end, "mb record"));
    server.expectLine("mark end " + std::to_string(end));
    // Live frames miss every 7th id.
    for (const auto& f : recorder.frames) {
        EXPECT_NE(f.id % 7, 0);
    }
    // Streaming has to stop first: otherwise live frames would go on arriving among the replayed
    // ones, and the index taken below would not separate the two.
    ASSERT_TRUE(recorder.endStreaming());
    ASSERT_TRUE(recorder.pumpUntil([&] { return !recorder.isStreaming(); }, 5000));
    const size_t live = recorder.frames.size();
    ASSERT_TRUE(recorder.beginRetrieving());
    // The last event before this is "not streaming", so the condition cannot hold until the
    // retrieval has begun and ended.
    ASSERT_TRUE(recorder.pumpUntil(
        [&] { return !recorder.events.empty() && recorder.events.back() == "not retrieving"; },
        10000));
    std::vector<TestClient::Frame> replay(recorder.frames.begin() + static_cast<long>(live),
                                          recorder.frames.end());
    // Both ends count, and so do the ids missed live: a range from 5 to 45 gives 41 frames, with
    // 7, 14 and the other multiples among them.
    ASSERT_EQ(replay.size(), static_cast<size_t>(end - start + 1));
    for (size_t i = 0; i < replay.size(); ++i) {
        EXPECT_EQ(replay[i].id, start + static_cast<int>(i));
        EXPECT_TRUE(replay[i].retrieving);
        // Maps an id to its frame in the looping clip of 994 frames: id 1 gives index 0, id 994
        // gives 993, and id 995 starts again at 0.
        EXPECT_EQ(replay[i].values, ClipFrame(static_cast<size_t>(replay[i].id - 1) % 994));
    }
    server.expectLine("retrieve: done, " + std::to_string(replay.size()) + " frames");

    // The other client streamed on, and goes on.
    const int beforeId = watcher.frames.empty() ? 0 : watcher.frames.back().id;
    // The watcher handles data only inside its own pump, so what was sent during the retrieval is
    // read here. Going past end + 20 also shows that the stream did not stop afterwards.
    ASSERT_TRUE(watcher.pumpUntil(
        [&] { return !watcher.frames.empty() && watcher.frames.back().id > end + 20; }, 5000));
    EXPECT_TRUE(watcher.isStreaming());
    EXPECT_GT(watcher.frames.back().id, beforeId);
    for (size_t i = 1; i < watcher.frames.size(); ++i) {
        int gap = watcher.frames[i].id - watcher.frames[i - 1].id;
        // A step of 2 is right only over a withheld id: 6 to 8 passes because 8 - 1 = 7, while 8
        // to 10 would be a lost frame.
        EXPECT_TRUE(gap == 1 || (gap == 2 && (watcher.frames[i].id - 1) % 7 == 0)) << i;
    }

    // A start mark without an end mark after it: up to the newest frame.
    ASSERT_TRUE(recorder.beginStreaming());
    ASSERT_TRUE(recorder.pumpUntil([&] { return recorder.isStreaming(); }, 5000));
    // No live frame may have been handled since the replay. Then back() is still the last replayed
    // frame, and the range starts right after the first one.
    const int start2 = recorder.frames.back().id + 1;
    ASSERT_TRUE(recorder.sendMark(KVRNClass::MarkStart, start2, "again"));
    ASSERT_TRUE(recorder.pumpUntil([&] { return recorder.frames.back().id >= start2 + 10; }, 5000));
    ASSERT_TRUE(recorder.endStreaming());
    ASSERT_TRUE(recorder.pumpUntil([&] { return !recorder.isStreaming(); }, 5000));
    const int newestSeen = recorder.frames.back().id;
    const size_t before = recorder.frames.size();
    ASSERT_TRUE(recorder.beginRetrieving());
    ASSERT_TRUE(recorder.pumpUntil(
        [&] {
            // The size check makes sure that frames have arrived, so a retrieval that ended empty
            // would time out here and not reach the index below.
            return recorder.events.back() == "not retrieving" && recorder.frames.size() > before;
        },
        10000));
    EXPECT_EQ(recorder.frames[before].id, start2);
    // Not an exact match: the server plays on after this client stops streaming, so its newest
    // frame may be later than the last one seen here.
    EXPECT_GE(recorder.frames.back().id, newestSeen);

    // A client that leaves in the middle of its retrieval harms nobody.
    ASSERT_TRUE(recorder.beginRetrieving());
    // Leaves without reading any of the answer; the frames the watcher receives after this show
    // that the server carried on.
    recorder.disconnect();
    const int lastWatched = watcher.frames.back().id;
    ASSERT_TRUE(
        watcher.pumpUntil([&] { return watcher.frames.back().id > lastWatched + 10; }, 5000));
    EXPECT_TRUE(server.process.running());
}

TEST(ServeProcess, SaveWritesTheMarkedFramesInsideTheFolderOnly) {
    kvrntest::TempDir folder("kvrn-serve-save");
    ASSERT_FALSE(folder.path().empty());
    const std::string root = folder.path();
    // The save folder lies one level below the temporary folder, so that a name climbing out with
    // "../" would put its file where the test can look for it.
    const std::string dir = root + "/takes";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Server server;
    ASSERT_TRUE(server.start({"--loop", "--save-dir", dir}));
    TestClient client;
    ASSERT_TRUE(client.open(server.port));
    ASSERT_TRUE(client.beginStreaming());
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.size() >= 3; }, 5000));
    const int start = client.frames.back().id;
    ASSERT_TRUE(client.sendMark(KVRNClass::MarkStart, start, "mb record"));
    // Waits for the last frame of the range to arrive before marking it, so the server has already
    // played every frame it is asked to save.
    ASSERT_TRUE(client.pumpUntil([&] { return client.frames.back().id >= start + 24; }, 5000));
    // Both ends are included, so start to start + 24 is 25 frames.
    const int end = start + 24;
    ASSERT_TRUE(client.sendMark(KVRNClass::MarkEnd, end, "mb record"));
    ASSERT_TRUE(client.save("take1"));
    server.expectLine("saved " + dir + "/take1.bvh (25 frames");

    bvh::Clip saved;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(dir + "/take1.bvh", &saved, &error)) << error;
    ASSERT_EQ(saved.frameCount(), 25u);
    // Copied for its skeleton; the frames are replaced by those the marked ids stand for, with the
    // same wrap at 994 as in playback.
    bvh::Clip expected = Sample();
    expected.frames.clear();
    for (int id = start; id <= end; ++id) {
        expected.frames.push_back(Sample().frames[static_cast<size_t>(id - 1) % 994]);
    }
    // Joint positions in space are compared, not the files' text, so number formatting does not
    // matter. The bound is relative to the figure's height and so does not depend on the clip's
    // units.
    bvh::Comparison c = bvh::CompareWorldPositions(expected, saved);
    EXPECT_EQ(c.matchedJoints, expected.joints.size());
    EXPECT_EQ(c.comparedFrames, 25u);
    EXPECT_LT(c.maxError, 1e-4 * bvh::Height(expected)) << c.maxJoint << " frame " << c.maxFrame;

    // A step up, the parent itself, a subfolder and an absolute path: each has to be refused,
    // which is why four refusals are counted below.
    for (const char* bad : {"../escape", "..", "sub/inner", "/tmp/abs"}) {
        ASSERT_TRUE(client.save(bad));
    }
    ASSERT_TRUE(client.flush());
    server.expectLine("flush");
    EXPECT_TRUE(server.process.waitForStderrCount("save refused", 4, 10000))
        << server.process.stderrText();
    struct stat st;
    // A failing stat means that nothing is there. Both spellings are tried because a save normally
    // adds the suffix.
    EXPECT_NE(stat((root + "/escape.bvh").c_str(), &st), 0);
    EXPECT_NE(stat((root + "/escape").c_str(), &st), 0);
    EXPECT_NE(stat("/tmp/abs.bvh", &st), 0);
}

// Both signals must end the process in the ordinary way, with exit code 0, while a client is being
// served.
TEST(ServeProcess, StopsCleanlyOnSignalsAndDuration) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Server server;
        ASSERT_TRUE(server.start({"--loop"}));
        TestClient client;
        ASSERT_TRUE(client.open(server.port));
        ASSERT_TRUE(client.beginStreaming());
        // Waits for a frame so that the signal arrives in the middle of streaming.
        ASSERT_TRUE(client.pumpUntil([&] { return !client.frames.empty(); }, 5000));
        ASSERT_TRUE(server.process.signal(sig));
        ASSERT_TRUE(server.process.wait(5000));
        EXPECT_EQ(server.process.exitCode(), 0) << server.process.stderrText();
        // Frames still on their way are handled first; the close comes after them.
        EXPECT_TRUE(client.pumpUntil([&] { return client.closed; }, 5000));
    }
    // No client connects here, so the time limit has to work without one.
    Server timed;
    ASSERT_TRUE(timed.start({"--duration", "0.5"}));
    timed.expectLine("duration reached");
    ASSERT_TRUE(timed.process.wait(5000));
    EXPECT_EQ(timed.process.exitCode(), 0);
}

TEST(ServeProcess, BadInputFailsWithAClearMessage) {
    kvrntest::TempDir folder("kvrn-serve-bad");
    ASSERT_FALSE(folder.path().empty());
    const std::string broken = folder.file("broken.bvh");
    FILE* f = std::fopen(broken.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("HIERARCHY\nROOT Hips\n{\n\tOFFSET 0 0 zero\n}\n", f);
    std::fclose(f);

    {
        kvrntest::Process help;
        ASSERT_TRUE(help.start(kServe, {"--help"}));
        EXPECT_TRUE(help.waitForLineContaining("usage: kvrn-serve", 5000));
        ASSERT_TRUE(help.wait(5000));
        EXPECT_EQ(help.exitCode(), 0);
    }
    // Holds its port until the end of the test, because the last case tries to listen on the same
    // one.
    Server running;
    ASSERT_TRUE(running.start({}));
    // In the cases below, code 2 goes with a wrong option or option value and code 1 with a clip
    // or port that cannot be used.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Timecodes are checked against their rate: at 29.97 the frame field runs from 0 to 29, and at
    // 24 from 0 to 23. The label 00:01:00;01 does not exist in drop-frame counting, because minute
    // 1 begins at ;02.
    const std::vector<Case> cases = {
        {{"--nonsense"}, 2, "unknown option --nonsense"},
        {{"--rate", "fast"}, 2, "--rate"},
        {{"--timecode", "25:00:00:00"}, 2, "--timecode"},
        {{"--timecode-rate", "29.98"}, 2, "for --timecode-rate (one of 23.976, 24, 25, 29.97"},
        {{"--timecode-start", "00:00:00:30"}, 2, "the frame field must be below 30 at 29.97"},
        {{"--timecode-rate", "24", "--timecode", "00:00:01:24"}, 2, "below 24 at 24"},
        {{"--timecode-rate", "29.97df", "--timecode-start", "00:01:00;01"},
         2,
         "00:01:00;01 is no drop-frame label"},
        {{"--property", "NoSuchJoint:A=1"}, 2, "no joint named \"NoSuchJoint\""},
        {{"/nonexistent/clip.bvh"}, 1, "/nonexistent/clip.bvh: cannot open the file"},
        {{broken}, 1, broken + ":4: expected the OFFSET z value"},
        {{"--port", std::to_string(running.port)}, 1, "cannot listen on port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        kvrntest::Process p;
        ASSERT_TRUE(p.start(kServe, c.args));
        // Each of these has to end by itself; a server that started after all would run into the
        // time-out.
        ASSERT_TRUE(p.wait(10000));
        EXPECT_EQ(p.exitCode(), c.code);
        EXPECT_NE(p.stderrText().find(c.message), std::string::npos) << p.stderrText();
    }
}

}  // namespace

namespace {

// kvrn-bvh, the clip inspection tool, on a clip and a moved copy of it.
TEST(BvhTool, InfoAndDiffReportWhatTheyFind) {
    KVRN_SKIP_UNLESS_BUILT(kvrntest::kBvhTool);
    kvrntest::TempDir folder("kvrn-bvh-tool");
    ASSERT_FALSE(folder.path().empty());
    const std::string moved = folder.file("moved.bvh");
    bvh::Clip copy = Sample();
    // Shorter than the source on purpose, so that the diff has to compare only the frames both
    // clips have.
    copy.frames.resize(50);
    for (bvh::Joint& j : copy.joints) {
        j.name = "MT1_" + j.name;
    }
    // A single changed value, so there is one place to find. Index 20 is frame 21 in the tool's
    // report, and the largest error shows further down the leg, at LeftToe_End.
    copy.frames[20][copy.joints[copy.findJoint("MT1_LeftKnee")].firstChannel] += 5;
    std::string error;
    ASSERT_TRUE(bvh::WriteFile(moved, copy, &error)) << error;

    auto run = [&](std::vector<std::string> args, int* code) {
        kvrntest::ProgramRun r = kvrntest::RunToEnd(kvrntest::kBvhTool, args, {}, 10000);
        *code = r.exitCode;
        // Both streams are joined, so the checks do not depend on which one the tool writes a
        // message to.
        return r.out + r.err;
    };
    int code = -1;
    std::string info = run({"info", moved}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(info.find("frames: 50\n"), std::string::npos) << info;
    EXPECT_NE(info.find("channels: 96\n"), std::string::npos) << info;

    // The prefix is what lets the renamed joints match. Without a tolerance the differences are
    // only reported, and the exit code stays 0.
    std::string diff = run({"diff", kSample, moved, "--prefix", "MT1_"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(diff.find("frames: source 994, candidate 50, compared 50"), std::string::npos)
        << diff;
    EXPECT_NE(diff.find("joints: 38 matched, 0 unmatched"), std::string::npos) << diff;
    EXPECT_NE(diff.find("at frame 21, joint LeftToe_End"), std::string::npos) << diff;
    // The same comparison with a limit fails with code 1, as the changed knee moves joints by more
    // than 0.01. Only the code matters here.
    run({"diff", kSample, moved, "--prefix", "MT1_", "--tolerance", "0.01"}, &code);
    EXPECT_EQ(code, 1);
    // Without the prefix no name is the same in both clips, so all 38 joints are left unmatched.
    std::string none = run({"diff", kSample, moved}, &code);
    EXPECT_NE(none.find("joints: 0 matched, 38 unmatched"), std::string::npos) << none;
    // A file that cannot be opened gives code 2, apart from the 1 that means a difference above
    // the tolerance.
    std::string bad = run({"info", folder.file("missing.bvh")}, &code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(bad.find("missing.bvh: cannot open the file"), std::string::npos) << bad;
}

}  // namespace
