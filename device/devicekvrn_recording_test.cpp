// Recording: frames stored while the host records are keyed by frame id into
// the take, with marks to the server, timecode channels on the device and on
// bound root models, and nothing lost when the network goes away mid-take.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// MT1_Hips (translation and rotation) with one child MT1_Spine (rotation).
KVRNClass::AnimationData TwoJoints() {
    KVRNClass::AnimationData d;
    // Six channels for the hips and three for the spine. The last argument of Channel is the
    // position in the frame's value list, so the hips' rotation comes in the order Z, X, Y at
    // positions 3, 4 and 5.
    d.channel_count = 9;
    d.joints.push_back(Joint("MT1_Hips", "",
                             {Channel(1, KVRNClass::XAxis, 0), Channel(1, KVRNClass::YAxis, 1),
                              Channel(1, KVRNClass::ZAxis, 2), Channel(2, KVRNClass::ZAxis, 3),
                              Channel(2, KVRNClass::XAxis, 4), Channel(2, KVRNClass::YAxis, 5)},
                             {0, 90, 0}));
    d.joints.push_back(Joint("MT1_Spine", "MT1_Hips",
                             {Channel(2, KVRNClass::ZAxis, 6), Channel(2, KVRNClass::XAxis, 7),
                              Channel(2, KVRNClass::YAxis, 8)},
                             {0, 10, 0}));
    return d;
}

// One value for each of the nine channels of TwoJoints. Only the hips' translation depends on x,
// so the key on its X curve tells which frame it came from: Values(2) starts 2, 4, 6 and goes on 1
// to 6.
std::vector<float> Values(float x) {
    return {x, 2 * x, 3 * x, 1, 2, 3, 4, 5, 6};
}

std::vector<double> KeyTimes(FBFCurve* curve) {
    std::vector<double> times;
    // The null test comes before the key count is read, so a missing curve gives an empty list and
    // shows up as a wrong size in the test.
    for (int i = 0; curve != nullptr && i < curve->KeyGetCount(); ++i) {
        times.push_back(curve->KeyGetTime(i).GetSecondDouble());
    }
    return times;
}

std::vector<double> KeyValues(FBFCurve* curve) {
    std::vector<double> values;
    for (int i = 0; curve != nullptr && i < curve->KeyGetCount(); ++i) {
        values.push_back(curve->KeyGetValue(i));
    }
    return values;
}

int CountMarks(const std::vector<KVRNClass::MarkData>& marks, KVRNClass::MarkType type) {
    int n = 0;
    for (const KVRNClass::MarkData& m : marks) {
        n += m.type == type ? 1 : 0;
    }
    return n;
}

// Tests start with the two-joint table in place and the client streaming. They drive a take as the
// host would: announce nodes, play, read frames, stop, then report each node done, and the last of
// those calls does the keying.
class Recording : public testing::Test {
  protected:
    void SetUp() override {
        h.server.description = TwoJoints();
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        // The tests and helpers index joints 0 and 1 without further checks, so a table of another
        // size must stop the test here.
        ASSERT_EQ(dev->TEST_jointCount(), 2u);
        ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
    }
    // The player control is one object shared by the whole process. A test that leaves early on a
    // failed ASSERT would otherwise hand a running transport to the next test.
    void TearDown() override { FBPlayerControl::TheOne().Stop(); }

    // The host announces two of the device's nodes and plays.
    void recordStart() {
        // Two nodes are announced, so the device counts two and needs two done calls before it
        // keys. Frames are stored only once the transport has played, which is why Play belongs to
        // the start of a take.
        dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].trans_node);
        dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].rot_node);
        FBPlayerControl::TheOne().Play();
    }
    void recordStop() {
        // The transport stops before the done calls, and the second of these keys the take. The
        // nodes are read from the joint table, so the table must still be there at this point.
        FBPlayerControl::TheOne().Stop();
        dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
        dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].rot_node);
    }

    // The server sends a frame and the device reads it in input/output passes
    // whose local time is `seconds` (bounded).
    bool frameAt(int id, double seconds, float x = 1) {
        // The timecode's frame field is the id modulo 30, so ids 100, 101 and 104 carry frames 10,
        // 11 and 14 while hour, minute and second stay the same.
        h.server.sendFrame(id, Values(x),
                           KVRNClass::Timecode{1, 2, 3, static_cast<uint8_t>(id % 30)});
        FBTime local;
        local.SetSecondDouble(seconds);
        FBDeviceNotifyInfo info(local, local);
        return WaitFor([&] {
            h.server.pump();
            dev->DeviceIONotify(kIOPlayModeRead, info);
            // Success means that the device's current id equals this one. If the same id was
            // already current, this would be true before the new frame was read, so a repeated id
            // needs another way to wait.
            return dev->TEST_frameId() == id;
        });
    }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

}  // namespace

