// Registration, creation, settings and device operations of the real plug-in.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

TEST(DeviceRegistration, BothEntriesPointAtTheCreator) {
    // The harness comes before the lookups because its constructor loads the plug-in that makes
    // the registrations.
    DeviceHarness h;
    FBRegistration boxes, storable;
    ASSERT_TRUE(FBHostFindRegistration("Boxes/Devices", "Brelt Device", &boxes));
    ASSERT_TRUE(FBHostFindRegistration("FbxStorable/Device", "KVRNDevice", &storable));
    EXPECT_EQ(boxes.description, "Brelt Streaming Data Device");
    EXPECT_EQ(storable.description, "Brelt Streaming Data Device");
    EXPECT_EQ(boxes.icon, "device_noicon.png");
    EXPECT_TRUE(boxes.flag);
    // Both routes into the host must make the same class, so the creators are compared as well as
    // the texts.
    EXPECT_EQ(boxes.creator, storable.creator);

    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->ClassName(), "KVRNDevice");
    EXPECT_TRUE(d->Is(d->GetTypeId()));
    EXPECT_TRUE(d->Is(FBDevice::TypeInfo));
    EXPECT_TRUE(d->Is(FBBox::TypeInfo));
    EXPECT_TRUE(d->Is(FBComponent::TypeInfo));
    // The negative case shows that Is() tells unrelated types apart and does not simply accept
    // every id.
    EXPECT_FALSE(d->Is(FBModel::TypeInfo));
    EXPECT_STREQ(d->HardwareVersionInfo, "KVRN v1.5.3");
}

TEST(DeviceSettings, DefaultsWithoutConfigFile) {
    DeviceHarness h;
    // Capture starts before create() because the settings line is written during creation.
    kvrntest::StderrCapture capture;
    KVRNDevice* d = h.create();
    std::string err = capture.finish();
    ASSERT_NE(d, nullptr);
    // The harness has its own configuration directory and nothing was preset, so these values are
    // the device's own defaults.
    EXPECT_STREQ(d->serverAddr(), "");
    EXPECT_EQ(d->worldScale(), 1.0f);
    EXPECT_FALSE(d->spectatorModeIsEnabled());
    EXPECT_NE(err.find("FBCreate: _spectator_mode_enabled=0\n"), std::string::npos) << err;
    // Created: offline, no joints, only the timecode nodes, an idle client.
    EXPECT_FALSE(static_cast<bool>(d->Online));
    EXPECT_EQ(d->TEST_jointCount(), 0u);
    EXPECT_EQ(OutputNode(d, "dummy"), nullptr);
    EXPECT_NE(OutputNode(d, "Timecode"), nullptr);
    EXPECT_FALSE(d->TEST_client()->_active);
    EXPECT_FALSE(d->TEST_client()->_connected);
    EXPECT_EQ(d->TEST_recentFrameIds().size(), 5u);
    // An index of 0 means no reference time is registered, so creation alone must already have
    // registered one.
    EXPECT_NE(d->TEST_state().reference_time_index, 0);
    EXPECT_EQ(static_cast<int>(static_cast<FBDeviceSamplingMode>(d->SamplingMode)), 3);
    FBTime period = d->SamplingPeriod;
    // The period is compared with 1/60 s, about 0.016667, within a small tolerance because it
    // passes through the host's time type.
    EXPECT_NEAR(period.GetSecondDouble(), 1.0 / 60.0, 1e-9);
    EXPECT_EQ(d->TEST_frameId(), 0);
    EXPECT_EQ(d->TEST_state().timecode.hours, 0);  // cleared again after creation
    EXPECT_EQ(d->TEST_state().timecode.frames, 0);
    EXPECT_TRUE(d->charsChanged());
    EXPECT_FALSE(d->adaptiveSampling());
}

