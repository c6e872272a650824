// The test plug-in loaded by path and driven by the host's threads and controls.
#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;
using sdktest::IntProperty;

namespace {

// Loads the test plug-in into a host and drives its device and layout as a running application
// would. The fixture gives each test a fresh host, device and layout. Tests then start the host's
// threads, record, or press controls, and read the device's counters back through its properties.
// Since the threads work in the background, tests wait for a counter to pass a mark instead of
// sleeping for a fixed time.
class PluginTest : public ::testing::Test {
  protected:
    // The order is fixed: the plug-in is loaded before its device is created, and the layout is
    // made for that device. A fatal failure here keeps the test body from running, so the tests
    // use both pointers without checking them.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.LoadPlugin(sdktest::TestPluginPath(), &error)) << error;
        device = host.CreateDevice("Test Device", "Test Device", &error);
        ASSERT_NE(device, nullptr) << error;
        layout = host.CreateLayout(device, &error);
        ASSERT_NE(layout, nullptr) << error;
    }
    FBHost host;
    FBDevice* device = nullptr;
    FBDeviceLayout* layout = nullptr;
};

TEST_F(PluginTest, RegistersItsDeviceAndLayout) {
    FBRegistration r;
    ASSERT_TRUE(FBHostFindRegistration("Boxes/Devices", "Test Device", &r));
    EXPECT_EQ(r.description, "Host layer test device");
    // A null result pointer asks only whether the entry exists.
    EXPECT_TRUE(FBHostFindRegistration("FbxStorable/Device", "TestDevice", nullptr));
    ASSERT_TRUE(FBHostFindRegistration("UI_Associated_ClassName", "TestDevice", &r));
    EXPECT_EQ(r.description, "TestDevice Device Layout");
    EXPECT_STREQ(device->ClassName(), "TestDevice");
    EXPECT_TRUE(device->Is(FBDevice::TypeInfo));
    EXPECT_TRUE(device->Is(FBBox::TypeInfo));
    EXPECT_STREQ(layout->ClassName(), "TestDeviceLayout");
    EXPECT_EQ(layout->GetDevice(), device);
    // Later tests index these nodes as 0 and 1, and count on there being two.
    EXPECT_EQ(device->GetOutputNodes().size(), 2u);
}

TEST_F(PluginTest, HostThreadsDriveTheDeviceAndConnectionsCarryItsData) {
    FBModelRoot model("Plug:Driven");
    model.Translation.SetAnimated(true);
    FBAnimationNode* vector = device->GetOutputNodes()[1];
    ASSERT_TRUE(FBConnect(vector, model.Translation.GetAnimationNode()));
    EXPECT_TRUE(host.DeviceOperation(device, kOpStart));
    host.StartThreads(200);
    ASSERT_TRUE(sdktest::WaitFor(
        [&] {
            // The idle counter rises because the wait calls RunUIIdle between its checks, on the
            // test's own thread. That thread is the third one counted below.
            return IntProperty(device, "IOCalls") >= 20 && IntProperty(device, "EvalCalls") >= 5 &&
                   IntProperty(device, "IdleCalls") >= 3;
        },
        10, [&] { host.RunUIIdle(); }));
    EXPECT_GE(device->GetSamplesReceived(), 20);
    // The input/output pass, the evaluation and UI idle come from three threads.
    EXPECT_EQ(IntProperty(device, "DistinctThreads"), 3);
    // The model follows the device's node: (n, 2n, 3n) for a pass count n.
    ASSERT_TRUE(sdktest::WaitFor(
        [&] {
            FBVector3d t = model.Translation;
            // The first value must be above 0, because a model still at the origin would satisfy
            // both ratios as well.
            return t[0] > 0 && t[1] == 2 * t[0] && t[2] == 3 * t[0];
        },
        10));
    host.StopThreads();
    long long passes = host.IOPassCount();
    EXPECT_GE(passes, 20);
    EXPECT_EQ(host.IOPassCount(), passes) << "no pass after the threads stopped";
    // Cuts the connection while the model still exists; the model is a local and goes at the end
    // of the test.
    vector->DisconnectAllDst();
}

TEST_F(PluginTest, RecordingAnnouncesEveryOutputNodeAndKeysTheTake) {
    host.StartThreads(120);
    host.RecordStart();
    EXPECT_TRUE(host.IsRecording());
    EXPECT_EQ(IntProperty(device, "RecordingNodes"), 2);
    EXPECT_EQ(FBPlayerControl::TheOne().GetTransportMode(), kFBTransportPlay);
    // The threads were running before the recording began, so passes are counted from here and not
    // from zero.
    long long start = host.IOPassCount();
    ASSERT_TRUE(sdktest::WaitFor([&] { return host.IOPassCount() >= start + 10; }, 10));
    host.RecordStop();
    EXPECT_EQ(IntProperty(device, "RecordingNodes"), 0);
    EXPECT_EQ(FBPlayerControl::TheOne().GetTransportMode(), kFBTransportStop);
    FBFCurve* keys = device->GetOutputNodes()[0]->GetFCurve();
    ASSERT_NE(keys, nullptr);
    // At least ten passes went by, but only five keys are asked for, which leaves room for passes
    // that add none.
    EXPECT_GE(keys->KeyGetCount(), 5);
    for (int i = 1; i < keys->KeyGetCount(); ++i) {
        EXPECT_LE(keys->KeyGetTime(i - 1), keys->KeyGetTime(i));
    }
}

