// Retrieval: the server replays recorded frames and the device re-keys the take
// over the span of the frame keys the recording left; frames that cannot be
// keyed never reach another take.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "device/device_test_harness.h"
#include "testing/programs.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// Channel 0 is the joint's X and channel 1 its Z, so the first value of a frame lands on curve 0
// of the joint's translation node. Tests put the frame id in that value and can then tell from a
// curve key which frame it came from.
KVRNClass::AnimationData OneJoint() {
    KVRNClass::AnimationData d;
    d.channel_count = 2;
    d.joints.push_back(
        Joint("Root", "", {Channel(1, KVRNClass::XAxis, 0), Channel(2, KVRNClass::ZAxis, 1)}));
    return d;
}

class Retrieval : public testing::Test {
  protected:
    void SetUp() override {
        // The description has to be in place before the device connects. SetUp returns with the
        // device streaming, so a test that wants an idle device must stop the stream itself.
        h.server.description = OneJoint();
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
    }

    // Frame keys as a recording leaves them.
    void keyFrames(const std::vector<std::pair<double, double>>& keys) {
        FBFCurve* curve = CurveOf(OutputNode(dev, "Frame"));
        // Clearing first makes the list the whole content of the curve. A test can call this
        // again, even during a replay, to swap one set of keys for another.
        curve->EditClear();
        for (const auto& k : keys) {
            FBTime t;
            t.SetSecondDouble(k.first);
            curve->KeyAdd(t, k.second);
        }
    }

    void pressRetrieve() {
        // retrieve() is called between uiLock and uiUnlock, under the name of the layout's click
        // handler, as a press of the button would call it.
        dev->uiLock("KVRNDeviceLayout::OnRetrieveClick", false);
        dev->retrieve();
        dev->uiUnlock();
    }

    // Plays the server's part: once the device's begin-retrieve request has
    // arrived, switches retrieving on, sends the frames to that client only,
    // and ends the replay.
    bool replay(const std::vector<int>& ids) {
        // The pass on which the request arrives is not known in advance, so each pass lets the
        // server read, sets retrieving again and lets the device read, until the client reports
        // the change. False means that this did not happen in time.
        bool on = WaitFor([&] {
            h.server.pump();
            h.server.setIsRetrieving(true);
            h.ioPass();
            return dev->TEST_client()->isRetrieving();
        });
        if (!on) {
            return false;
        }
        KVRNServer::ClientData* c = h.server.firstClient();
        for (int id : ids) {
            // The id doubles as the X value, and the timecode is the same for every frame. The key
            // times the tests expect therefore follow from the ids alone.
            if (!c->connection.sendFramePacket(id, {static_cast<float>(id), 0.5f},
                                               KVRNClass::Timecode{0, 0, 1, 2})) {
                return false;
            }
        }
        h.server.setIsRetrieving(false);
        // Waiting for streaming as well as for the end of retrieving means that a caller gets the
        // device back in the state SetUp left it in, ready for another press.
        return h.pumpUntil([&] {
            return !dev->TEST_client()->isRetrieving() && dev->TEST_client()->isStreaming();
        });
    }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

}  // namespace