// Just the exact text "0" turns the mode off: "00" and "false" turn it on. An empty value that is
// present also turns it on, whereas a missing key leaves it off.
TEST(DeviceSettings, SpectatorModeIsOnForAnythingButZero) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"0", false}, {"1", true}, {"false", true}, {"00", true}, {"", true}};
    for (const Case& c : cases) {
        // A new harness for each case keeps the previous case's setting out of the next device.
        DeviceHarness h;
        h.presetConfig("SpectatorMode", c.value);
        kvrntest::StderrCapture capture;
        KVRNDevice* d = h.create();
        std::string err = capture.finish();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->spectatorModeIsEnabled(), c.on) << "value '" << c.value << "'";
        EXPECT_NE(err.find(std::string("FBCreate: _spectator_mode_enabled=") + (c.on ? "1" : "0")),
                  std::string::npos);
    }
}

TEST(DeviceSettings, WorldScaleIsReadWithStrtodAndWrittenInDefaultFormat) {
    struct Read {
        const char* text;
        float scale;
    } reads[] = {{"2.5", 2.5f}, {"abc", 0.0f}, {"0.01cm", 0.01f}, {"1e2", 100.0f}};
    for (const Read& r : reads) {
        DeviceHarness h;
        h.presetConfig("WorldScale", r.text);
        KVRNDevice* d = h.create();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->worldScale(), r.scale) << r.text;
    }
    struct Write {
        float scale;
        const char* text;
    } writes[] = {{0.5f, "0.5"}, {100.0f, "100"}, {1.0f, "1"}, {2.54f, "2.54"}, {1e-7f, "1e-07"}};
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    for (const Write& w : writes) {
        // The setter writes the file at once: configValue() opens it again and finds the new text
        // while the device still exists.
        d->setWorldScale(w.scale);
        EXPECT_EQ(h.configValue("WorldScale"), w.text);
        EXPECT_EQ(d->worldScale(), w.scale);
    }
}

TEST(DeviceSettings, ServerAddressPersistsForTheNextDevice) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    d->setServerAddr("10.1.2.3");
    EXPECT_EQ(h.configValue("ServerIPAddr"), "10.1.2.3");
    // The harness stays while the device is replaced, so both devices share one configuration
    // directory and the second can get the address from the file alone.
    h.destroy();
    d = h.create();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->serverAddr(), "10.1.2.3");
}

TEST(DeviceOperations, StartStopResetAndTheHostsOwnOperations) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    // No address: no attempt.
    EXPECT_FALSE(h.operation(kOpStart));
    // The client must stay inactive, so the refusal happens before any connection work begins.
    EXPECT_FALSE(d->TEST_client()->_active);

    // An address that cannot be resolved is refused at once.
    d->setServerAddr("no-such-host.invalid");
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(h.operation(kOpStart));
    std::string err = capture.finish();
    size_t reason = err.find("KVRN client error: ");
    size_t failed = err.find("Could not attempt connection.\n");
    // npos is the largest size_t, so a missing second message would pass the order check below by
    // itself. Both messages are therefore checked for presence first.
    EXPECT_NE(reason, std::string::npos) << err;
    EXPECT_NE(failed, std::string::npos) << err;
    EXPECT_LT(reason, failed) << err;

    // Reset of a device that is not connected stops, then attempts a connection.
    ASSERT_TRUE(h.server.listen());
    d->setServerAddr(h.server.address().c_str());
    capture.start();
    // Reset returns true once the attempt has begun; the connection itself completes later, while
    // the loop below runs both ends.
    EXPECT_TRUE(h.operation(kOpReset));
    err = capture.finish();
    EXPECT_NE(err.find("Stop()\nStart()\n"), std::string::npos) << err;
    EXPECT_TRUE(d->TEST_client()->_active);
    ASSERT_TRUE(
        h.pumpUntil([&] { return d->TEST_client()->_connected && h.server.clientCount() == 1; }));

    // Stop closes the connection: the close event runs inside the operation.
    capture.start();
    EXPECT_FALSE(h.operation(kOpStop));
    err = capture.finish();
    EXPECT_NE(err.find("Disconnecting because the client is no longer active\n"),
              std::string::npos);
    EXPECT_NE(err.find("Connection closed.\n"), std::string::npos);
    EXPECT_FALSE(d->TEST_client()->_active);
    // No UI idle has run since the stop, so the device still has the disconnect to deal with.
    EXPECT_TRUE(d->TEST_state().disconnect_pending);

    // Operations the device does not handle go to the host's own handling.
    EXPECT_FALSE(h.operation(kOpAutoDetect));
    EXPECT_FALSE(h.operation(kOpDetect));
}

