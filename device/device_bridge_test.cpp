// The client bridge: the input/output poll, the UI-idle handler, descriptions,
// lost connections and queued server requests, against a server on loopback.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// Exercises the split between the input/output pass, which reads packets and only records what
// arrived, and the UI-idle handler, which applies it. Descriptions, attachment and property
// requests and disconnects wait in the device state between the two, and the tests step each side
// by hand to observe that state. Where the order of handling matters, it is read from the captured
// stderr lines. The polling loops call ioPass alone where a pending item must survive until uiIdle
// is called.
KVRNClass::AnimationData OneJoint(const std::string& name, int channels) {
    KVRNClass::AnimationData d;
    d.channel_count = channels;
    d.joints.push_back(Joint(name, "", {Channel(2, KVRNClass::XAxis, 0)}));
    return d;
}

size_t Find(const std::string& text, const std::string& what) {
    return text.find(what);
}

}  // namespace

TEST(DeviceBridge, TwoDescriptionsInOnePollAreAppliedOneAfterTheOther) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(h.connect());

    // The channel counts 3 and 5 serve as markers that tell which of the two descriptions has been
    // received.
    h.server.description = OneJoint("First", 3);
    h.server.updateAnimationData();
    h.server.description = OneJoint("Second", 5);
    h.server.updateAnimationData();
    // Both are on the socket now; one pass reads up to the first and stops.
    ASSERT_TRUE(WaitFor([&] {
        // Only the input/output side runs in this loop, so nothing can apply the description
        // before its pending state is checked.
        h.ioPass();
        return d->TEST_state().description_pending;
    }));
    EXPECT_EQ(d->TEST_state().received_channel_count, 3);
    h.ioPass();  // reads nothing while the description waits
    EXPECT_EQ(d->TEST_state().received_channel_count, 3);
    h.uiIdle();
    ASSERT_EQ(d->TEST_jointCount(), 1u);
    EXPECT_EQ(d->TEST_description().joints[0].name, "First");
    EXPECT_FALSE(d->TEST_state().description_pending);

    // UI idle has cleared the pending flag, so passes read from the socket again and reach the
    // second description that was waiting there.
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_state().description_pending;
    }));
    EXPECT_EQ(d->TEST_state().received_channel_count, 5);
    h.uiIdle();
    EXPECT_EQ(d->TEST_description().joints[0].name, "Second");
}

TEST(DeviceBridge, DescriptionThenCloseBeforeUIIdleIsNeverApplied) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("Hips", 3);
    ASSERT_TRUE(h.connect());
    ASSERT_EQ(d->TEST_jointCount(), 1u);

    h.server.description = OneJoint("Other", 6);
    h.server.updateAnimationData();
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_state().description_pending;
    }));
    // Stopping while a description is pending leaves both flags to the next UI idle. The
    // disconnect wins: the old joint goes and the joint named Other is never created.
    EXPECT_FALSE(h.operation(kOpStop));
    EXPECT_TRUE(d->TEST_state().disconnect_pending);
    kvrntest::StderrCapture capture;
    h.uiIdle();
    std::string err = capture.finish();
    EXPECT_NE(Find(err, "Handling disconnect\n"), std::string::npos);
    EXPECT_EQ(d->TEST_jointCount(), 0u);
    EXPECT_TRUE(d->TEST_description().joints.empty());
    EXPECT_FALSE(d->TEST_state().description_pending);
    // With the skeleton gone, a dummy output node is still present, holding a reference value of
    // 1.
    EXPECT_NE(OutputNode(d, "dummy"), nullptr);
    EXPECT_EQ(OutputNode(d, "dummy")->GetReference(), 1);
    EXPECT_FALSE(static_cast<bool>(d->Online));
}