TEST_F(Retrieval, WhileStreamingEndsStreamingFirstAndKeysOverTheFrameKeySpan) {
    // The keys give 300 ids, 101 to 400, spread over the five seconds from 2 to 7.
    keyFrames({{2.0, 101}, {7.0, 400}});
    kvrntest::StderrCapture capture;
    pressRetrieve();
    std::string err = capture.finish();
    EXPECT_NE(err.find("n_keys=2\n"), std::string::npos);
    // Only the end-streaming request went out; retrieving waits for its answer.
    EXPECT_TRUE(dev->TEST_state().retrieve_requested);
    EXPECT_FALSE(dev->TEST_client()->isRetrieving());
    // The server's answer is taken in here. Only after it can the device ask for the retrieval,
    // which replay() then serves.
    ASSERT_TRUE(h.pumpUntil([&] { return !dev->TEST_client()->isStreaming(); }));

    std::vector<int> ids;
    for (int id = 101; id <= 400; ++id) {
        ids.push_back(id);
    }
    capture.start();
    ASSERT_TRUE(replay(ids));
    err = capture.finish();
    EXPECT_NE(err.find("retrievingChanged: 1\n"), std::string::npos);
    // The span is worked out when the replay ends, from the first and last frame key: id 101 at 2
    // s and id 400 at 7 s.
    EXPECT_NE(err.find("start_frame_id=101\nend_frame_id=400\nstart_time=2\nend_time=7\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(dev->TEST_state().retrieve_requested);
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());

    FBFCurve* frames = CurveOf(OutputNode(dev, "Frame"));
    // 400 - 101 + 1 = 300: the replayed keys take the place of the two that marked the span and
    // are not added to them.
    ASSERT_EQ(frames->KeyGetCount(), 300);
    EXPECT_EQ(frames->KeyGetValue(0), 101);
    EXPECT_EQ(frames->KeyGetValue(299), 400);
    EXPECT_EQ(frames->KeyGetValue(149), 250);
    // Time is linear in the id. Key 149 holds id 101 + 149 = 250, which is 149 of 299 steps into
    // the span: 2 + 149 / 299 * 5, about 4.49 s.
    EXPECT_NEAR(frames->KeyGetTime(149).GetSecondDouble(), 2.0 + (149.0 / 299.0) * 5.0, 1e-9);
    FBFCurve* x = CurveOf(dev->TEST_jointInfos()[0].trans_node, 0);
    ASSERT_EQ(x->KeyGetCount(), 300);
    EXPECT_EQ(x->KeyGetValue(149), 250);

    // The frame channel now holds the replayed ids: a second retrieval works.
    pressRetrieve();
    ASSERT_TRUE(replay(ids));
    // Still 300 and not 600, since the second replay replaces the keys of the first.
    EXPECT_EQ(CurveOf(OutputNode(dev, "Frame"))->KeyGetCount(), 300);
}

TEST_F(Retrieval, WhileIdleAsksAtOnce) {
    // With the stream already stopped there is no end-streaming answer to wait for, so the pending
    // flag stays false after the press and the replay can follow directly.
    dev->TEST_client()->endStreaming();
    ASSERT_TRUE(h.pumpUntil([&] { return !dev->TEST_client()->isStreaming(); }));
    keyFrames({{1.0, 10}, {2.0, 20}});
    pressRetrieve();
    EXPECT_FALSE(dev->TEST_state().retrieve_requested);
    ASSERT_TRUE(replay({10, 15, 20}));
    FBFCurve* frames = CurveOf(OutputNode(dev, "Frame"));
    // Only ids that were sent get a key; the others between 10 and 20 are not filled in. Id 15 is
    // halfway between the ends, so it lands at 1.0 + 5 / 10 * 1.0 = 1.5 s.
    ASSERT_EQ(frames->KeyGetCount(), 3);
    EXPECT_NEAR(frames->KeyGetTime(1).GetSecondDouble(), 1.5, 1e-9);
}

TEST_F(Retrieval, RequestsThatCannotStart) {
    kvrntest::StderrCapture capture;
    // A single key gives no span to place frames in. The refusal comes before streaming is
    // touched, so the device goes on streaming.
    keyFrames({{1.0, 10}});
    pressRetrieve();
    std::string err = capture.finish();
    EXPECT_NE(err.find("n_keys=1\nNot enough keys.\n"), std::string::npos);
    EXPECT_FALSE(dev->TEST_state().retrieve_requested);
    EXPECT_TRUE(dev->TEST_client()->isStreaming());

    // Two good keys this time, so that only the connection can be the reason for the refusal.
    keyFrames({{1.0, 10}, {2.0, 20}});
    // Only the client's flag is changed; the link itself stays up. The flag is put back before the
    // checks so the fixture ends with a consistent client.
    dev->TEST_client()->_connected = false;
    capture.start();
    pressRetrieve();
    err = capture.finish();
    dev->TEST_client()->_connected = true;
    EXPECT_NE(err.find("Not connected.\n"), std::string::npos);
    EXPECT_FALSE(dev->TEST_state().retrieve_requested);
}

TEST_F(Retrieval, InvalidFrameKeysKeyNothingAndReleaseTheReplay) {
    // The start id must be above zero and below the end id, so 0, -5, an equal pair and a falling
    // pair are all refused. The last case leaves one key, which has its own message.
    struct Case {
        std::vector<std::pair<double, double>> keys;
        const char* message;
    } cases[] = {
        {{{1.0, 0}, {2.0, 20}}, "Invalid frames.\n"},
        {{{1.0, 20}, {2.0, 20}}, "Invalid frames.\n"},
        {{{1.0, 30}, {2.0, 20}}, "Invalid frames.\n"},
        {{{1.0, -5}, {2.0, 20}}, "Invalid frames.\n"},
        {{{1.0, 10}}, "Frame keys were removed.  Cannot re-apply motion.\n"},
    };
    for (const Case& c : cases) {
        // Each round needs good keys again, because the round before left bad ones and the press
        // itself would be refused with a single key.
        keyFrames({{1.0, 10}, {2.0, 20}});
        pressRetrieve();
        // The keys change while the replay runs (a user edit, say).
        keyFrames(c.keys);
        // The count is taken after the swap: two keys in the first four cases and one in the last.
        // Three replayed frames would change it if they were keyed.
        int before = CurveOf(OutputNode(dev, "Frame"))->KeyGetCount();
        kvrntest::StderrCapture capture;
        ASSERT_TRUE(replay({10, 11, 12}));
        std::string err = capture.finish();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message;
        EXPECT_EQ(CurveOf(OutputNode(dev, "Frame"))->KeyGetCount(), before);
        // The replayed frames are gone, so the next take is only its own.
        EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
        EXPECT_TRUE(dev->TEST_client()->isStreaming());
    }
}

TEST_F(Retrieval, FractionalFrameKeysAreTruncated) {
    // 100.9 becomes 100 and 200.2 becomes 200, which puts id 150 exactly halfway, at 1.5 s.
    // Rounding would start at 101 and give 1 + 49 / 99, about 1.495 s, far outside the tolerance.
    keyFrames({{1.0, 100.9}, {2.0, 200.2}});
    pressRetrieve();
    kvrntest::StderrCapture capture;
    ASSERT_TRUE(replay({100, 150, 200}));
    std::string err = capture.finish();
    EXPECT_NE(err.find("start_frame_id=100\nend_frame_id=200\n"), std::string::npos) << err;
    EXPECT_NEAR(CurveOf(OutputNode(dev, "Frame"))->KeyGetTime(1).GetSecondDouble(), 1.5, 1e-9);
}

TEST_F(Retrieval, AnEmptyReplayKeepsTheTake) {
    keyFrames({{1.0, 10}, {2.0, 20}});
    FBFCurve* x = CurveOf(dev->TEST_jointInfos()[0].trans_node, 0);
    FBTime t;
    t.SetSecondDouble(1.0);
    // A key on the joint's own curve shows that the motion is kept as well as the frame keys.
    x->KeyAdd(t, 3.0);
    pressRetrieve();
    // Retrieving goes on and off with no frame between. The old keys may be cleared only when
    // there is something to put in their place.
    ASSERT_TRUE(replay({}));
    EXPECT_EQ(CurveOf(OutputNode(dev, "Frame"))->KeyGetCount(), 2);
    EXPECT_EQ(x->KeyGetCount(), 1);
}

TEST_F(Retrieval, FramesOfAReplayCutShortNeverReachTheNextTake) {
    keyFrames({{1.0, 10}, {2.0, 20}});
    pressRetrieve();
    // This is the first half of replay(), written out because the helper would also end the
    // retrieval, and here the end must not come.
    ASSERT_TRUE(WaitFor([&] {
        h.server.pump();
        h.server.setIsRetrieving(true);
        h.ioPass();
        return dev->TEST_client()->isRetrieving();
    }));
    KVRNServer::ClientData* c = h.server.firstClient();
    for (int id = 10; id < 13; ++id) {
        ASSERT_TRUE(c->connection.sendFramePacket(id, {1, 2}, KVRNClass::Timecode{}));
    }
    // The three frames must have reached the device before the connection goes; otherwise there
    // would be nothing to discard.
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_retrievedFrameIds().size() == 3; }));
    // The server goes away mid-replay: no end of retrieval ever arrives.
    h.server.dropClients();
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_health().connectionsLost() == 1; }));
    EXPECT_TRUE(dev->TEST_retrievedFrameIds().empty());

    // Connected again by itself, a recording keys only its own frames.
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
    // The recording is announced before the player starts, and must begin with an empty store. Ids
    // 500 and 501 are far from the replayed 10 to 12, so a leftover frame would show in the count
    // or in the first key.
    dev->RecordingInitAnimation(dev->TEST_jointInfos()[0].trans_node);
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    FBPlayerControl::TheOne().Play();
    ASSERT_TRUE(h.sendFrame(500, {5, 0}));
    ASSERT_TRUE(h.sendFrame(501, {6, 0}));
    FBPlayerControl::TheOne().Stop();
    dev->RecordingDoneAnimation(dev->TEST_jointInfos()[0].trans_node);
    FBFCurve* frames = CurveOf(OutputNode(dev, "Frame"));
    ASSERT_EQ(frames->KeyGetCount(), 2);
    EXPECT_EQ(frames->KeyGetValue(0), 500);
}