// The three frames span four ids in 0.1 seconds, and that span, not each frame's own arrival time,
// decides where the keys go.
TEST_F(Recording, KeyTimesFollowFrameIdsAndTwoNodesSendTwoEndMarks) {
    recordStart();
    EXPECT_EQ(dev->TEST_state().num_nodes_recording, 2);
    ASSERT_TRUE(frameAt(100, 10.0));
    ASSERT_TRUE(frameAt(101, 10.08));
    ASSERT_TRUE(frameAt(104, 10.1));
    ASSERT_EQ(dev->TEST_storedFrameIds().size(), 3u);
    // Taken before the keying so that the renewed request for streaming can be told from the one
    // made on connecting.
    int starts_before = h.server.stream_starts;

    FBPlayerControl::TheOne().Stop();
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    // The first done call only counts: nothing keyed yet.
    EXPECT_EQ(dev->TEST_storedFrameIds().size(), 3u);
    EXPECT_EQ(CountMarks(h.server.marks, KVRNClass::MarkEnd), 0);
    kvrntest::StderrCapture capture;
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].rot_node);
    std::string err = capture.finish();
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    EXPECT_NE(err.find("Applying recording\n"), std::string::npos);
    // Four is the distance from id 100 to id 104, not the number of stored frames, which is three.
    EXPECT_NE(err.find("4 frames acquired over "), std::string::npos);
    EXPECT_NE(err.find("\n...\nEnd keying: "), std::string::npos) << err;
    EXPECT_NE(err.find("Done: "), std::string::npos);

    // 0.1 seconds over 4 ids is 0.025 per id. Id 101 is therefore keyed at 10.025 although it was
    // read at 10.08, and id 104 lands on the last frame's time, 10.1.
    const double expected[] = {10.0, 10.025, 10.1};
    // One curve each from the root's translation, the child's rotation and the device's own
    // output, which must all share the same key times.
    std::vector<FBFCurve*> curves = {CurveOf(dev->TEST_jointInfos()[0].trans_node, 0),
                                     CurveOf(dev->TEST_jointInfos()[1].rot_node, 2),
                                     CurveOf(OutputNode(dev, "Frame"))};
    for (FBFCurve* c : curves) {
        std::vector<double> times = KeyTimes(c);
        ASSERT_EQ(times.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(times[i], expected[i], 1e-9);
        }
    }
    EXPECT_EQ(KeyValues(CurveOf(OutputNode(dev, "Frame"))), (std::vector<double>{100, 101, 104}));
    // Frame ids and timecode fields hold their value between keys.
    FBFCurve* frame = CurveOf(OutputNode(dev, "Frame"));
    FBFCurveKey k = frame->Keys[1];
    EXPECT_EQ(static_cast<FBInterpolation>(k.Interpolation), kFBInterpolationConstant);
    EXPECT_EQ(static_cast<FBTangentConstantMode>(k.TangentConstantMode),
              kFBTangentConstantModeNormal);
    std::vector<double> hours = KeyValues(CurveOf(OutputNode(dev, "TCHour")));
    EXPECT_EQ(hours, (std::vector<double>{1, 1, 1}));
    // The timecode channel: whole seconds, frame, rate.
    FBFCurve* tc_seconds = CurveOf(OutputNode(dev, "Timecode"), 0);
    ASSERT_EQ(KeyValues(tc_seconds).size(), 3u);
    // The timecode 1:02:03 in seconds: 3600 + 120 + 3.
    EXPECT_EQ(KeyValues(tc_seconds)[0], 3723);

    // Marks: one start with the first stored id, one end per done node.
    ASSERT_TRUE(h.pumpUntil([&] { return CountMarks(h.server.marks, KVRNClass::MarkEnd) == 2; }));
    ASSERT_EQ(CountMarks(h.server.marks, KVRNClass::MarkStart), 1);
    EXPECT_EQ(h.server.marks[0].frame_id, 100);
    EXPECT_EQ(h.server.marks[0].name, "mb record");
    EXPECT_EQ(h.server.marks.back().frame_id, 104);
    // Streaming was ended for the keying and asked for again.
    EXPECT_TRUE(h.pumpUntil([&] { return h.server.stream_starts > starts_before; }));
    EXPECT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
}

