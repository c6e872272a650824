// The joint table, characters and prefixes, output nodes and created skeletons.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <cmath>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

namespace {

// Serves small hand-written skeleton descriptions to a device and checks what it builds from them:
// the joint table, the numbering of characters, the output nodes and the scene models. Expected
// joint numbers are positions in the description's joint list, so the order of the push_back calls
// matters in each test. Tests that check messages start capturing stderr before serve(), because
// the messages are written while the description is being applied.
const int kNone = -1;

// Connects a fresh device to a server serving description.
class SkeletonTest : public testing::Test {
  protected:
    void serve(const KC::AnimationData& description) {
        h.server.description = description;
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
    }
    DeviceHarness h;
    KVRNDevice* dev = nullptr;
};

FBVector3d LocalTranslation(FBModel* m) {
    FBVector3d v;
    // The false asks for the translation relative to the parent, not the world position.
    m->GetVector(v, kModelTranslation, false);
    return v;
}

}  // namespace

TEST_F(SkeletonTest, PrefixesAndBothCharacterNumberings) {
    KC::AnimationData d;
    d.channel_count = 1;
    // A prefix is found only where the name starts with MT and has an underscore with something
    // after it: MTHips_L splits into MTHips_ and L, while MT_ has nothing left for a name and
    // MTHips has no underscore.
    const char* roots[] = {"MT1_Hips", "Hips", "MT_", "MTHips", "MT_Hips", "MTHips_L", "MT2_Hips"};
    const char* prefixes[] = {"MT1_", "", "", "", "MT_", "MTHips_", "MT2_"};
    for (const char* r : roots) {
        d.joints.push_back(Joint(r, ""));
    }
    // Joint 7 has a parent, so it adds a joint but no character.
    d.joints.push_back(Joint("MT2_Spine", "MT2_Hips"));
    serve(d);

    std::vector<int> nums = dev->TEST_charRootJointNums();
    ASSERT_EQ(nums.size(), 7u);
    BtDArray<CharInfo> infos;
    dev->getCharInfos(&infos);
    ASSERT_EQ(infos.count(), 7);
    for (int k = 0; k < 7; ++k) {
        // The seven roots come first in the description, so here the character number equals the
        // joint number.
        EXPECT_EQ(nums[k], k);
        EXPECT_EQ(dev->TEST_charRootJoint(k), k);
        EXPECT_STREQ(infos[k].prefix, prefixes[k]) << roots[k];
        EXPECT_EQ(std::string(infos[k].name), std::string(roots[k]).substr(strlen(prefixes[k])));
        // No model has been created or attached, so none is named.
        EXPECT_STREQ(infos[k].model_name, "");
    }
    // One past the last character yields kNone, which is how a caller can tell where the numbering
    // ends.
    EXPECT_EQ(dev->TEST_charRootJoint(7), kNone);
    EXPECT_EQ(dev->TEST_rootJointCharNum("MT2_Hips"), 6);
    EXPECT_EQ(dev->TEST_rootJointCharNum("Hips"), 1);
    // The joint exists but is no root, so it has no character number.
    EXPECT_EQ(dev->TEST_rootJointCharNum("MT2_Spine"), kNone);
    EXPECT_EQ(dev->TEST_findJointWithName("MT2_Spine"), 7);
    // Names are matched whole, prefix included, so Spine does not find MT2_Spine.
    EXPECT_EQ(dev->TEST_findJointWithName("Spine"), kNone);
}

