// kvrn-view's parts without a browser: poses from a streamed description
// against the clip's forward kinematics, the arrival statistics, the hub's
// dropping of stale updates, the reconnection delays and file playback.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/server/clip_description.h"
#include "apps/view/file_player.h"
#include "apps/view/hub.h"
#include "apps/view/messages.h"
#include "apps/view/skeleton.h"
#include "apps/view/stream_source.h"
#include "bvh/bvh.h"

namespace kvrnview {
namespace {

const std::string kSample = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";

const bvh::Clip& Sample() {
    static bvh::Clip clip = [] {
        bvh::Clip c;
        std::string error;
        EXPECT_TRUE(bvh::ReadFile(kSample, &c, &error)) << error;
        return c;
    }();
    return clip;
}

// The frame kvrn-serve sends for clip frame F with COPIES characters.
std::vector<float> StreamedFrame(const bvh::Clip& clip, size_t f, int copies) {
    std::vector<float> values;
    for (int c = 0; c < copies; ++c) {
        for (double v : clip.frames[f]) {
            values.push_back(static_cast<float>(v));
        }
    }
    return values;
}

void ExpectPoseNear(const Pose& pose, const std::vector<bvh::Vec3>& want, double tol) {
    ASSERT_EQ(pose.size(), want.size() * 3);
    for (size_t j = 0; j < want.size(); ++j) {
        EXPECT_NEAR(pose[3 * j], want[j].x, tol) << "joint " << j;
        EXPECT_NEAR(pose[3 * j + 1], want[j].y, tol) << "joint " << j;
        EXPECT_NEAR(pose[3 * j + 2], want[j].z, tol) << "joint " << j;
    }
}

TEST(StreamSkeleton, PosesOfTheServedSampleMatchTheClipsForwardKinematics) {
    const bvh::Clip& clip = Sample();
    ASSERT_GT(clip.frameCount(), 100u);
    const int copies = 2;
    StreamSkeleton skeleton(
        kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, copies, true)));
    ASSERT_EQ(skeleton.figures().size(), 2u);
    for (int k = 0; k < copies; ++k) {
        const Figure& f = skeleton.figures()[static_cast<size_t>(k)];
        EXPECT_EQ(f.name, "MT" + std::to_string(k + 1) + "_" + clip.joints[0].name);
        ASSERT_EQ(f.joints.size(), clip.joints.size());
        for (size_t j = 0; j < clip.joints.size(); ++j) {
            EXPECT_EQ(f.parents[j], clip.joints[j].parent);
        }
        EXPECT_NEAR(f.height, bvh::Height(clip), 1e-4 * bvh::Height(clip));
    }
    // Frame values travel as floats: the poses agree to float precision.
    const double tol = 1e-4 * bvh::Height(clip);
    for (size_t f : {size_t{0}, size_t{1}, clip.frameCount() / 2, clip.frameCount() - 1}) {
        std::vector<Pose> poses = skeleton.poses(StreamedFrame(clip, f, copies));
        ASSERT_EQ(poses.size(), 2u);
        for (const Pose& p : poses) {
            ExpectPoseNear(p, bvh::WorldPositions(clip, f), tol);
        }
    }
}

KVRNClass::JointData Joint(const std::string& name, const std::string& parent,
                           std::vector<float> offset) {
    KVRNClass::JointData j;
    j.name = name;
    j.parent_name = parent;
    j.rest_offset = std::move(offset);
    j.rotation_order = {KVRNClass::ZAxis, KVRNClass::YAxis, KVRNClass::XAxis};
    return j;
}

KVRNClass::Transform Channel(int type, KVRNClass::Axis axis, int index) {
    KVRNClass::Transform t;
    t.type = type;
    t.axis = axis;
    t.channel = static_cast<int16_t>(index);
    return t;
}

std::vector<bvh::Vec3> AsPoints(const Pose& pose) {
    std::vector<bvh::Vec3> out;
    for (size_t i = 0; i + 2 < pose.size(); i += 3) {
        out.push_back({pose[i], pose[i + 1], pose[i + 2]});
    }
    return out;
}