// The rate comes from the first and last stored frames, ids 100 and 110, which are 0.1 seconds
// apart, so one id is 0.01 seconds. Id 120 lies past the last one and gets 10.0 + 20 * 0.01 =
// 10.2, after the interval's end.
TEST_F(Recording, IdsOutsideTheFirstAndLastAreKeyedOutsideTheirInterval) {
    // (An id below the first one would begin a new segment: see the segment tests.)
    recordStart();
    const int ids[] = {100, 120, 110};
    const double at[] = {10.0, 10.02, 10.1};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(frameAt(ids[i], at[i]));
    }
    recordStop();
    std::vector<double> times = KeyTimes(CurveOf(OutputNode(dev, "Frame")));
    std::vector<double> values = KeyValues(CurveOf(OutputNode(dev, "Frame")));
    ASSERT_EQ(times.size(), 3u);
    // In key order, which is time order, not the order of arrival: 110 now comes before 120.
    const double expected_times[] = {10.0, 10.1, 10.2};
    const double expected_ids[] = {100, 110, 120};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(times[i], expected_times[i], 1e-9);
        EXPECT_EQ(values[i], expected_ids[i]);
    }
}

// With a single id both the id span and the time span are zero, so a rate worked out from them
// would be 0 / 0. The key must sit exactly at the first frame's time.
TEST_F(Recording, OneFrameIdIsKeyedAtTheFirstFramesTime) {
    recordStart();
    ASSERT_TRUE(frameAt(100, 10.0, 1));
    recordStop();
    std::vector<double> times = KeyTimes(CurveOf(dev->TEST_jointInfos()[0].trans_node, 0));
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0], 10.0);
    EXPECT_FALSE(std::isnan(times[0]));

    // The same id twice (a server that repeats a frame) likewise.
    recordStart();
    ASSERT_TRUE(frameAt(200, 20.0, 1));
    // Sent by hand because frameAt would see id 200 as already current and return too early. The
    // wait is for the second stored frame instead.
    h.server.sendFrame(200, Values(2), KVRNClass::Timecode{});
    FBTime later;
    later.SetSecondDouble(20.5);
    FBDeviceNotifyInfo info(later, later);
    ASSERT_TRUE(WaitFor([&] {
        dev->DeviceIONotify(kIOPlayModeRead, info);
        return dev->TEST_storedFrameIds().size() == 2;
    }));
    recordStop();
    times = KeyTimes(CurveOf(dev->TEST_jointInfos()[0].trans_node, 0));
    // One key in all: the two frames share an id and so a time, and the key of the take before at
    // 10.0 is gone.
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0], 20.0);
    // The last frame wins the one key: X of the second frame.
    EXPECT_EQ(KeyValues(CurveOf(dev->TEST_jointInfos()[0].trans_node, 0))[0], 2.0);
}

// All three frames are read at local time 10.0, so two id steps lie over zero seconds and give no
// usable rate. The spacing falls back to one over TCRate() per id.
TEST_F(Recording, FramesReadInOnePassAreSpreadAtTheTimecodeRate) {
    recordStart();
    for (int id = 100; id <= 102; ++id) {
        // The id is also passed as the frame's value, so the check at the end shows that each key
        // kept its own frame's data.
        ASSERT_TRUE(frameAt(id, 10.0, static_cast<float>(id)));
    }
    recordStop();
    std::vector<double> times = KeyTimes(CurveOf(dev->TEST_jointInfos()[0].trans_node, 0));
    ASSERT_EQ(times.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(times[i], 10.0 + i / KVRNDevice::TCRate(), 1e-9);
    }
    EXPECT_EQ(KeyValues(CurveOf(dev->TEST_jointInfos()[0].trans_node, 0)),
              (std::vector<double>{100, 101, 102}));
}

