// Binding streamed characters to scene models by name, unbinding, spectator
// mode and what the server is told.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

namespace {

// Drives a device against a server in the same process and checks how streamed joints are matched
// to scene models. The fixture connects first, so the joint table exists when a test builds its
// models; a bind then selects a model and attaches the character to it. Results are read from the
// joint table, the captured stderr text and the attachment reports that the server collects. Those
// reports cross a connection, so tests pump until they arrive instead of reading them straight
// away. The last test runs its own harness, because it needs three characters competing for one
// model.
KC::AnimationData Character(const std::string& p) {
    KC::AnimationData d;
    d.channel_count = 3;
    d.joints.push_back(Joint(p + "Hips", "", {Channel(1, KC::XAxis, 0), Channel(2, KC::XAxis, 1)}));
    d.joints.push_back(Joint(p + "Spine", p + "Hips", {Channel(2, KC::YAxis, 2)}, {0, 5, 0}));
    d.joints.push_back(Joint(p + "Head", p + "Spine", {}, {0, 3, 0}));
    d.joints.push_back(Joint(p + "Leg", p + "Hips", {}, {1, -5, 0}));
    return d;
}

// A null parent leaves the model outside any hierarchy. Otherwise it is appended to the parent's
// Children, so the order of calls here is the order in which siblings are listed.
FBModel* Make(const char* name, FBModel* parent, bool root = false) {
    FBModel* m = root ? static_cast<FBModel*>(new FBModelRoot(name)) : new FBModelSkeleton(name);
    if (parent != nullptr) {
        parent->Children.Add(m);
    }
    return m;
}

class BindingTest : public testing::Test {
  protected:
    // The description has to be set before connecting, because the joint table is built from what
    // the server serves. A fatal failure here keeps the test body from running with a null dev.
    void SetUp() override {
        h.server.description = Character("MT1_");
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
    }
    // attachCharModel is given only a character index and takes the model from the host's
    // selection, so the selection must be made first.
    void bind(FBModel* m) {
        FBHostSelectModel(m);
        dev->attachCharModel(0);
    }
    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

}  // namespace

TEST_F(BindingTest, JointsFindModelsByBaseNameSubstringBelowTheirParentsModel) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    FBModel* decoy = Make("Char:SpineDecoyElsewhere", nullptr);  // not below Char:Hips
    // Created before Char:Leg so that it comes first among the children; "LeftLegRoll" also
    // contains "Leg", and the expectation for joint 3 depends on this order.
    FBModel* leg_roll = Make("Char:LeftLegRoll", hips);
    FBModel* leg = Make("Char:Leg", hips);
    FBModel* spine = Make("Char:Spine", hips);
    FBModel* head = Make("Char:Head", spine);
    (void)decoy;
    kvrntest::StderrCapture capture;
    bind(hips);
    std::string err = capture.finish();
    const auto& j = dev->TEST_jointInfos();
    // Indices follow the description: 0 Hips, 1 Spine, 2 Head, 3 Leg.
    EXPECT_EQ(j[0].model, hips);
    EXPECT_EQ(j[1].model, spine);
    EXPECT_EQ(j[2].model, head);
    EXPECT_EQ(j[3].model, leg_roll);  // a substring match; the first in list order wins
    EXPECT_NE(leg, leg_roll);
    EXPECT_NE(err.find("Binding joint MT1_Hips to model Char:Hips\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Bound char 0 to model Char:Hips\n"), std::string::npos);
    // The nodes drive the bound models.
    EXPECT_EQ(j[0].rot_node->GetDstCount(), 1);
    EXPECT_EQ(j[1].rot_node->GetDstCount(), 1);
    BtDArray<CharInfo> infos;
    dev->uiGetCharInfos(&infos);
    ASSERT_EQ(infos.count(), 1);
    EXPECT_STREQ(infos[0].name, "Hips");
    EXPECT_STREQ(infos[0].model_name, "Char:Hips");
    EXPECT_FALSE(dev->charsChanged());
    // The server hears of the binding.
    ASSERT_TRUE(h.pumpUntil([&] { return !h.server.attachment_reports.empty(); }));
    EXPECT_EQ(h.server.attachment_reports.back().at("MT1_Hips"), "Char:Hips");
}

TEST_F(BindingTest, AMissingIntermediateModelLeavesThatJointUnboundOnly) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    FBModel* head = Make("Char:Head", hips);
    kvrntest::StderrCapture capture;
    bind(hips);
    std::string err = capture.finish();
    EXPECT_EQ(dev->TEST_jointInfos()[1].model, nullptr);
    // Head is still found directly under Char:Hips, although its parent joint Spine has no model.
    // One gap in the chain does not cut off the joints below it.
    EXPECT_EQ(dev->TEST_jointInfos()[2].model, head);
    EXPECT_NE(err.find("No model found for Spine at Char:Hips\n"), std::string::npos) << err;
    EXPECT_NE(err.find("No model found for Leg at Char:Hips\n"), std::string::npos) << err;
}