TEST_F(PluginTest, LayoutControlsFireAsAUserWould) {
    std::string error;
    EXPECT_TRUE(host.EditSetText(layout, "Text", "hello", &error)) << error;
    EXPECT_EQ(device->PropertyList.Find("Text")->AsString(), "hello");
    auto* toggle = dynamic_cast<FBButton*>(host.FindControl(layout, "Toggle"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(host.ButtonSetState(layout, "Toggle", true, &error));
    EXPECT_EQ(static_cast<int>(toggle->State), 1);
    // Setting a state clicks only when the button is not yet in it. ButtonClick, in contrast,
    // flips it each time, so the next click turns the toggle off.
    EXPECT_TRUE(host.ButtonSetState(layout, "Toggle", true, &error));
    EXPECT_EQ(static_cast<int>(toggle->State), 1) << "already on: no click";
    EXPECT_TRUE(host.ButtonClick(layout, "Toggle", &error));
    EXPECT_EQ(static_cast<int>(toggle->State), 0);
    // The press names the row by position, the check below by reference: the second row, position
    // 1, has reference 11. The row with reference 10 must stay as it was.
    EXPECT_TRUE(host.SpreadPressCell(layout, "Table", 1, 1, &error)) << error;
    auto* table = dynamic_cast<FBSpread*>(host.FindControl(layout, "Table"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetCellText(11, 0), "Pressed") << "the event carries the row reference";
    EXPECT_EQ(table->GetCellText(10, 0), "None");
    // Failures name what is missing.
    EXPECT_FALSE(host.SpreadPressCell(layout, "Table", 5, 1, &error));
    EXPECT_NE(error.find("row 5"), std::string::npos) << error;
    EXPECT_FALSE(host.ButtonClick(layout, "Nowhere", &error));
    EXPECT_NE(error.find("Nowhere"), std::string::npos) << error;
    EXPECT_FALSE(host.EditSetText(layout, "Toggle", "x", &error));
    std::string text = host.DescribeLayout(layout);
    EXPECT_NE(text.find("region Table x=0 y=0 w=400 h=252 spreadsheet"), std::string::npos) << text;
}

TEST(PluginLoad, MissingOrInvalidLibrariesFailWithAReason) {
    std::string error;
    EXPECT_FALSE(FBHostPlugin::Load("/nonexistent/libnothing.so", &error));
    EXPECT_NE(error.find("/nonexistent/libnothing.so"), std::string::npos) << error;
    // A library without the entry points.
    EXPECT_FALSE(FBHostPlugin::Load(std::string(KVRN_LIB_DIR) + "/libfbsdk.so.1", &error));
    // This file exists but lacks the plug-in entry points, so the reason names the missing one
    // instead of the path.
    EXPECT_NE(error.find("LIBRARY_INIT"), std::string::npos) << error;
}

}  // namespace

namespace {

TEST_F(PluginTest, ScenesChangeSafelyWhileTheThreadsRun) {
    host.StartThreads(500);
    FBAnimationNode* vector = device->GetOutputNodes()[1];
    for (int i = 0; i < 60; ++i) {
        FBModel* m = new FBModelRoot(("Stress:M" + std::to_string(i)).c_str());
        m->Translation.SetAnimated(true);
        ASSERT_TRUE(FBConnect(vector, m->Translation.GetAnimationNode()));
        // Read after the connection is made, so a higher count means that an evaluation was
        // completed with the connection in place. Only then is the model changed and deleted,
        // which makes the 60 rounds overlap with running threads.
        long long evals = host.EvaluationCount();
        ASSERT_TRUE(sdktest::WaitFor([&] { return host.EvaluationCount() > evals; }, 10));
        host.RunUIIdle();
        m->Rotation = FBVector3d(i, 0, 0);
        m->FBDelete();  // disconnects the device's node while the evaluation may read it
    }
    // Each deletion must have taken its own connection along, or destinations would be left over
    // here.
    EXPECT_EQ(vector->GetDstCount(), 0);
    host.StopThreads();
}

}  // namespace

namespace {

TEST_F(PluginTest, ANodeRemovedWhileRecordingStillGetsItsDoneCall) {
    // The host's threads are not started here; the nodes are announced by RecordStart itself.
    host.RecordStart();
    EXPECT_EQ(IntProperty(device, "RecordingNodes"), 2);
    std::string error;
    // This button makes the device drop an announced node in the middle of the recording. The
    // count can return to 0 only if that node is reported done too.
    ASSERT_TRUE(host.ButtonClick(layout, "Replace", &error)) << error;
    host.RecordStop();
    EXPECT_EQ(IntProperty(device, "RecordingNodes"), 0)
        << "every announced node is done, also the one that went away";
}

}  // namespace