TEST_F(Retrieval, ARequestLostWithTheConnectionDoesNotStartLater) {
    keyFrames({{1.0, 10}, {2.0, 20}});
    pressRetrieve();
    ASSERT_TRUE(dev->TEST_state().retrieve_requested);
    // The server goes before it answered the end-streaming request.
    h.server.dropClients();
    // Only the device's I/O runs here. The flag is checked before uiIdle, so dropping the request
    // must not depend on the UI getting its turn.
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return !dev->TEST_client()->_connected;
    }));
    EXPECT_FALSE(dev->TEST_state().retrieve_requested);
    h.uiIdle();
    // The device connects again by itself.
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
    // The next stop of streaming is just a stop.
    dev->TEST_client()->endStreaming();
    // A stop of streaming is what a pending request waits for, so a stale flag would start a
    // retrieval at this point. Client and server are both checked below.
    ASSERT_TRUE(h.pumpUntil([&] { return !dev->TEST_client()->isStreaming(); }));
    h.server.pump();
    h.ioPass();
    EXPECT_FALSE(dev->TEST_client()->isRetrieving());
    EXPECT_FALSE(h.server.isRetrieving());
}

// ---- take fidelity against kvrn-serve ----

namespace {

using kvrntest::kServe;
using kvrntest::ServeProcess;
const std::string& kClip = kvrntest::kSample;

class TakeFidelity : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to
        // cope with a null device and an empty export path.
        if (access(kServe.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "kvrn-serve is not built";
        }
        std::string error;
        ASSERT_TRUE(bvh::ReadFile(kClip, &clip, &error)) << error;
        // The tests below use 994 as the last id and derive their key counts from it, so another
        // clip must fail here first.
        ASSERT_EQ(clip.frameCount(), 994u);
        // The limit scales with the character: one ten-thousandth of its height, in the clip's own
        // units.
        tolerance = 1e-4 * bvh::Height(clip);
        dev = h.create();
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        // The player is shared by the whole process. Stopping it here keeps a test that ended
        // mid-recording from leaving it running for the next one.
        FBPlayerControl::TheOne().Stop();
        if (!export_path.empty()) {
            unlink(export_path.c_str());
        }
    }