TEST_F(SkeletonTest, ChildrenBeforeParentsAndRestTransforms) {
    KC::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("Head", "Spine"));
    d.joints.push_back(Joint("Spine", "Hips", {}, {0, 10, 0}, {90, 0, 0}));
    d.joints.push_back(Joint("Hips", ""));
    serve(d);
    ASSERT_EQ(dev->TEST_jointCount(), 3u);
    // Parents are resolved by name whatever the order: Head (0) is below Spine (1), which is below
    // Hips (2).
    EXPECT_EQ(dev->TEST_jointInfos()[0].parent, 1);
    EXPECT_EQ(dev->TEST_jointInfos()[1].parent, 2);
    EXPECT_EQ(dev->TEST_jointInfos()[2].parent, kNone);
    // Character 0 starts at joint 2, the only root, though it is listed last.
    EXPECT_EQ(dev->TEST_charRootJoint(0), 2);
    EXPECT_EQ(dev->TEST_charRootJoint(1), kNone);

    const BtCoordSystem& rest = dev->TEST_jointInfos()[1].rest;
    BtPoint t = rest.translationVector();
    EXPECT_EQ(t.x, 0.0f);
    EXPECT_EQ(t.y, 10.0f);
    EXPECT_EQ(t.z, 0.0f);
    // The elementary X rotation by a quarter turn (row vectors).
    const float expected[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Compared with a margin because the cosine of 90 degrees does not come out as exactly
            // zero in floating point.
            EXPECT_NEAR(rest[r][c], expected[r][c], 1e-6) << r << "," << c;
        }
        EXPECT_EQ(rest[r][3], 0.0f);
    }
}

TEST_F(SkeletonTest, MalformedHierarchiesEndAndKeepBothNumberingsInAgreement) {
    KC::AnimationData d;
    d.channel_count = 2;
    d.joints.push_back(Joint("Hips", ""));
    d.joints.push_back(Joint("Loop", "Loop"));  // its own parent
    d.joints.push_back(Joint("A", "B"));        // a loop of two
    d.joints.push_back(Joint("B", "A"));
    d.joints.push_back(Joint("Lost", "NoSuchJoint"));  // a parent that names no joint
    d.joints.push_back(Joint("LostChild", "Lost"));
    d.joints.push_back(Joint("Hips", ""));  // a duplicate name
    d.joints.push_back(Joint("Leg", "Hips", {Channel(2, KC::XAxis, 1)}));
    kvrntest::StderrCapture capture;
    serve(d);
    std::string err = capture.finish();
    ASSERT_EQ(dev->TEST_jointCount(), 8u);
    EXPECT_NE(err.find("joint Lost is not below a root (parent NoSuchJoint)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("joint Loop is not below a root"), std::string::npos);

    // Every joint the roots cannot reach starts a character, in both numberings.
    std::vector<int> by_description = dev->TEST_charRootJointNums();
    std::vector<int> by_table;
    // The limit of 100 ends the loop even if the numbering never returned kNone.
    for (int k = 0; dev->TEST_charRootJoint(k) != kNone && k < 100; ++k) {
        by_table.push_back(dev->TEST_charRootJoint(k));
    }
    EXPECT_EQ(by_description, by_table);
    // The characters start at Hips, Loop, A, Lost and the second Hips. B is reached through A,
    // LostChild through Lost and Leg through the first Hips, so those three start none.
    EXPECT_EQ(by_description, (std::vector<int>{0, 1, 2, 4, 6}));
    EXPECT_EQ(dev->TEST_jointInfos()[3].parent, 2);  // B below A
    EXPECT_EQ(dev->TEST_jointInfos()[5].parent, 4);  // LostChild below Lost
    EXPECT_EQ(dev->TEST_jointInfos()[7].parent, 0);  // first visit wins for the duplicate
    BtDArray<CharInfo> infos;
    dev->getCharInfos(&infos);
    EXPECT_EQ(infos.count(), 5);
    // One attached-object property per character, the unreachable ones included.
    EXPECT_EQ(dev->TEST_state().attached_object_properties.size(), 5u);
    // Frames still apply, and binding every character terminates.
    ASSERT_TRUE(h.sendFrame(1, {0, 30}));
    // Leg's X rotation reads channel 1, the second value of the frame.
    EXPECT_NEAR(dev->TEST_jointInfos()[7].rotation[0], 30, 1e-4);
    for (int k = 0; k < 5; ++k) {
        dev->createCharModel(k);
    }
    // B was bound as part of the character that starts at A, although the two name each other as
    // parent.
    EXPECT_NE(dev->TEST_jointInfos()[3].model, nullptr);
}

TEST_F(SkeletonTest, ChannelsOutsideTheFrameAreNeverReadAndReportedOnce) {
    KC::AnimationData d;
    // Three values per frame, so the valid channel indexes are 0 to 2.
    d.channel_count = 3;
    d.joints.push_back(Joint("Hips", "", {Channel(1, KC::YAxis, 0), Channel(2, KC::XAxis, 1)}));
    d.joints.push_back(
        Joint("Arm", "Hips", {Channel(2, KC::ZAxis, 2), Channel(2, KC::XAxis, 3000)}));
    // Both channels are unusable: -5 lies before the frame, and the second has a valid index but
    // no axis. With Arm's index 3000 that makes the three ignored channels, and Arm's is named
    // because it comes first.
    d.joints.push_back(
        Joint("Hand", "Arm", {Channel(1, KC::XAxis, -5), Channel(2, KC::NoAxis, 2)}));
    kvrntest::StderrCapture capture;
    serve(d);
    std::string err = capture.finish();
    std::string line =
        "Skeleton description: ignoring 3 channel(s) that are not inside the "
        "frame's 3 values or have no axis (first: joint Arm, index 3000)\n";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Searching on from just past the first match shows that the line was written once only.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos);
    // A joint whose only channels were bad counts as having none.
    EXPECT_EQ(dev->TEST_jointInfos()[2].rot_node, nullptr);
    EXPECT_EQ(dev->TEST_jointInfos()[2].trans_node, nullptr);
    // Arm loses its bad X channel but keeps its node for the valid Z channel.
    ASSERT_NE(dev->TEST_jointInfos()[1].rot_node, nullptr);

    ASSERT_TRUE(h.sendFrame(1, {5, 20, 45}));
    // The frame's values land in channel order: 5 in Hips' Y translation, 20 in its X rotation and
    // 45 in Arm's Z rotation.
    EXPECT_NEAR(dev->TEST_jointInfos()[0].translation[1], 5, 1e-5);
    EXPECT_NEAR(dev->TEST_jointInfos()[0].rotation[0], 20, 1e-4);
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[2], 45, 1e-4);
    // The channel with index 3000 was dropped, so Arm's X rotation stays at zero.
    EXPECT_NEAR(dev->TEST_jointInfos()[1].rotation[0], 0, 1e-4);
}