// Each expected triple spells the rotation order backwards with X as 1, Y as 2 and Z as 3. Order 3
// is YXZ, read backwards Z, X, Y, which gives {3, 1, 2}. The values 6, -1 and 42 give the same
// triple as order 0.
TEST_F(BindingTest, BindingReadsPreAndPostRotationAndRotationOrder) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    FBModel* spine = Make("Char:Spine", hips);
    hips->PreRotation = FBVector3d(90, 0, 0);
    hips->PostRotation = FBVector3d(0, 90, 0);
    struct Case {
        int order;
        int expected[3];
    } cases[] = {{0, {3, 2, 1}}, {3, {3, 1, 2}},  {5, {1, 2, 3}},
                 {6, {3, 2, 1}}, {-1, {3, 2, 1}}, {42, {3, 2, 1}}};
    for (const Case& c : cases) {
        int v = c.order;
        hips->RotationOrder.SetData(&v);
        // The order is picked up when binding, so the character is bound again after each change
        // of the property.
        bind(hips);
        const JointInfo& j = dev->TEST_jointInfos()[0];
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(j.rotation_order[k], c.expected[k]) << "order " << c.order;
        }
        // Inverse pre-rotation: the transpose of the X quarter turn.
        EXPECT_NEAR(j.inv_pre_rotation[1][2], -1, 1e-6);
        EXPECT_NEAR(j.inv_pre_rotation[2][1], 1, 1e-6);
        // Post-rotation: the Y quarter turn itself.
        EXPECT_NEAR(j.post_rotation[0][2], -1, 1e-6);
        // The first index is the column. A quarter turn about Y has +1 in row 0, column 2, which
        // is read here as [2][0]; the X checks above follow the same layout.
        EXPECT_NEAR(j.post_rotation[2][0], 1, 1e-6);
    }
    EXPECT_EQ(dev->TEST_jointInfos()[1].model, spine);
}

TEST_F(BindingTest, UnbindingResetsEveryJointAndDisconnectsTheNodes) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    FBModel* spine = Make("Char:Spine", hips);
    // These rotations and the order differ from the defaults, so the identity matrices and the {3,
    // 2, 1} checked later can only come from a reset.
    hips->PreRotation = FBVector3d(10, 20, 30);
    spine->PostRotation = FBVector3d(5, 0, 0);
    int yxz = 3;
    spine->RotationOrder.SetData(&yxz);
    bind(hips);
    ASSERT_EQ(dev->TEST_jointInfos()[1].model, spine);
    kvrntest::StderrCapture capture;
    dev->detachCharModel(0);
    std::string err = capture.finish();
    EXPECT_NE(err.find("Unbound char 0\n"), std::string::npos);
    // Covers Head and Leg too, which found no model and must hold the same defaults. A joint can
    // lack either node, hence the null checks.
    for (const JointInfo& j : dev->TEST_jointInfos()) {
        EXPECT_EQ(j.model, nullptr);
        EXPECT_EQ(j.inv_pre_rotation, Bt3X3FloatMat(1.0f));
        EXPECT_EQ(j.post_rotation, Bt3X3FloatMat(1.0f));
        EXPECT_EQ(j.rotation_order[0], 3);
        EXPECT_EQ(j.rotation_order[1], 2);
        EXPECT_EQ(j.rotation_order[2], 1);
        if (j.rot_node != nullptr) {
            EXPECT_EQ(j.rot_node->GetDstCount(), 0);
        }
        if (j.trans_node != nullptr) {
            EXPECT_EQ(j.trans_node->GetDstCount(), 0);
        }
    }
    ASSERT_TRUE(h.pumpUntil([&] {
        // One report comes from binding and one from unbinding. An unbound joint is left out of
        // the report instead of being listed with an empty name. The size test also keeps back()
        // from being called on an empty list.
        return h.server.attachment_reports.size() >= 2 &&
               h.server.attachment_reports.back().count("MT1_Hips") == 0;
    }));
    // Attaching with nothing selected does nothing and writes nothing.
    FBHostSelectModel(nullptr);
    capture.start();
    dev->attachCharModel(0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, nullptr);
}

TEST_F(BindingTest, SpectatorModeBindsButTellsTheServerNothing) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    dev->setSpectatorMode(true);
    EXPECT_EQ(h.configValue("SpectatorMode"), "1");
    bind(hips);
    dev->detachCharModel(0);
    bind(hips);
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, hips);
    // A round trip the server must have answered by now: anything sent before it
    // has been handled.
    int starts = h.server.stream_starts;
    ASSERT_TRUE(dev->TEST_client()->endStreaming());
    ASSERT_TRUE(dev->TEST_client()->beginStreaming());
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.stream_starts > starts; }));
    EXPECT_TRUE(h.server.attachment_reports.empty());

    dev->setSpectatorMode(false);
    EXPECT_EQ(h.configValue("SpectatorMode"), "0");
    // The character is still bound from spectator mode; binding it again with the mode off is
    // expected to produce a report.
    bind(hips);
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.attachment_reports.size() == 1; }));
}