TEST(StreamSkeleton, ReadsDescriptionsTheWayTheDeviceDoes) {
    using K = KVRNClass;
    struct Case {
        const char* what;
        K::AnimationData description;
        std::vector<float> values;
        std::vector<std::vector<bvh::Vec3>> want;  // per figure
    };
    std::vector<Case> cases;
    {
        // A child listed before its parent still hangs below it.
        K::AnimationData d;
        d.joints = {Joint("Child", "Root", {0, 10, 0}), Joint("Root", "", {1, 2, 3})};
        d.joints[1].transforms = {Channel(K::Translation, K::XAxis, 0)};
        d.channel_count = 1;
        cases.push_back({"child before parent", d, {5}, {{{6, 2, 3}, {6, 12, 3}}}});
    }
    {
        // The rest rotation turns what follows: X by 90 degrees takes +Y to +Z.
        K::AnimationData d;
        d.joints = {Joint("Root", "", {0, 0, 0}), Joint("Child", "Root", {0, 10, 0})};
        d.joints[0].rest_rotation = {90, 0, 0};
        d.channel_count = 0;
        cases.push_back({"rest rotation", d, {}, {{{0, 0, 0}, {0, 0, 10}}}});
    }
    {
        // The rotation order, not the order of the channel list, decides: wire
        // order (Z, Y, X) reversed is the BVH channel order X, Y, Z, whatever
        // order the channels are listed in.
        K::AnimationData d;
        d.joints = {Joint("Root", "", {0, 0, 0}), Joint("Child", "Root", {0, 10, 0})};
        d.joints[0].rotation_order = {K::ZAxis, K::YAxis, K::XAxis};
        d.joints[0].transforms = {Channel(K::Rotation, K::ZAxis, 0),
                                  Channel(K::Rotation, K::XAxis, 1)};
        d.channel_count = 2;
        bvh::Clip c;
        std::string error;
        EXPECT_TRUE(
            bvh::ReadString("HIERARCHY\nROOT Root\n{\nOFFSET 0 0 0\n"
                            "CHANNELS 2 Xrotation Zrotation\nJOINT Child\n{\n"
                            "OFFSET 0 10 0\nCHANNELS 0\n}\n}\nMOTION\nFrames: 1\n"
                            "Frame Time: 0.1\n30 90\n",
                            &c, &error))
            << error;
        cases.push_back({"rotation order", d, {90, 30}, {bvh::WorldPositions(c, 0)}});
    }
    {
        // A parent name that names no joint starts a figure; a cycle is left out.
        K::AnimationData d;
        d.joints = {Joint("A", "Missing", {1, 0, 0}), Joint("B", "C", {0, 1, 0}),
                    Joint("C", "B", {0, 0, 1})};
        d.channel_count = 0;
        cases.push_back({"orphans and cycles", d, {}, {{{1, 0, 0}}}});
    }
    {
        // Channel indexes outside the frame read as 0; the last channel of an
        // axis counts.
        K::AnimationData d;
        d.joints = {Joint("Root", "", {0, 0, 0})};
        d.joints[0].transforms = {Channel(K::Translation, K::YAxis, 0),
                                  Channel(K::Translation, K::YAxis, 1),
                                  Channel(K::Translation, K::ZAxis, 7)};
        d.channel_count = 2;
        cases.push_back({"channel indexes", d, {4, 6}, {{{0, 6, 0}}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSkeleton s(c.description);
        std::vector<Pose> poses = s.poses(c.values);
        ASSERT_EQ(poses.size(), c.want.size());
        for (size_t f = 0; f < poses.size(); ++f) {
            ExpectPoseNear(poses[f], c.want[f], 1e-9);
        }
    }
}

TEST(StreamSkeleton, RestRotationAndOffsetComposeLikeTheDeviceTable) {
    // The device: local = T(rest offset) * Rrest * T(channels) * R(channels),
    // with Rrest = Rz * Ry * Rx. A root turned 90 about Y at rest, moved by +X
    // in its channels, lands at -Z from its offset.
    using K = KVRNClass;
    K::AnimationData d;
    d.joints = {Joint("Root", "", {0, 0, 5})};
    d.joints[0].rest_rotation = {0, 90, 0};
    d.joints[0].transforms = {Channel(K::Translation, K::XAxis, 0)};
    d.channel_count = 1;
    std::vector<Pose> p = StreamSkeleton(d).poses({2});
    ASSERT_EQ(p.size(), 1u);
    ExpectPoseNear(p[0], {{0, 0, 3}}, 1e-9);
}

TEST(ArrivalStats, CountsLostFramesRateAndTheTenSecondWindow) {
    ArrivalStats s;
    Clock::time_point t0{};
    auto at = [&](double seconds) {
        return t0 +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    // 100 Hz, frames 1..50, then 53 (51 and 52 lost), then a restart at 1.
    for (int id = 1; id <= 50; ++id) {
        s.arrived(id, at(id * 0.01));
    }
    s.arrived(53, at(0.53));
    EXPECT_EQ(s.lost(), 2u);
    s.arrived(1, at(0.54));
    EXPECT_EQ(s.lost(), 2u);
    EXPECT_EQ(s.received(), 52u);
    EXPECT_NEAR(s.rate(at(0.54)), 100.0 * 51 / 53, 1.0);
    auto intervals = s.intervals(at(0.54));
    ASSERT_EQ(intervals.size(), 51u);
    EXPECT_NEAR(intervals.front().second, 10.0, 1e-6);
    EXPECT_NEAR(intervals[49].second, 30.0, 1e-6);  // the gap
    // Eleven seconds later only the new arrival's interval is in the window.
    s.arrived(2, at(11.54));
    EXPECT_EQ(s.intervals(at(11.54)).size(), 1u);
    EXPECT_EQ(s.rate(at(11.54)), 1000.0 / 11000.0);
    s.restart();
    s.arrived(100, at(11.55));
    EXPECT_EQ(s.lost(), 2u);
}

TEST(Hub, APageThatFallsBehindGetsTheLatestFrameOnlyAndTheSceneFirst) {
    Hub hub;
    hub.setScene("{\"scene\":1}");
    for (int i = 0; i < 100; ++i) {
        hub.setFrame("{\"frame\":" + std::to_string(i) + "}");
    }
    Hub::Cursor cursor;
    std::string events;
    ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(0)));
    EXPECT_EQ(events.find("event: scene\ndata: {\"scene\":1}\n\n"), 0u) << events;
    EXPECT_NE(events.find("event: frame\ndata: {\"frame\":99}\n\n"), std::string::npos);
    EXPECT_EQ(events.find("\"frame\":98"), std::string::npos);
    EXPECT_NE(events.find("event: status\ndata: {"), std::string::npos);

    // Nothing new: nothing but a status after the status period.
    events.clear();
    ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(0)));
    EXPECT_EQ(events, "");

    // A new scene drops the old pose.
    hub.setFrame("{\"frame\":100}");
    hub.setScene("{\"scene\":2}");
    events.clear();
    ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(0)));
    EXPECT_NE(events.find("\"scene\":2"), std::string::npos);
    EXPECT_EQ(events.find("event: frame"), std::string::npos);
}