// A server that closes leaves the skeleton in place for its return; a stop
// then clears it at UI idle.
TEST(DeviceBridge, ServerCloseKeepsTheSkeletonUntilAStopClearsItAtUIIdle) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("Hips", 3);
    ASSERT_TRUE(h.connect());
    KVRNClass::Timecode tc;
    tc.hours = 1;
    tc.minutes = 2;
    tc.seconds = 3;
    tc.frames = 4;
    // Gives the frame id and the timecode nonzero values, so that the zeros expected after the
    // stop show a real reset.
    ASSERT_TRUE(h.sendFrame(42, {10, 0, 0}, tc));
    EXPECT_EQ(d->TEST_state().timecode.hours, 1);

    h.server.dropClients();
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_health().state() == KVRNStreamHealth::kReconnecting;
    }));
    EXPECT_FALSE(d->TEST_client()->_connected);
    // A close by the server moves the health state to reconnecting but flags no disconnect. That
    // is why the UI idle below leaves the joint and the last frame id alone.
    EXPECT_FALSE(d->TEST_state().disconnect_pending);
    h.uiIdle();
    EXPECT_EQ(d->TEST_jointCount(), 1u);
    EXPECT_EQ(d->TEST_frameId(), 42);

    // The connection is already down here, yet a stop still flags the disconnect that lets UI idle
    // clear the skeleton. It also turns _active off, which the test checks separately from
    // _connected.
    EXPECT_FALSE(h.operation(kOpStop));
    EXPECT_TRUE(d->TEST_state().disconnect_pending);
    EXPECT_FALSE(d->TEST_client()->_active);
    EXPECT_FALSE(d->TEST_client()->_connected);
    h.uiIdle();
    EXPECT_EQ(d->TEST_jointCount(), 0u);
    EXPECT_EQ(d->TEST_frameId(), 0);
    EXPECT_EQ(d->TEST_state().timecode.hours, 0);
    EXPECT_EQ(d->TEST_state().timecode.frames, 0);
    // The history of recent frame ids is emptied along with the current id; 0 marks an empty slot.
    EXPECT_EQ(d->TEST_recentFrameIds()[0], 0);
    EXPECT_EQ(d->TEST_health().state(), KVRNStreamHealth::kStopped);
}

TEST(DeviceBridge, WriteKindsReadNoPacketButTakeTheTime) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("Hips", 3);
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.sendFrame(1, {0, 0, 0}));
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.isStreaming(); }));

    // Frame 2 is sent before the write notifications, so that a notification which read packets
    // could pick it up.
    h.server.sendFrame(2, {1, 2, 3}, KVRNClass::Timecode());
    for (kDeviceIOs kind : {kIOPlayModeWrite, kIOStopModeWrite}) {
        FBTime t;
        // Each kind gets its own time, 7 or 8 seconds, so the second check cannot pass on the
        // value left by the first.
        t.SetSecondDouble(kind == kIOPlayModeWrite ? 7.0 : 8.0);
        FBDeviceNotifyInfo info(t, t);
        d->DeviceIONotify(kind, info);
        EXPECT_EQ(d->TEST_frameId(), 1) << "kind " << kind;
        EXPECT_EQ(d->TEST_state().io_time, t) << "kind " << kind;
    }
    // An ordinary input/output pass then picks up frame 2, which shows that the write kinds had
    // not consumed and lost it.
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_frameId() == 2;
    }));
}