TEST_F(BindingTest, ANewDescriptionReportsEveryOldCharacterUnbound) {
    FBModel* hips = Make("Char:Hips", nullptr, true);
    bind(hips);
    // Waiting for the bind report fixes it at index 0, so index 1 below is the one caused by the
    // new description.
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.attachment_reports.size() == 1; }));
    KC::AnimationData next = Character("MT2_");
    ASSERT_TRUE(h.serve(next));
    // The device reported the old character unbound before building the new table.
    ASSERT_TRUE(h.pumpUntil([&] { return h.server.attachment_reports.size() >= 2; }));
    EXPECT_EQ(h.server.attachment_reports[1].count("MT1_Hips"), 0u);
    // The binding is not carried over, even though MT2_Hips has the same base name and Char:Hips
    // still exists.
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, nullptr);
    EXPECT_EQ(dev->TEST_description().joints[0].name, "MT2_Hips");
    BtDArray<CharInfo> infos;
    dev->getCharInfos(&infos);
    ASSERT_EQ(infos.count(), 1);
    EXPECT_STREQ(infos[0].model_name, "");
}

// The three characters have one joint each, so character and joint indices agree, and the shared
// base name Hips lets all of them bind to the same model. A model input accepts a single source,
// which is what makes a later character's connection fail.
TEST(BindingConnections, ARefusedConnectionIsReportedAndTheOtherNodeStillConnects) {
    DeviceHarness h;
    KC::AnimationData d;
    d.channel_count = 4;
    d.joints.push_back(Joint("MT1_Hips", "", {Channel(1, KC::XAxis, 0)}));  // translation only
    d.joints.push_back(Joint("MT2_Hips", "", {Channel(2, KC::XAxis, 1)}));  // rotation only
    d.joints.push_back(Joint("MT3_Hips", "", {Channel(1, KC::YAxis, 2), Channel(2, KC::YAxis, 3)}));
    h.server.description = d;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());
    FBModel* m = Make("Char:Hips", nullptr, true);
    FBModel* elsewhere = Make("Other:Hips", nullptr, true);
    // Binds as the layout does, inside its lock bracket; returns what was written.
    auto attach = [&](int k, FBModel* model) {
        FBHostSelectModel(model);
        // A fresh capture for each call keeps the lines of earlier attachments out of the returned
        // text.
        kvrntest::StderrCapture capture;
        dev->uiLock("test", false);
        dev->attachCharModel(k);
        dev->uiUnlock();
        return capture.finish();
    };
    const auto& j = dev->TEST_jointInfos();

    // Character 0 takes the translation input of the model and character 1 its rotation input,
    // with no conflict between them.
    EXPECT_EQ(attach(0, m).find("unsuccessful"), std::string::npos);
    EXPECT_EQ(attach(1, m).find("unsuccessful"), std::string::npos);
    // Both inputs of the model are taken: both are refused, translation first.
    std::string err = attach(2, m);
    size_t t = err.find("Translation connection unsuccessful\n");
    size_t r = err.find("Rotation connection unsuccessful\n");
    // Both positions must be known to exist before they are compared: npos is the largest size_t,
    // so a missing rotation line would still satisfy t < r.
    ASSERT_NE(t, std::string::npos) << err;
    ASSERT_NE(r, std::string::npos) << err;
    EXPECT_LT(t, r);
    EXPECT_EQ(j[2].trans_node->GetDstCount(), 0);
    EXPECT_EQ(j[2].rot_node->GetDstCount(), 0);

    // With the translation input free again only the rotation is refused.
    attach(0, elsewhere);
    // Character 0 has moved to the other model and released the translation input, while character
    // 1 still holds rotation.
    err = attach(2, m);
    EXPECT_EQ(err.find("Translation connection unsuccessful\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Rotation connection unsuccessful\n"), std::string::npos) << err;
    EXPECT_EQ(j[2].trans_node->GetDstCount(), 1);
    EXPECT_EQ(j[2].rot_node->GetDstCount(), 0);
    // And with the rotation input free only the translation.
    dev->uiLock("test", false);
    // Character 2 now holds the translation input, so it has to let go before character 0 can take
    // that input back. Character 1 then moves away, leaving only rotation free.
    dev->detachCharModel(2);
    dev->uiUnlock();
    attach(1, elsewhere);
    attach(0, m);
    err = attach(2, m);
    EXPECT_NE(err.find("Translation connection unsuccessful\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Rotation connection unsuccessful\n"), std::string::npos) << err;
    EXPECT_EQ(j[2].rot_node->GetDstCount(), 1);
}