    // Connects to the server and builds a skeleton for its one character.
    void connectTo(ServeProcess& serve) {
        dev->setServerAddr(serve.address().c_str());
        ASSERT_TRUE(h.operation(kOpStart));
        // The joint count alone is not enough: the output nodes must exist too before the
        // character is built and a recording can announce them.
        ASSERT_TRUE(h.pumpUntil([&] {
            return dev->TEST_jointCount() == clip.joints.size() &&
                   OutputNode(dev, "dummy") != nullptr;
        }));
        dev->createCharModel(0);
        root = FBHostFindModel("MT1:Hips");
        ASSERT_NE(root, nullptr);
    }

    // What the host does around a recording: every output node announced, then
    // record and play; stop, then every node done.
    void recordStart() {
        // The list is kept so that recordStop() finishes exactly the nodes that were announced.
        recorded = dev->GetOutputNodes();
        for (FBAnimationNode* n : recorded) {
            dev->RecordingInitAnimation(n);
        }
        FBPlayerControl::TheOne().Record();
        FBPlayerControl::TheOne().Play();
    }
    void recordStop() {
        FBPlayerControl::TheOne().Stop();
        for (FBAnimationNode* n : recorded) {
            dev->RecordingDoneAnimation(n);
        }
    }

    // Has the server play the whole clip and waits for its last frame.
    void playClip(ServeProcess& serve, int last_id) {
        ASSERT_TRUE(serve.process.writeStdin("online\n"));
        // The wait is for this exact id, so the last frame must be one the server really sends.
        // With every tenth frame dropped, 994 still arrives.
        ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_frameId() == last_id; }, 20000))
            << "last frame " << dev->TEST_frameId() << "; " << serve.process.stderrText();
    }

    bvh::Comparison exportAndCompare(const bvh::Clip& source) {
        char path[] = "/tmp/kvrn-take-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        // Stored before the export, so that TearDown removes the file even if a later step fails.
        // It holds one path, so call this once per test.
        export_path = path;
        std::string error;
        bvh::Comparison result;
        if (!FBHostExportBvh(export_path, root, &error)) {
            // ASSERT macros need a void function, so failures are added by hand and an empty
            // comparison is returned.
            ADD_FAILURE() << error;
            return result;
        }
        bvh::Clip take;
        if (!bvh::ReadFile(export_path, &take, &error)) {
            ADD_FAILURE() << error;
            return result;
        }
        return bvh::CompareWorldPositions(source, take);
    }

    int frameKeys() {
        FBFCurve* c = CurveOf(OutputNode(dev, "Frame"));
        return c != nullptr ? c->KeyGetCount() : 0;
    }

    bvh::Clip clip;
    double tolerance = 0;
    DeviceHarness h;
    KVRNDevice* dev = nullptr;
    FBModel* root = nullptr;
    std::vector<FBAnimationNode*> recorded;
    std::string export_path;
};

}  // namespace