TEST_F(Recording, NothingStoredKeepsKeysAndStreaming) {
    // A normal take first, to leave two keys that the empty recordings below could destroy.
    recordStart();
    ASSERT_TRUE(frameAt(100, 1.0));
    ASSERT_TRUE(frameAt(110, 2.0));
    recordStop();
    ASSERT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 2u);
    // Keying ends the stream, so it has to be back before the test can show that an empty
    // recording leaves it running.
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));

    // A recording during which the transport never played stores nothing.
    dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].trans_node);
    ASSERT_TRUE(frameAt(120, 3.0));
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 2u);
    EXPECT_TRUE(dev->TEST_client()->isStreaming());
    // More done calls than starts never leave the count below zero, and key
    // nothing: frames stored meanwhile (a replay, say) are no recording.
    dev->TEST_storeFrame(StoredFrame{130, KVRNClass::Timecode{}, Values(1), FBTime()});
    kvrntest::StderrCapture capture;
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    std::string err = capture.finish();
    EXPECT_EQ(dev->TEST_state().num_nodes_recording, 0);
    EXPECT_EQ(err.find("Applying recording"), std::string::npos) << err;
    EXPECT_EQ(dev->TEST_storedFrameIds().size(), 1u);
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 2u);
}

// Frames keep arriving after the transport stopped and before the done calls;
// the server replays up to the end mark, so it names the take's last frame.
TEST_F(Recording, TheEndMarkNamesTheLastRecordedFrameNotALaterArrival) {
    recordStart();
    ASSERT_TRUE(frameAt(100, 10.0));
    ASSERT_TRUE(frameAt(101, 10.05));
    FBPlayerControl::TheOne().Stop();
    ASSERT_TRUE(frameAt(102, 10.1));
    // Frame 102 came in after the stop and before this call, and 103 comes in between the two done
    // calls. Neither may be keyed or move the end mark past 101.
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    ASSERT_TRUE(frameAt(103, 10.15));
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].rot_node);
    EXPECT_EQ(KeyValues(CurveOf(OutputNode(dev, "Frame"))), (std::vector<double>{100, 101}));
    ASSERT_TRUE(h.pumpUntil([&] { return CountMarks(h.server.marks, KVRNClass::MarkEnd) == 2; }));
    for (const KVRNClass::MarkData& m : h.server.marks) {
        // One start mark names 100, and both end marks name 101, although the second was sent
        // after 103 had been read.
        EXPECT_EQ(m.frame_id, m.type == KVRNClass::MarkStart ? 100 : 101);
    }
}

TEST_F(Recording, RecordingWhileRetrievingStoresFramesButSendsNoStartMark) {
    dev->TEST_client()->beginRetrieving();
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.firstClient() != nullptr; }));
    // Retrieving needs both sides: the client has asked for it, and the server's flag has to reach
    // the device in an input/output pass. Each round sets the flag and runs one pass until the
    // client agrees.
    ASSERT_TRUE(WaitFor([&] {
        h.server.pump();
        h.server.setIsRetrieving(true);
        h.ioPass();
        return dev->TEST_client()->isRetrieving();
    }));
    recordStart();
    FBTime local;
    for (int id = 1; id <= 3; ++id) {
        // Written to the client's own connection and not through sendFrame, which frameAt uses for
        // live frames.
        ASSERT_TRUE(h.server.firstClient()->connection.sendFramePacket(id, Values(id),
                                                                       KVRNClass::Timecode{}));
        local.SetSecondDouble(id);
        FBDeviceNotifyInfo info(local, local);
        ASSERT_TRUE(WaitFor([&] {
            dev->DeviceIONotify(kIOPlayModeRead, info);
            return dev->TEST_frameId() == id;
        }));
    }
    // The replay's frames are kept for the retrieval, not for the recording.
    EXPECT_EQ(dev->TEST_retrievedFrameIds().size(), 3u);
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    EXPECT_FALSE(dev->TEST_state().record_mark_sent);
    recordStop();
    // The end of the recording leaves the retrieved frames where they are; it neither keys nor
    // clears them.
    EXPECT_EQ(dev->TEST_retrievedFrameIds().size(), 3u);
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 0u);
    // Pumped first so that a mark already sent would be counted. With no start mark sent, the done
    // calls send no end marks either.
    h.server.pump();
    EXPECT_EQ(CountMarks(h.server.marks, KVRNClass::MarkStart), 0);
    EXPECT_EQ(CountMarks(h.server.marks, KVRNClass::MarkEnd), 0);
}