TEST(DeviceOperations, InitRegistersTheReferenceTimeOnce) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    FBReferenceTime times;
    int count = times.GetCount();
    int index = d->TEST_state().reference_time_index;
    // This ends the test before an unregistered index is used to look up a name.
    ASSERT_NE(index, 0);
    EXPECT_STREQ(times.GetName(index), "KVRN");
    // Creation has already registered the time, so another Init must keep the index and add no
    // entry.
    EXPECT_TRUE(h.operation(kOpInit));
    EXPECT_EQ(d->TEST_state().reference_time_index, index);
    // The count is checked too, because an unchanged index alone would not reveal a second entry.
    EXPECT_EQ(times.GetCount(), count);
    EXPECT_FALSE(h.operation(kOpDone));
    // Done resets the index to 0, which makes the next Init register again. The new index need not
    // equal the first, so the test looks it up by name.
    EXPECT_EQ(d->TEST_state().reference_time_index, 0);
    EXPECT_TRUE(h.operation(kOpInit));
    EXPECT_NE(d->TEST_state().reference_time_index, 0);
    EXPECT_STREQ(times.GetName(d->TEST_state().reference_time_index), "KVRN");
}

TEST(DeviceLock, UnlockWithoutOwnerWritesNothingAndOwnerIsNamed) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    kvrntest::StderrCapture capture;
    // Without a name nothing is written, even though the second argument asks for messages.
    d->lock(nullptr, true);
    d->unlock(true);
    // The outer lock passes false and stays silent, but its name is still recorded as the owner.
    d->lock("Test::outer", false);
    EXPECT_EQ(d->TEST_state().lock_owner, "Test::outer");
    d->lock("Test::inner", true);  // recursive: the same thread locks again
    d->unlock(true);
    d->unlock(false);
    std::string err = capture.finish();
    // The exact match proves the silence of the unnamed and outer locks: the three lines come from
    // the inner pair alone.
    EXPECT_EQ(err, "locking Test::inner\nlocked: Test::inner\nunlocked: Test::inner\n");
    // The owner is empty again once the outermost lock is released.
    EXPECT_EQ(d->TEST_state().lock_owner, "");
}

TEST(DeviceOperations, AStopBeforeTheGreetingClearsOnlyTheAttempt) {
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    // The server listens but is never run: the connection is made, no header comes.
    ASSERT_TRUE(h.server.listen());
    d->setServerAddr(h.server.address().c_str());
    ASSERT_TRUE(h.operation(kOpStart));
    // These are plain I/O passes because pumpUntil() would also run the server and let it send its
    // greeting.
    for (int i = 0; i < 5; ++i) {
        h.ioPass();
    }
    // The two flags differ here: a start makes the client active, but it does not count as
    // connected before the greeting arrives.
    ASSERT_TRUE(d->TEST_client()->_active);
    ASSERT_FALSE(d->TEST_client()->_connected);
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(h.operation(kOpStop));
    // The idle pass runs inside the capture, so any message it wrote would break the exact
    // comparison below.
    h.uiIdle();
    std::string err = capture.finish();
    EXPECT_EQ(err,
              "Stop()\n"
              "Disconnecting because the client is no longer active\n"
              "Connection closed.\n");
    EXPECT_FALSE(d->TEST_client()->_active);
    EXPECT_FALSE(d->TEST_state().disconnect_pending);
    // The harness waits for this node as a sign of an applied description, so its absence shows
    // that the stop did not apply one.
    EXPECT_EQ(OutputNode(d, "dummy"),
              nullptr);  // no description was applied, not even an empty one
}