TEST_F(TakeFidelity, TheWholeClipRecordedFromTheServerIsInTheTake) {
    ServeProcess serve;
    ASSERT_TRUE(serve.start({kClip, "--offline", "--rate", "1000"}));
    connectTo(serve);
    recordStart();
    playClip(serve, 994);
    recordStop();
    ASSERT_EQ(frameKeys(), 994);

    bvh::Comparison c = exportAndCompare(clip);
    EXPECT_EQ(c.candidateFrames, 994u);
    EXPECT_EQ(c.comparedFrames, 994u);
    EXPECT_TRUE(c.unmatched.empty());
    EXPECT_LE(c.maxError, tolerance) << c.maxJoint << " at frame " << c.maxFrame;
    RecordProperty("max_error", std::to_string(c.maxError));
}

TEST_F(TakeFidelity, FramesLostOnTheWayComeBackWithARetrieval) {
    ServeProcess serve;
    ASSERT_TRUE(serve.start({kClip, "--offline", "--rate", "1000", "--drop-every", "10"}));
    connectTo(serve);
    recordStart();
    playClip(serve, 994);
    recordStop();
    // Every tenth frame never arrived.
    ASSERT_EQ(frameKeys(), 994 - 99);
    // The server must have marked the end of its clip before it is asked for a replay.
    ASSERT_TRUE(serve.process.waitForLineContaining("mark end 994", 5000));

    dev->uiLock("KVRNDeviceLayout::OnRetrieveClick", false);
    dev->retrieve();
    dev->uiUnlock();
    // The key count alone could be right while the retrieval is still closing, so both conditions
    // are awaited.
    ASSERT_TRUE(h.pumpUntil(
        [&] { return frameKeys() == 994 && !dev->TEST_client()->isRetrieving(); }, 20000))
        << frameKeys() << " frame keys; " << serve.process.stderrText();
    EXPECT_TRUE(dev->TEST_storedFrameIds().empty());
    bvh::Comparison c = exportAndCompare(clip);
    EXPECT_EQ(c.candidateFrames, 994u);
    EXPECT_EQ(c.comparedFrames, 994u);
    EXPECT_LE(c.maxError, tolerance) << c.maxJoint << " at frame " << c.maxFrame;
    // Streaming goes on after the retrieval.
    EXPECT_TRUE(h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }));
}