TEST_F(Recording, BoundRootModelsGetTimecodePropertiesAndJointPropertiesOnce) {
    // Makes models for character 0 and binds them. The joint MT1_Hips becomes the model MT1:Hips,
    // with the prefix as its namespace.
    dev->createCharModel(0);
    FBModel* hips = FBHostFindModel("MT1:Hips");
    FBModel* spine = FBHostFindModel("MT1:Spine");
    ASSERT_NE(hips, nullptr);
    ASSERT_NE(spine, nullptr);
    // Set before the take, because the value is put on the model when the take is keyed.
    dev->setJointPropertyValue("MT1_Spine", "tag", "red");

    recordStart();
    ASSERT_TRUE(frameAt(1, 1.0, 1));
    ASSERT_TRUE(frameAt(3, 1.1, 3));
    recordStop();

    const char* names[] = {"TCHour", "TCMinute", "TCSecond", "TCFrame", "Timecode", "Frame"};
    for (const char* n : names) {
        FBProperty* p = hips->PropertyList.Find(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_TRUE(p->IsUserProperty()) << n;
        EXPECT_TRUE(p->IsAnimated()) << n;
        // The timecode properties belong to the root model alone; the spine must not get them.
        EXPECT_EQ(spine->PropertyList.Find(n), nullptr) << n;
    }
    EXPECT_EQ(hips->PropertyList.Find("Timecode")->GetPropertyType(), kFBPT_TimeCode);
    EXPECT_EQ(hips->PropertyList.Find("TCHour")->GetPropertyType(), kFBPT_int);
    // The cast is needed to reach the animation node that holds the property's keys.
    FBPropertyAnimatable* frame =
        dynamic_cast<FBPropertyAnimatable*>(hips->PropertyList.Find("Frame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(KeyValues(CurveOf(frame->GetAnimationNode())), (std::vector<double>{1, 3}));
    // Model keys too, beside the device's own.
    FBAnimationNode* model_rot = hips->GetAnimationNode()->Nodes.Find("Lcl Rotation");
    EXPECT_EQ(KeyTimes(CurveOf(model_rot, 0)).size(), 2u);
    // On the model the name is the bare key and the property is a user property. On the device the
    // same value is called "MT1_Spine tag" and is not a user property.
    FBProperty* tag = spine->PropertyList.Find("tag");
    ASSERT_NE(tag, nullptr);
    EXPECT_TRUE(tag->IsUserProperty());
    EXPECT_EQ(tag->GetPropertyType(), kFBPT_charptr);
    EXPECT_STREQ(tag->AsString().Buffer(), "red");
    FBProperty* timecode = hips->PropertyList.Find("Timecode");

    // A second take re-creates the five counters and the joint property, keeps
    // "Timecode", and leaves only its own keys.
    dev->setJointPropertyValue("MT1_Spine", "tag", "blue");
    recordStart();
    ASSERT_TRUE(frameAt(10, 5.0, 1));
    ASSERT_TRUE(frameAt(12, 5.2, 1));
    ASSERT_TRUE(frameAt(14, 5.4, 1));
    // Started after the frames are read, so it holds the output of the stop and the keying.
    kvrntest::StderrCapture capture;
    recordStop();
    std::string err = capture.finish();
    for (const char* n : {"TCHour", "TCMinute", "TCSecond", "TCFrame", "Frame", "tag"}) {
        EXPECT_NE(err.find(std::string("Removed property ") + n + "\n"), std::string::npos) << n;
    }
    EXPECT_EQ(err.find("Removed property Timecode"), std::string::npos);
    EXPECT_EQ(hips->PropertyList.Find("Timecode"), timecode);
    EXPECT_STREQ(spine->PropertyList.Find("tag")->AsString().Buffer(), "blue");
    // Three keys and not five: the two from the first take were cleared before the new ones were
    // set.
    EXPECT_EQ(KeyTimes(CurveOf(model_rot, 0)).size(), 3u);
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 3u);
    // Looked up again because the old "Frame" property was removed with its keys, so the earlier
    // pointer must not be used any more.
    frame = dynamic_cast<FBPropertyAnimatable*>(hips->PropertyList.Find("Frame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(KeyValues(CurveOf(frame->GetAnimationNode())), (std::vector<double>{10, 12, 14}));
}

TEST_F(Recording, AConnectionLostMidTakeIsKeyedBeforeTheTableGoes) {
    recordStart();
    ASSERT_TRUE(frameAt(50, 1.0, 1));
    ASSERT_TRUE(frameAt(51, 1.1, 2));
    h.server.dropClients();
    // The device notices the loss while reading, so passes are run until the client no longer
    // counts itself as connected.
    ASSERT_TRUE(WaitFor([&] {
        FBDeviceNotifyInfo info;
        dev->DeviceIONotify(kIOPlayModeRead, info);
        return !dev->TEST_client()->_connected;
    }));
    // The host's UI goes on while the take is recorded: the table must stay.
    h.uiIdle();
    ASSERT_EQ(dev->TEST_jointCount(), 2u);
    ASSERT_NE(dev->TEST_jointInfos()[0].trans_node, nullptr);
    recordStop();
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 2u);
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    // Started, the device waits for the server's return with its table; a stop
    // removes it.
    h.uiIdle();
    // The table outlasts this idle call too, although the take is finished and the connection is
    // gone, because the device has not been stopped.
    EXPECT_EQ(dev->TEST_jointCount(), 2u);
    h.operation(kOpStop);
    h.uiIdle();
    EXPECT_EQ(dev->TEST_jointCount(), 0u);
    EXPECT_FALSE(dev->TEST_state().disconnect_pending);
    // The device's own frame keys outlive the table.
    EXPECT_EQ(KeyTimes(CurveOf(OutputNode(dev, "Frame"))).size(), 2u);
}

TEST_F(Recording, ADescriptionArrivingMidTakeIsAppliedAfterKeying) {
    recordStart();
    ASSERT_TRUE(frameAt(7, 1.0, 1));
    ASSERT_TRUE(frameAt(8, 1.1, 2));
    // A description with one joint where the take has two, so a table swapped too early would
    // leave no spine to key.
    KVRNClass::AnimationData other;
    other.channel_count = 1;
    other.joints.push_back(Joint("Other", "", {Channel(2, KVRNClass::XAxis, 0)}));
    h.server.description = other;
    h.server.updateAnimationData();
    // Reading the description only marks it as pending; it is applied in an idle call.
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return dev->TEST_state().description_pending;
    }));
    h.uiIdle();
    // The idle call above came during the recording, so the old two joints must still be in use.
    ASSERT_EQ(dev->TEST_description().joints.size(), 2u);
    recordStop();
    EXPECT_EQ(KeyTimes(CurveOf(dev->TEST_jointInfos()[1].rot_node, 0)).size(), 2u);
    // The first idle call after the last done call applies the waiting description.
    h.uiIdle();
    ASSERT_EQ(dev->TEST_description().joints.size(), 1u);
    EXPECT_EQ(dev->TEST_description().joints[0].name, "Other");
}

