// The user's scene edits and the device's bindings: deleting and re-parenting
// bound models, and connecting models into a character's "Attached Object "
// property.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <string>

#include "device/device_test_harness.h"
#include "device/devicekvrn_host.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

namespace {

void AddCharacter(KC::AnimationData* d, const std::string& p, int first_channel) {
    d->joints.push_back(Joint(p + "Hips", "", {Channel(2, KC::XAxis, first_channel)}));
    d->joints.push_back(Joint(p + "Spine", p + "Hips", {}, {0, 5, 0}));
    d->joints.push_back(Joint(p + "Head", p + "Spine", {}, {0, 3, 0}));
    d->channel_count += 1;
}

FBModel* Make(const char* name, FBModel* parent, bool root = false) {
    FBModel* m = root ? static_cast<FBModel*>(new FBModelRoot(name)) : new FBModelSkeleton(name);
    if (parent != nullptr) {
        parent->Children.Add(m);
    }
    return m;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SceneTest : public testing::Test {
  protected:
    void SetUp() override {
        h.server.description.channel_count = 0;
        AddCharacter(&h.server.description, "MT1_", 0);
        AddCharacter(&h.server.description, "MT2_", 1);
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_EQ(dev->TEST_state().attached_object_properties.size(), 2u);
        hips = Make("Char:Hips", nullptr, true);
        spine = Make("Char:Spine", hips);
        head = Make("Char:Head", spine);
    }
    // Binds character k as the layout's "Attach" does: inside the handler bracket.
    void attach(int k, FBModel* m) {
        FBHostSelectModel(m);
        dev->uiLock("test", false);
        dev->attachCharModel(k);
        dev->uiUnlock();
    }
    FBPropertyListObject* attachedObject(int k) {
        return HostList(dev->TEST_state().attached_object_properties[k]);
    }
    const JointInfo& joint(int i) const { return dev->TEST_jointInfos()[i]; }
    // A request the server must answer: whatever the device sent before it
    // has been handled once the answer is seen.
    bool roundTrip() {
        int starts = h.server.stream_starts;
        return dev->TEST_client()->endStreaming() && dev->TEST_client()->beginStreaming() &&
               h.pumpUntil([&] { return h.server.stream_starts > starts; });
    }

    DeviceHarness h;
    KVRNDevice* dev = nullptr;
    FBModel* hips = nullptr;
    FBModel* spine = nullptr;
    FBModel* head = nullptr;
};

TEST_F(SceneTest, DeletingABoundNonRootModelDropsOnlyThatJoint) {
    attach(0, hips);
    ASSERT_EQ(joint(1).model, spine);
    BtDArray<CharInfo> shown;
    dev->uiGetCharInfos(&shown);  // the layout is up to date
    ASSERT_FALSE(dev->charsChanged());
    kvrntest::StderrCapture capture;
    spine->FBDelete();
    std::string err = capture.finish();
    EXPECT_EQ(err, "DestroyEvent\nJoint MT1_Spine removed.\n");
    EXPECT_EQ(joint(0).model, hips);
    EXPECT_EQ(joint(1).model, nullptr);
    EXPECT_EQ(joint(2).model, head);
    EXPECT_TRUE(dev->charsChanged());
}

TEST_F(SceneTest, DeletingABoundRootLeavesTheCharacterUnboundInTheList) {
    attach(0, hips);
    ASSERT_TRUE(roundTrip());
    size_t reports = h.server.attachment_reports.size();
    kvrntest::StderrCapture capture;
    delete hips;
    std::string err = capture.finish();
    EXPECT_EQ(err, "DestroyEvent\nJoint MT1_Hips removed.\n");
    EXPECT_EQ(joint(0).model, nullptr);
    EXPECT_EQ(joint(1).model, spine);  // the rest of the character keeps its models
    BtDArray<CharInfo> infos;
    dev->getCharInfos(&infos);
    ASSERT_EQ(infos.count(), 2);
    EXPECT_STREQ(infos[0].model_name, "");
    // Dropping a model tells the server nothing.
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(h.server.attachment_reports.size(), reports);
}

TEST_F(SceneTest, AModelDrivingTwoCharactersIsDroppedFromBoth) {
    attach(0, hips);
    attach(1, hips);
    ASSERT_EQ(joint(3).model, hips);
    kvrntest::StderrCapture capture;
    hips->FBDelete();
    std::string err = capture.finish();
    EXPECT_TRUE(Contains(err, "Joint MT1_Hips removed.\n")) << err;
    EXPECT_TRUE(Contains(err, "Joint MT2_Hips removed.\n")) << err;
    EXPECT_EQ(joint(0).model, nullptr);
    EXPECT_EQ(joint(3).model, nullptr);
    // The character list reads no deleted model.
    BtDArray<CharInfo> infos;
    dev->getCharInfos(&infos);
    ASSERT_EQ(infos.count(), 2);
    EXPECT_STREQ(infos[1].model_name, "");
}

TEST_F(SceneTest, RemovingAChildKeepsARootButDropsANonRoot) {
    FBModel* rig = Make("Rig", nullptr);
    rig->Children.Add(hips);
    attach(0, hips);

    kvrntest::StderrCapture capture;
    rig->Children.Remove(hips);
    std::string err = capture.finish();
    EXPECT_EQ(err, "RemoveChildEvent: parent = \n");
    EXPECT_EQ(joint(0).model, hips);

    capture.start();
    hips->Children.Remove(spine);
    err = capture.finish();
    EXPECT_EQ(err, "RemoveChildEvent: parent = MT1_Hips\nJoint MT1_Spine removed.\n");
    EXPECT_EQ(joint(1).model, nullptr);
    EXPECT_EQ(joint(2).model, head);

    // Other kinds of change, and models that drive nothing, are ignored.
    capture.start();
    FBModel* unbound = Make("Char:Unbound", spine);
    unbound->Children.Add(Make("Char:UnboundChild", nullptr));
    hips->SetName("Char:Renamed");
    unbound->FBDelete();
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(joint(0).model, hips);
}

TEST_F(SceneTest, TheDevicesOwnEditsAreIgnored) {
    attach(0, hips);
    // While the device itself works on the scene (here: a layout handler),
    // re-parenting a bound model changes no binding.
    kvrntest::StderrCapture capture;
    dev->uiLock("test", false);
    hips->Children.Remove(spine);
    dev->uiUnlock();
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(joint(1).model, spine);

    // Binding writes the model into the attached-object property; that
    // connection is the device's own and is not handled as the user's.
    capture.start();
    attach(1, hips);
    std::string err = capture.finish();
    EXPECT_EQ(attachedObject(1)->GetCount(), 1);
    EXPECT_FALSE(Contains(err, "Already bound")) << err;

    // Creating a skeleton adds and re-parents models without effect.
    capture.start();
    dev->uiLock("test", false);
    dev->createCharModel(1);
    dev->uiUnlock();
    err = capture.finish();
    EXPECT_FALSE(Contains(err, "RemoveChildEvent")) << err;
    EXPECT_FALSE(Contains(err, "Already")) << err;
    ASSERT_NE(joint(3).model, nullptr);
    EXPECT_STREQ(HostFullName(joint(4).model), "MT1:Spine");
}

TEST_F(SceneTest, ConnectingAModelIntoTheAttachedObjectPropertyBindsTheCharacter) {
    kvrntest::StderrCapture capture;
    attachedObject(0)->Add(hips);
    std::string err = capture.finish();
    EXPECT_TRUE(Contains(err, "Bound char 0 to model Char:Hips\n")) << err;
    EXPECT_EQ(joint(0).model, hips);
    EXPECT_EQ(joint(1).model, spine);
    EXPECT_EQ(joint(2).model, head);
    EXPECT_EQ(joint(3).model, nullptr);
    EXPECT_TRUE(dev->charsChanged());
    EXPECT_FALSE(dev->TEST_state().ui_active);
    ASSERT_TRUE(h.pumpUntil([&] {
        return !h.server.attachment_reports.empty() &&
               h.server.attachment_reports.back().count("MT1_Hips") == 1;
    }));
    EXPECT_EQ(h.server.attachment_reports.back().at("MT1_Hips"), "Char:Hips");

    // The host notifies a connection of the model the character already has.
    capture.start();
    dev->PlugNotify(kFBConnectedSrc, dev->TEST_state().attached_object_properties[0], 0, hips,
                    kFBConnectionTypeNone, nullptr);
    EXPECT_EQ(capture.finish(), "Already bound\n");

    // Another model replaces the first: the character follows it.
    FBModel* other = Make("Other:Hips", nullptr, true);
    attachedObject(0)->Add(other);
    EXPECT_EQ(joint(0).model, other);
    EXPECT_EQ(joint(1).model, nullptr);
    EXPECT_EQ(attachedObject(0)->GetCount(), 1);
}

TEST_F(SceneTest, DisconnectingTheModelUnbindsTheCharacter) {
    attach(1, hips);
    ASSERT_EQ(attachedObject(1)->GetAt(0), hips);
    kvrntest::StderrCapture capture;
    attachedObject(1)->Remove(hips);
    std::string err = capture.finish();
    EXPECT_TRUE(Contains(err, "Unbound char 1\n")) << err;
    EXPECT_EQ(joint(3).model, nullptr);
    EXPECT_EQ(joint(4).model, nullptr);
    // The host notifies a disconnection for a character that is unbound.
    capture.start();
    dev->PlugNotify(kFBDisconnectedSrc, dev->TEST_state().attached_object_properties[1], 0, hips,
                    kFBConnectionTypeNone, nullptr);
    EXPECT_EQ(capture.finish(), "Already unbound\n");
}

TEST_F(SceneTest, ConnectionsOfOtherPlugsAreIgnored) {
    FBProperty* all = dev->TEST_state().attached_objects_property;
    ASSERT_NE(all, nullptr);
    kvrntest::StderrCapture capture;
    HostList(all)->Add(hips);  // the list of all attached models
    dev->PlugNotify(kFBConnectedDst, dev->TEST_state().attached_object_properties[0], 0, hips,
                    kFBConnectionTypeNone, nullptr);  // another action
    dev->PlugNotify(kFBConnectedSrc, nullptr, 0, hips, kFBConnectionTypeNone, nullptr);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(joint(0).model, nullptr);
    EXPECT_EQ(joint(3).model, nullptr);
}

}  // namespace