TEST(DeviceBridge, QueuedRequestsAreHandledInArrivalOrderBeforeTheDescription) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("MT1_Hips", 3);
    ASSERT_TRUE(h.connect());

    // First pass: one attachment and one property value.
    h.server.sendJointAttachments({{"MT1_Hips", "Missing:A"}});
    // The joint and model names in this test match nothing, so handling each request writes its
    // own error line, and those lines reveal the order.
    h.server.sendJointPropertyValues({{"NoJoint1", {{"tag", "red"}}}});
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_state().attachment_requests == 1 &&
               d->TEST_state().joint_property_requests == 1;
    }));
    // Second pass: another of each, then a new description, which ends the poll.
    h.server.sendJointAttachments({{"MT1_Hips", "Missing:B"}});
    h.server.sendJointPropertyValues({{"NoJoint2", {{"tag", "blue"}}}});
    h.server.description = OneJoint("MT1_Hips", 4);
    h.server.updateAnimationData();
    // The description was sent last and packets arrive in order, so once it is pending both
    // earlier requests have been read. The counts can therefore be checked without another wait.
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_state().description_pending;
    }));
    EXPECT_EQ(d->TEST_state().attachment_requests, 2u);
    EXPECT_EQ(d->TEST_state().joint_property_requests, 2u);

    kvrntest::StderrCapture capture;
    h.uiIdle();
    std::string err = capture.finish();
    size_t a1 = Find(err, "Invalid model name for attach request: Missing:A\n");
    size_t a2 = Find(err, "Invalid model name for attach request: Missing:B\n");
    size_t p1 = Find(err, "Invalid joint name for set property request: NoJoint1\n");
    size_t p2 = Find(err, "Invalid joint name for set property request: NoJoint2\n");
    size_t desc = Find(err, "Destroying old animation nodes\n");
    ASSERT_NE(a1, std::string::npos) << err;
    ASSERT_NE(a2, std::string::npos) << err;
    ASSERT_NE(p1, std::string::npos) << err;
    ASSERT_NE(p2, std::string::npos) << err;
    ASSERT_NE(desc, std::string::npos) << err;
    // Arrival order holds within each kind, not across kinds. The requests were sent as Missing:A,
    // NoJoint1, Missing:B, NoJoint2, but both attachments are handled before both property values,
    // and the new description comes after all four.
    EXPECT_LT(a1, a2);
    EXPECT_LT(a2, p1);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, desc);
    EXPECT_TRUE((d->TEST_state().attachment_requests == 0));
    EXPECT_TRUE((d->TEST_state().joint_property_requests == 0));
    EXPECT_EQ(d->TEST_description().channel_count, 4);
}

TEST(DeviceBridge, AttachmentRequestBindsTheCharacterAndPropertiesBecomeDeviceProperties) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("MT1_Hips", 3);
    // The model has to be in the scene before UI idle runs, because that is when the requested
    // name is looked up.
    FBModel* model = new FBModelRoot("Char:Hips");
    ASSERT_TRUE(h.connect());

    h.server.sendJointAttachments({{"MT1_Hips", "Char:Hips"}});
    h.server.sendJointPropertyValues({{"MT1_Hips", {{"tag", "red"}}}});
    kvrntest::StderrCapture capture;
    // The property request was sent last, so waiting for it also covers the attachment. The result
    // is kept in a bool so that the capture is finished before an assertion can leave the test.
    bool queued = WaitFor([&] {
        h.ioPass();
        return d->TEST_state().joint_property_requests == 1;
    });
    std::string err = capture.finish();
    ASSERT_TRUE(queued);
    // Receiving a request only logs and queues it; there is no "Bound" line until UI idle.
    EXPECT_EQ(err,
              "Server requested joint MT1_Hips be attached to model Char:Hips\n"
              "Server requested joint MT1_Hips have property tag with value red\n");
    capture.start();
    h.uiIdle();
    err = capture.finish();
    EXPECT_NE(Find(err, "Bound char 0 to model Char:Hips\nBound char 0 to model.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(d->TEST_jointInfos()[0].model, model);
    // The device property is named after the joint and the requested property, joined by a space,
    // and holds the value as a string.
    FBProperty* p = d->PropertyList.Find("MT1_Hips tag");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->AsString(), "red");
}