namespace {

// Whether text matches pattern in full, where '*' stands for any run of
// characters.
bool Glob(const std::string& pattern, const std::string& text) {
    // Keeps one point to go back to: star is the last '*' seen and mark is where the text after
    // its run begins. For "*s" and "ss" the first s matches too early, so the search returns to
    // the star, lets it take one character and matches the second s.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the plain comparison, so a '*' in the pattern is a wildcard even where the
        // text has a '*' too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // The star takes one more character and the rest of the pattern is tried again from
            // there. Remembering the last star is enough, since an earlier one gains nothing by
            // taking more text.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match an empty run, so "abc*" matches "abc". Anything else left
    // in the pattern makes the result false.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The lines of text, each matched in full by one pattern.
void ExpectLines(const std::string& text, const std::vector<std::string>& patterns) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // After the loop, start is one past the last newline. It equals the size only if the text is
    // empty or ends with a newline.
    EXPECT_EQ(start, text.size()) << "unterminated last line: " << text;
    // An ASSERT, because the loop below indexes both lists with the same number.
    ASSERT_EQ(lines.size(), patterns.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(Glob(patterns[i], lines[i]))
            << "line " << i << ": '" << lines[i] << "' does not match '" << patterns[i] << "'";
    }
}

}  // namespace

TEST_F(Recording, EveryPhaseLineInOrderAndOnlyTheFirstNodeResetsRotations) {
    // Elapsed times differ from run to run, so only the closing "s" is fixed.
    const std::string elapsed = "*s";
    // Axes 0 and 2 of the spine are set before the first call and must be cleared by it. Axis 1 is
    // set between the two calls and must survive the second.
    dev->TEST_setJointRotation(1, 0, 10);
    dev->TEST_setJointRotation(1, 2, 30);
    kvrntest::StderrCapture capture;
    dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].trans_node);
    EXPECT_EQ(dev->TEST_jointInfos()[1].rotation[0], 0);
    EXPECT_EQ(dev->TEST_jointInfos()[1].rotation[2], 0);
    dev->TEST_setJointRotation(1, 1, 20);
    dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].rot_node);
    std::string err = capture.finish();
    EXPECT_EQ(dev->TEST_jointInfos()[1].rotation[1], 20);  // the second node only counts
    ExpectLines(err, {"Removing all keys", "End clear rotation values: " + elapsed,
                      "num_nodes_recording=1", "num_nodes_recording=2"});

    FBPlayerControl::TheOne().Play();
    // The same ids and times as in the first test: three frames over ids 100 to 104 in 0.1
    // seconds.
    ASSERT_TRUE(frameAt(100, 10.0));
    ASSERT_TRUE(frameAt(101, 10.08));
    ASSERT_TRUE(frameAt(104, 10.1));
    FBPlayerControl::TheOne().Stop();
    std::string trans = dev->TEST_jointInfos()[0].trans_node->GetFullName().Buffer();
    std::string rot = dev->TEST_jointInfos()[0].rot_node->GetFullName().Buffer();
    // Started only now, since ExpectLines needs a pattern for every line and output from reading
    // the frames has none in the list.
    capture.start();
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].rot_node);
    err = capture.finish();
    // The address changes from run to run, so only its prefix is matched.
    const std::string pointer = "  rec_node=0x*";
    // The count falls from 2 to 1 to 0, and everything from "Applying recording" on follows the
    // last done call. Four id steps in 0.1 seconds give rate 40. Ids 100 to 104 are five, of which
    // 102 and 103 are missing, and the timecode frames 10, 11 and 14 break once.
    const std::vector<std::string> lines = {
        "Got DoneRecording on " + trans + pointer,
        "num_nodes_recording=1",
        "Got DoneRecording on " + rot + pointer,
        "num_nodes_recording=0",
        "Applying recording",
        "4 frames acquired over 0.1 seconds.",
        "Frame Rate: 40",
        "End clearing existing keys: " + elapsed,
        "End finding model nodes: " + elapsed,
        "...",
        "End keying: " + elapsed,
        "End clearing stored frames: " + elapsed,
        "Done: " + elapsed,
        "take: 3 of 5 frames, ids 100..104, 2 missing (102-103), retrieve to fill, "
        "1 timecode discontinuities",
    };
    ExpectLines(err, lines);
}