TEST_F(SkeletonTest, NodesFollowTheChannelsAndCarryTheJointIds) {
    KC::AnimationData d;
    d.channel_count = 4;
    d.joints.push_back(Joint("Hips", "", {Channel(1, KC::XAxis, 0), Channel(2, KC::YAxis, 1)}));
    d.joints.push_back(Joint("Spine", "Hips", {Channel(2, KC::ZAxis, 2)}));
    d.joints.push_back(Joint("Head", "Spine"));
    d.joints.push_back(Joint("Tip", "Head", {Channel(1, KC::ZAxis, 3)}));
    serve(d);
    const auto& j = dev->TEST_jointInfos();
    ASSERT_NE(j[0].trans_node, nullptr);
    ASSERT_NE(j[0].rot_node, nullptr);
    EXPECT_STREQ(j[0].trans_node->Name, "Hips Trans");
    EXPECT_STREQ(j[0].rot_node->Name, "Hips Rot");
    EXPECT_STREQ(j[0].trans_node->GetDataTypeName(), "Lcl Translation");
    EXPECT_STREQ(j[0].rot_node->GetDataTypeName(), "Lcl Rotation");
    // A node's reference is its joint's number plus one, shared by both nodes of the joint: Hips
    // has 1, Spine 2 and Tip 4.
    EXPECT_EQ(j[0].trans_node->GetReference(), 1);
    EXPECT_EQ(j[0].rot_node->GetReference(), 1);
    // Spine has only a rotation channel, so it gets no translation node; Head, without channels,
    // gets neither.
    EXPECT_EQ(j[1].trans_node, nullptr);
    ASSERT_NE(j[1].rot_node, nullptr);
    EXPECT_EQ(j[1].rot_node->GetReference(), 2);
    EXPECT_EQ(j[2].trans_node, nullptr);
    EXPECT_EQ(j[2].rot_node, nullptr);
    ASSERT_NE(j[3].trans_node, nullptr);
    EXPECT_EQ(j[3].rot_node, nullptr);
    EXPECT_EQ(j[3].trans_node->GetReference(), 4);
    ASSERT_NE(OutputNode(dev, "dummy"), nullptr);
    EXPECT_STREQ(OutputNode(dev, "dummy")->Name, "dummy");
    // The dummy node takes the next number after the joints: four joints give 5.
    EXPECT_EQ(OutputNode(dev, "dummy")->GetReference(), 5);
}