TEST(DeviceBridgeLines, ADescriptionIsReplacedAndTheDeviceDestroyedLineByLine) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    KVRNClass::AnimationData first;
    first.channel_count = 3;
    first.joints.push_back(Joint("Hips", "", {Channel(1, KVRNClass::XAxis, 0)}));
    first.joints.push_back(Joint("Spine", "Hips", {Channel(2, KVRNClass::XAxis, 1)}));
    h.server.description = first;
    kvrntest::StderrCapture capture;
    ASSERT_TRUE(h.connect());
    std::string err = capture.finish();
    const char* in_order[] = {"Start()\n",
                              "Connection established.\n",
                              "Received new animation data: channel_count=3\n",
                              "Destroying old animation nodes\n",
                              "Creating animation nodes\n",
                              "Finished creating animation nodes\n"};
    size_t at = 0;
    for (const char* line : in_order) {
        // Each search starts just past the beginning of the previous match, so the lines must
        // appear in this order, though others may come between them.
        size_t next = err.find(line, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << err;
        at = next + 1;
    }
    // Lets the start of streaming settle before the exact comparisons below, where a single extra
    // line would fail the test.
    ASSERT_TRUE(h.pumpUntil([&] { return d->TEST_client()->isStreaming(); }));

    // A second description: the old character is unbound, the old nodes go one
    // joint at a time, the dummy last, and the new ones are made.
    KVRNClass::AnimationData second = OneJoint("Root", 7);
    h.server.description = second;
    h.server.updateAnimationData();
    capture.start();
    bool received = WaitFor([&] {
        h.ioPass();
        return d->TEST_state().description_pending;
    });
    err = capture.finish();
    ASSERT_TRUE(received);
    EXPECT_EQ(err, "Received new animation data: channel_count=7\n");
    capture.start();
    h.uiIdle();
    err = capture.finish();
    // The whole text is compared, so an added or reordered line fails. "Unbound char 0" is written
    // even though no model was ever attached, and the joints go in description order, Hips before
    // Spine.
    EXPECT_EQ(err,
              "Unbound char 0\n"
              "Destroying old animation nodes\n"
              "Destroying animation node for joint Hips\n"
              "Destroying animation node for joint Spine\n"
              "Destroying dummy animation node.\n"
              "Creating animation nodes\n"
              "Finished creating animation nodes\n");

    ASSERT_TRUE(d->TEST_client()->endStreaming());
    capture.start();
    // endStreaming only starts the change; the streaming state turns off while the harness pumps,
    // so the capture has to span the loop.
    bool stopped = h.pumpUntil([&] { return !d->TEST_client()->isStreaming(); });
    err = capture.finish();
    ASSERT_TRUE(stopped);
    EXPECT_NE(err.find("streamingChanged: 0\n"), std::string::npos) << err;

    // The host stops the device before it destroys it; FBDestroy itself writes
    // only its two lines.
    capture.start();
    h.destroy();
    err = capture.finish();
    EXPECT_NE(err.find("Entering FBDestroy\nLeaving FBDestroy\n"), std::string::npos) << err;
}

TEST(DeviceBridge, QueuedRequestsAreHandledBeforeAPendingDisconnect) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.server.description = OneJoint("MT1_Hips", 3);
    ASSERT_TRUE(h.connect());
    h.server.sendJointAttachments({{"MT1_Hips", "Missing:C"}});
    h.server.sendJointPropertyValues({{"NoJoint3", {{"tag", "green"}}}});
    ASSERT_TRUE(WaitFor([&] {
        h.ioPass();
        return d->TEST_state().attachment_requests == 1 &&
               d->TEST_state().joint_property_requests == 1;
    }));
    // A stop does not discard requests that are already queued. They are still handled at the next
    // UI idle, ahead of the disconnect that removes the joints.
    EXPECT_FALSE(h.operation(kOpStop));
    ASSERT_TRUE(d->TEST_state().disconnect_pending);
    kvrntest::StderrCapture capture;
    h.uiIdle();
    std::string err = capture.finish();
    size_t a = Find(err, "Invalid model name for attach request: Missing:C\n");
    size_t p = Find(err, "Invalid joint name for set property request: NoJoint3\n");
    size_t gone = Find(err, "Handling disconnect\n");
    // The three positions are checked against npos first, since a missing last line would
    // otherwise count as coming after the others.
    ASSERT_NE(a, std::string::npos) << err;
    ASSERT_NE(p, std::string::npos) << err;
    ASSERT_NE(gone, std::string::npos) << err;
    EXPECT_LT(a, p);
    EXPECT_LT(p, gone);
    EXPECT_EQ(d->TEST_jointCount(), 0u);
}