TEST_F(Recording, ARootModelsTimecodeCarriesOnlyTheLatestTake) {
    dev->createCharModel(0);
    FBModel* hips = FBHostFindModel("MT1:Hips");
    ASSERT_NE(hips, nullptr);
    recordStart();
    ASSERT_TRUE(frameAt(1, 1.0));
    ASSERT_TRUE(frameAt(3, 1.1));
    recordStop();
    FBPropertyAnimatable* timecode =
        dynamic_cast<FBPropertyAnimatable*>(hips->PropertyList.Find("Timecode"));
    ASSERT_NE(timecode, nullptr);
    // Two keys from the first take, so any that were left behind would make five after the second.
    ASSERT_EQ(KeyTimes(CurveOf(timecode->GetAnimationNode(), 0)).size(), 2u);

    // A second take in the same place: the property stays, its keys are the
    // new take's only, like those of every other keyed channel.
    recordStart();
    ASSERT_TRUE(frameAt(10, 5.0));
    ASSERT_TRUE(frameAt(12, 5.2));
    ASSERT_TRUE(frameAt(14, 5.4));
    recordStop();
    // Compared by pointer: this is the same property as before, so its old keys can only have gone
    // by being cleared.
    ASSERT_EQ(hips->PropertyList.Find("Timecode"), timecode);
    // The channel has three curves, for seconds, frame and rate. Each is checked, as one could
    // keep old keys while the others were cleared.
    for (int child = 0; child < 3; ++child) {
        std::vector<double> times = KeyTimes(CurveOf(timecode->GetAnimationNode(), child));
        ASSERT_EQ(times.size(), 3u) << child;
        EXPECT_NEAR(times[0], 5.0, 1e-9);
        EXPECT_NEAR(times[2], 5.4, 1e-9);
    }
}