TEST_F(SkeletonTest, CreatedSkeletonsTakeTheFirstFreePrefix) {
    KC::AnimationData d;
    d.channel_count = 3;
    KC::JointData hips = Joint("MT1_Hips", "", {Channel(2, KC::XAxis, 0)}, {1, 2, 3}, {10, 20, 30});
    hips.rotation_order = {KC::ZAxis, KC::XAxis, KC::YAxis};  // row 4, ZXY
    d.joints.push_back(hips);
    KC::JointData spine = Joint("MT1_Spine", "MT1_Hips", {Channel(2, KC::YAxis, 1)}, {0, 10, 0});
    spine.rotation_order = {KC::XAxis, KC::YAxis, KC::XAxis};  // no row
    d.joints.push_back(spine);
    serve(d);

    // A model named exactly like the prefix does not block it.
    new FBModelNull("MT1:");
    // Set before the skeleton is created, so that its rest offsets are doubled.
    dev->setWorldScale(2.0f);
    dev->createCharModel(0);
    FBModel* first = FBHostFindModel("MT1:Hips");
    ASSERT_NE(first, nullptr);
    // The root joint becomes a root model, the joints below it skeleton models.
    EXPECT_TRUE(first->Is(FBModelRoot::TypeInfo));
    FBModel* first_spine = FBHostFindModel("MT1:Spine");
    ASSERT_NE(first_spine, nullptr);
    EXPECT_TRUE(first_spine->Is(FBModelSkeleton::TypeInfo));
    EXPECT_EQ(first_spine->GetParent(), first);
    EXPECT_EQ(first->GetParent(), FBSystem::TheOne().SceneRootModel);
    EXPECT_TRUE(static_cast<bool>(first->Show));
    EXPECT_TRUE(static_cast<bool>(first->RotationActive));
    EXPECT_EQ(static_cast<int>(static_cast<FBModelRotationOrder>(first->RotationOrder)), 4);
    // X, Y, X repeats an axis and matches none of the six orders 0 to 5, so the model gets the
    // value 6.
    EXPECT_EQ(static_cast<int>(static_cast<FBModelRotationOrder>(first_spine->RotationOrder)), 6);
    // The joint's rest rotation becomes the model's pre-rotation, in degrees and unscaled.
    FBVector3d pre = first->PreRotation;
    EXPECT_NEAR(pre[0], 10, 1e-6);
    EXPECT_NEAR(pre[1], 20, 1e-6);
    EXPECT_NEAR(pre[2], 30, 1e-6);
    // The world scale applies to translations only.
    EXPECT_NEAR(LocalTranslation(first)[2], 6, 1e-6);
    EXPECT_NEAR(LocalTranslation(first_spine)[1], 20, 1e-6);
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, first);

    // Now MT1:Hips blocks MT1:, so the second skeleton is MT2: and takes the binding.
    dev->createCharModel(0);
    FBModel* second = FBHostFindModel("MT2:Hips");
    ASSERT_NE(second, nullptr);
    // The table holds one model per joint, so the new skeleton replaces the first one there.
    EXPECT_EQ(dev->TEST_jointInfos()[0].model, second);
    EXPECT_EQ(dev->TEST_jointInfos()[1].model, FBHostFindModel("MT2:Spine"));
    // The output nodes drive the second skeleton only.
    ASSERT_NE(dev->TEST_jointInfos()[0].rot_node, nullptr);
    // A count of 2 would mean that the first skeleton was still connected to the node.
    EXPECT_EQ(dev->TEST_jointInfos()[0].rot_node->GetDstCount(), 1);
}