TEST(Hub, AWaitingPageWakesForAFrameAndStopEndsIt) {
    Hub hub;
    Hub::Cursor cursor;
    std::string events;
    ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(0)));  // first status
    std::thread producer([&] { hub.setFrame("{\"frame\":1}"); });
    events.clear();
    // Wakes for the frame or the status period, whichever comes first; the
    // frame is there within a few turns.
    for (int i = 0; i < 50 && events.find("event: frame") == std::string::npos; ++i) {
        ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(1000)));
    }
    producer.join();
    EXPECT_NE(events.find("event: frame\ndata: {\"frame\":1}"), std::string::npos);
    std::thread stopper([&] { hub.stop(); });
    bool more = true;
    for (int i = 0; i < 50 && more; ++i) {
        more = hub.next(&cursor, &events, std::chrono::milliseconds(1000));
    }
    stopper.join();
    EXPECT_FALSE(more);
}

TEST(Backoff, StartsAtAQuarterSecondDoublesToOneSecondAndResets) {
    Backoff b;
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(b.next());
    }
    EXPECT_EQ(got, (std::vector<int>{250, 500, 1000, 1000, 1000}));
    b.reset();
    EXPECT_EQ(b.next(), 250);
}

bvh::Clip Shorter(const bvh::Clip& clip, size_t frames) {
    bvh::Clip c = clip;
    c.frames.resize(frames);
    return c;
}