TEST_F(TakeFidelity, AServerKilledMidTakeLeavesEveryFrameReceivedAndANewServerConnects) {
    ServeProcess serve;
    // A lower rate than the 1000 used above leaves most of the clip unsent when frame 200 arrives,
    // so the kill falls mid-take.
    ASSERT_TRUE(serve.start({kClip, "--offline", "--rate", "240"}));
    connectTo(serve);
    recordStart();
    ASSERT_TRUE(serve.process.writeStdin("online\n"));
    ASSERT_TRUE(h.pumpUntil([&] { return dev->TEST_frameId() >= 200; }, 20000));
    // SIGKILL cannot be handled, so the server has no chance to announce its end and the device
    // must notice the loss by itself.
    ASSERT_TRUE(serve.process.signal(SIGKILL));
    ASSERT_TRUE(serve.process.wait(5000));
    ASSERT_TRUE(h.pumpUntil(
        [&] { return dev->TEST_health().state() == KVRNStreamHealth::kReconnecting; }, 5000));
    // The host keeps running its UI meanwhile; the take's table stays.
    h.uiIdle();
    ASSERT_EQ(dev->TEST_jointCount(), clip.joints.size());
    int first = dev->TEST_storedFrameIds().front();
    int last = dev->TEST_storedFrameIds().back();
    size_t stored = dev->TEST_storedFrameIds().size();
    EXPECT_EQ(first, 1);
    // Ids from first to last without a gap: what was received before the kill is complete.
    EXPECT_EQ(stored, static_cast<size_t>(last - first + 1));
    recordStop();
    EXPECT_EQ(frameKeys(), static_cast<int>(stored));

    bvh::Clip received = clip;
    received.frames.clear();
    // Id n is clip frame n - 1, as ids start at 1. With a last id of 205 this copies frames 0 to
    // 204, which matches 205 stored frames.
    for (int f = first - 1; f < last; ++f) {
        received.frames.push_back(clip.frames[static_cast<size_t>(f)]);
    }
    bvh::Comparison c = exportAndCompare(received);
    EXPECT_EQ(c.candidateFrames, stored);
    EXPECT_LE(c.maxError, tolerance) << c.maxJoint << " at frame " << c.maxFrame;

    // The table waits for the server's return; the next attempt takes a new
    // address, and the same skeleton there keeps the character bound.
    h.uiIdle();
    EXPECT_EQ(dev->TEST_jointCount(), clip.joints.size());
    ServeProcess next;
    ASSERT_TRUE(next.start({kClip, "--offline"}));
    dev->setServerAddr(next.address().c_str());
    EXPECT_TRUE(h.pumpUntil([&] {
        return dev->TEST_client()->_connected && dev->TEST_jointCount() == clip.joints.size();
    }));
    // The same model pointer, not just one of the same name: the joint is still bound to the
    // skeleton built before the kill.
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, root);
    EXPECT_STREQ(dev->TEST_health().address(), next.address().c_str());
}

// The device's "Frame" output node's curve, as the host finds it.
FBFCurve* FrameCurve(KVRNDevice* dev) {
    for (FBAnimationNode* n : dev->GetOutputNodes()) {
        if (n->Name.AsString() == "Frame") {
            return n->GetFCurve();
        }
    }
    return nullptr;
}

TEST_F(Retrieval, ATakeInSegmentsIsKeptAsItIs) {
    // Ids went back mid-take: one line through the first and last key would fold them.
    keyFrames({{1.0, 500}, {2.0, 600}, {3.0, 1}, {4.0, 100}});
    kvrntest::StderrCapture capture;
    // The press itself refuses, so no replay is played here. Ids 500 to 600 are one segment and 1
    // to 100 the other; first and last key alone would give a span from 500 down to 100.
    pressRetrieve();
    std::string err = capture.finish();
    EXPECT_NE(err.find("The take has 2 segments (the server's frame ids went back); a replay "
                       "cannot be placed in it. The take is kept.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(FrameCurve(dev)->KeyGetCount(), 4);
}

TEST_F(Retrieval, AReplayIsNotKeyedOverATakeRecordedMeanwhile) {
    // These keys let the request through while the recording is still open, since its frames are
    // not keyed until it is done.
    keyFrames({{1.0, 10}, {2.0, 20}});
    FBAnimationNode* trans = dev->GetOutputNodes().front();
    dev->RecordingInitAnimation(trans);
    FBPlayerControl::TheOne().Play();
    ASSERT_TRUE(h.sendFrame(700, {7, 0}));
    ASSERT_TRUE(h.sendFrame(701, {8, 0}));
    pressRetrieve();
    ASSERT_TRUE(WaitFor([&] {
        h.server.pump();
        h.server.setIsRetrieving(true);
        h.ioPass();
        return dev->TEST_client()->isRetrieving();
    }));
    // The recording ends, and keys its own take, while the server still replays.
    FBPlayerControl::TheOne().Stop();
    dev->RecordingDoneAnimation(trans);
    ASSERT_EQ(FrameCurve(dev)->KeyGetCount(), 2);
    EXPECT_EQ(FrameCurve(dev)->KeyGetValue(0), 700);

    KVRNServer::ClientData* c = h.server.firstClient();
    // The replay answers the old span of 10 to 20, while the curve by now holds 700 and 701.
    // Keying it would overwrite the newer take.
    for (int id = 10; id <= 20; ++id) {
        ASSERT_TRUE(c->connection.sendFramePacket(id, {1, 2}, KVRNClass::Timecode{}));
    }
    kvrntest::StderrCapture capture;
    h.server.setIsRetrieving(false);
    ASSERT_TRUE(h.pumpUntil([&] { return !dev->TEST_client()->isRetrieving(); }));
    std::string err = capture.finish();
    EXPECT_NE(err.find("A take was recorded during the retrieval; the replay is not keyed.\n"),
              std::string::npos)
        << err;
    // The newer take stands.
    ASSERT_EQ(FrameCurve(dev)->KeyGetCount(), 2);
    EXPECT_EQ(FrameCurve(dev)->KeyGetValue(1), 701);
    // The take report must also still describe the recording and not the replay.
    EXPECT_EQ(dev->TEST_takeReport().first_id, 700);
}