TEST(FilePlayer, FramesInStepWithTheLargestDistanceBetweenTheFirstTwo) {
    const bvh::Clip& clip = Sample();
    // The second clip: the same motion, its root moved 3 units along X, under a
    // namespace, and shorter.
    bvh::Clip moved = Shorter(clip, 10);
    for (bvh::Joint& j : moved.joints) {
        j.name = "Take:" + j.name;
    }
    moved.joints[0].offset.x += 3;
    Hub hub;
    FilePlayer player({clip, moved}, {"clip.bvh", "take.bvh"}, &hub);
    EXPECT_EQ(player.frameCount(), clip.frameCount());
    EXPECT_DOUBLE_EQ(player.rate(), clip.frameRate());

    FrameMessage m = player.frameAt(5, true);
    EXPECT_EQ(m.frameId, 6);
    ASSERT_EQ(m.poses.size(), 2u);
    ExpectPoseNear(m.poses[0], bvh::WorldPositions(clip, 5), 1e-9);
    ASSERT_TRUE(m.compared);
    EXPECT_EQ(m.distance.matched, clip.joints.size());
    EXPECT_NEAR(m.distance.largest, 3.0, 1e-9);

    // Past its end the shorter clip holds its last frame.
    m = player.frameAt(50, false);
    ExpectPoseNear(m.poses[1], AsPoints(PoseOf(moved, 9)), 1e-9);
    EXPECT_FALSE(m.playing);

    nlohmann::json j = nlohmann::json::parse(FrameJson(m));
    EXPECT_EQ(j["frameId"], 51);
    EXPECT_EQ(j["frame"], 50);
    EXPECT_EQ(j["poses"].size(), 2u);
    EXPECT_NEAR(j["distance"]["largest"].get<double>(), m.distance.largest, 1e-12);
    nlohmann::json s = nlohmann::json::parse(SceneJson(player.scene()));
    EXPECT_EQ(s["source"], "files");
    EXPECT_EQ(s["figures"][1]["name"], "take.bvh");
    EXPECT_EQ(s["frames"], clip.frameCount());
}

TEST(FilePlayer, ControlsMoveThePlayheadAndPublish) {
    const bvh::Clip& clip = Sample();
    Hub hub;
    FilePlayer player({Shorter(clip, 20)}, {"clip.bvh"}, &hub);
    player.setPlaying(false);
    std::thread t([&] { player.run(); });
    player.seek(1000);  // clamped to the last frame
    Hub::Cursor cursor;
    std::string events;
    for (int i = 0; i < 50 && events.find("\"frameId\":20") == std::string::npos; ++i) {
        events.clear();
        ASSERT_TRUE(hub.next(&cursor, &events, std::chrono::milliseconds(1000)));
    }
    EXPECT_NE(events.find("\"frameId\":20"), std::string::npos) << events;
    EXPECT_NE(player.stateJson().find("\"playing\":false"), std::string::npos);
    player.stop();
    t.join();
}

TEST(FilePlayer, PlaysAtTheFirstClipsRateUpToAThousandFramesASecond) {
    bvh::Clip fast = Shorter(Sample(), 3);
    fast.frameTime = 1e-6;
    Hub hub;
    EXPECT_DOUBLE_EQ(FilePlayer({fast}, {"fast.bvh"}, &hub).rate(), FilePlayer::kMaxRate);
    EXPECT_DOUBLE_EQ(FilePlayer({Sample(), fast}, {"a", "b"}, &hub).rate(), Sample().frameRate());
}

TEST(Messages, TimecodeText) {
    KVRNClass::Timecode tc;
    EXPECT_EQ(TimecodeText(tc), "");
    tc.hours = 1;
    tc.minutes = 2;
    tc.seconds = 3;
    tc.frames = 29;
    EXPECT_EQ(TimecodeText(tc), "01:02:03:29");
}

TEST(Messages, NamesThatAreNotUtf8DoNotBreakTheScene) {
    SceneMessage s;
    s.source = "stream";
    Figure f;
    f.name = "bad\xff name";
    s.figures.push_back(f);
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(SceneJson(s)));
    EXPECT_EQ(parsed["figures"].size(), 1u);
}

}  // namespace
}  // namespace kvrnview
