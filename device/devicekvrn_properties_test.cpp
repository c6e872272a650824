// Joint properties, attached-object properties, attachment requests and
// spectator mode, against a server on loopback.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_test_harness.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// `characters` characters MTk_Hips -> MTk_Hand, each with one rotation channel
// per joint.
KVRNClass::AnimationData Characters(int characters) {
    // channel_count doubles as the next free channel index while the joints are built. For two
    // characters MT1_ takes channels 0 and 1, MT2_ takes 2 and 3, and the count ends at 4.
    KVRNClass::AnimationData d;
    for (int k = 1; k <= characters; ++k) {
        std::string p = "MT" + std::to_string(k) + "_";
        d.joints.push_back(Joint(p + "Hips", "", {Channel(2, KVRNClass::XAxis, d.channel_count)}));
        d.joints.push_back(
            Joint(p + "Hand", p + "Hips", {Channel(2, KVRNClass::XAxis, d.channel_count + 1)}));
        // Advanced after both joints are added, because the hand's index is taken as the count
        // plus one.
        d.channel_count += 2;
    }
    return d;
}

// Collects names in the list's own order, so comparing the result with a vector checks the order
// as well as the set. The prefix has no trailing space, so it takes in both "Attached Objects" and
// the numbered "Attached Object 1".
std::vector<std::string> AttachedObjectProperties(KVRNDevice* dev) {
    std::vector<std::string> names;
    for (int i = 0; i < dev->PropertyList.GetCount(); ++i) {
        std::string n = dev->PropertyList[i]->GetName();
        if (n.rfind("Attached Object", 0) == 0) {
            names.push_back(n);
        }
    }
    return names;
}

// Gives null both when no property has that name and when the property found is not an object
// list.
FBPropertyListObject* ListOf(KVRNDevice* dev, const char* name) {
    return dynamic_cast<FBPropertyListObject*>(dev->PropertyList.Find(name));
}

// Each test starts connected with one character served, so joint 0 is MT1_Hips and joint 1 is
// MT1_Hand. Tests that need more characters serve another description themselves.
class Properties : public testing::Test {
  protected:
    void SetUp() override {
        h.server.description = Characters(1);
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
    }

    // Calls the device directly, without a round trip through the server, and returns what it
    // wrote to stderr during the call. An empty value is the request to remove.
    std::string set(const char* joint, const char* name, const char* value) {
        kvrntest::StderrCapture capture;
        dev->setJointPropertyValue(joint, name, value);
        return capture.finish();
    }

    // Everything the device sent so far has reached the server: a mark sent
    // last arrives after it.
    void flush() {
        // The count is read before the mark is sent, so marks left from earlier in the test cannot
        // end the wait early. A failed ASSERT here leaves only this helper, and the calling test
        // goes on.
        size_t marks = h.server.marks.size();
        dev->TEST_client()->sendMark(KVRNClass::MarkStart, 1, "flush");
        ASSERT_TRUE(h.pumpUntil([&] { return h.server.marks.size() > marks; }));
    }

    DeviceHarness h;
    // Set from the harness in SetUp; the fixture itself does not delete it.
    KVRNDevice* dev = nullptr;
};

}  // namespace

// The first value takes the whole way from the server through the device's passes; the later ones
// use set(). The property is named by joint and key with a space between, and the joint's own
// table holds the value beside it.
TEST_F(Properties, ARequestCreatesChangesAndRemovesATextProperty) {
    KVRNClass::JointPropertyValues values;
    values["MT1_Hand"]["tag"] = "red";
    h.server.sendJointPropertyValues(values);
    ASSERT_TRUE(h.pumpUntil([&] { return dev->PropertyList.Find("MT1_Hand tag") != nullptr; }));
    // Kept so that the change to "blue" can be shown to edit this same property and not replace
    // it.
    FBProperty* p = dev->PropertyList.Find("MT1_Hand tag");
    EXPECT_EQ(p->GetPropertyType(), kFBPT_charptr);
    EXPECT_STREQ(p->GetPropertyTypeName(), "String");
    EXPECT_FALSE(p->IsUserProperty());
    EXPECT_FALSE(p->IsAnimatable());
    EXPECT_STREQ(p->AsString().Buffer(), "red");
    EXPECT_EQ(dev->TEST_jointInfos()[1].properties.at("tag"), "red");

    set("MT1_Hand", "tag", "blue");
    EXPECT_EQ(dev->PropertyList.Find("MT1_Hand tag"), p);
    EXPECT_STREQ(p->AsString().Buffer(), "blue");

    set("MT1_Hand", "tag", "");
    // An empty value takes away both the property and the entry in the joint's table.
    EXPECT_EQ(dev->PropertyList.Find("MT1_Hand tag"), nullptr);
    EXPECT_TRUE(dev->TEST_jointInfos()[1].properties.empty());

    // The streamed name, prefix included, is the only name that counts.
    std::string err = set("Hand", "tag", "red");
    EXPECT_NE(err.find("Invalid joint name for set property request: Hand\n"), std::string::npos);
    EXPECT_EQ(dev->PropertyList.Find("Hand tag"), nullptr);
}

TEST_F(Properties, AUserOrNonTextPropertyOfThatNameIsLeftAlone) {
    // The last argument makes this a user property. The one below is the opposite case: not a user
    // property, but an integer where text is needed.
    FBProperty* user = dev->PropertyCreate("MT1_Hips owner", kFBPT_charptr, "String", false, true);
    ASSERT_NE(user, nullptr);
    user->SetString("mine");
    FBProperty* number = dev->PropertyCreate("MT1_Hips size", kFBPT_int, "Integer", false, false);
    ASSERT_NE(number, nullptr);

    std::string err = set("MT1_Hips", "owner", "server");
    EXPECT_NE(err.find("Property MT1_Hips owner was a user property.\n"), std::string::npos);
    EXPECT_STREQ(user->AsString().Buffer(), "mine");
    // The joint's table takes the requested value even though the property refuses it, so the two
    // differ from here on: "server" in the table, "mine" in the property.
    EXPECT_EQ(dev->TEST_jointInfos()[0].properties.at("owner"), "server");

    err = set("MT1_Hips", "size", "12");
    EXPECT_NE(err.find("Property MT1_Hips size wasn't a string\n"), std::string::npos);
    EXPECT_EQ(dev->TEST_jointInfos()[0].properties.at("size"), "12");

    // An empty value forgets the value but never removes someone else's property.
    set("MT1_Hips", "owner", "");
    EXPECT_EQ(dev->PropertyList.Find("MT1_Hips owner"), user);
    EXPECT_EQ(dev->TEST_jointInfos()[0].properties.count("owner"), 0u);
}

TEST_F(Properties, ANewDescriptionRemovesTheJointProperties) {
    set("MT1_Hand", "tag", "red");
    ASSERT_NE(dev->PropertyList.Find("MT1_Hand tag"), nullptr);
    // The new description still has MT1_Hand at index 1, so the empty table below shows that
    // values are not carried over to a joint of the same name.
    ASSERT_TRUE(h.serve(Characters(2)));
    EXPECT_EQ(dev->PropertyList.Find("MT1_Hand tag"), nullptr);
    EXPECT_TRUE(dev->TEST_jointInfos()[1].properties.empty());
}

TEST_F(Properties, AttachedObjectPropertiesFollowTheCharacterCount) {
    // Three characters give one shared list and one numbered list per character, with numbers
    // starting at 1.
    ASSERT_TRUE(h.serve(Characters(3)));
    EXPECT_EQ(AttachedObjectProperties(dev),
              (std::vector<std::string>{"Attached Objects", "Attached Object 1",
                                        "Attached Object 2", "Attached Object 3"}));
    FBPropertyListObject* one = ListOf(dev, "Attached Object 1");
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(one->GetSingleConnect());
    EXPECT_FALSE(one->IsUserProperty());

    // Going from three characters to two drops "Attached Object 3" without a message, because the
    // device made that property itself.
    kvrntest::StderrCapture capture;
    ASSERT_TRUE(h.serve(Characters(2)));
    std::string err = capture.finish();
    EXPECT_EQ(err.find("Removing "), std::string::npos) << err;
    EXPECT_EQ(
        AttachedObjectProperties(dev),
        (std::vector<std::string>{"Attached Objects", "Attached Object 1", "Attached Object 2"}));

    // One restored with a scene is not the device's own: it goes with a message.
    ASSERT_NE(dev->PropertyCreate("Attached Object 3", kFBPT_object, "Object", false, false),
              nullptr);
    // finish() ended the capture above, so it has to be started again before it can collect this
    // step's output.
    capture.start();
    ASSERT_TRUE(h.serve(Characters(1)));
    err = capture.finish();
    EXPECT_NE(err.find("Removing Attached Object 3\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Removing Attached Object 1"), std::string::npos) << err;
    EXPECT_EQ(AttachedObjectProperties(dev),
              (std::vector<std::string>{"Attached Objects", "Attached Object 1"}));
}

TEST_F(Properties, BindingsShowInTheAttachedObjectProperties) {
    ASSERT_TRUE(h.serve(Characters(2)));
    FBModel* m = new FBModelRoot("Char:Hips");
    FBHostSelectModel(m);
    // Characters are counted from 0 here but from 1 in the property names, so character 1 fills
    // "Attached Object 2". The model bound is the one selected just before.
    dev->attachCharModel(1);
    FBPropertyListObject* two = ListOf(dev, "Attached Object 2");
    FBPropertyListObject* all = ListOf(dev, "Attached Objects");
    ASSERT_EQ(two->GetCount(), 1);
    EXPECT_EQ(two->GetAt(0), m);
    EXPECT_EQ(ListOf(dev, "Attached Object 1")->GetCount(), 0);
    ASSERT_EQ(all->GetCount(), 1);
    EXPECT_EQ(all->GetAt(0), m);
    dev->detachCharModel(1);
    EXPECT_EQ(two->GetCount(), 0);
    EXPECT_EQ(all->GetCount(), 0);
}

// The three refused cases come first, so joint 0 is still unbound when each is checked. They are a
// joint that is not a root, a root name without its prefix, and an unknown model.
TEST_F(Properties, AttachmentRequestsByRootAndModelName) {
    FBModel* hips = new FBModelRoot("Char:Hips");
    FBModel* hand = new FBModelSkeleton("Char:Hand");
    hips->Children.Add(hand);
    struct Case {
        const char* joint;
        const char* model;
        const char* message;
        FBModel* bound;
    } cases[] = {
        {"MT1_Hand", "Char:Hips", "Invalid joint name for attach request.\n", nullptr},
        {"Hips", "Char:Hips", "Invalid joint name for attach request.\n", nullptr},
        {"MT1_Hips", "Char:Nothing", "Invalid model name for attach request: Char:Nothing\n",
         nullptr},
        {"MT1_Hips", "Char:Hips", "Bound char 0 to model Char:Hips\n", hips},
    };
    for (const Case& c : cases) {
        KVRNClass::JointAttachments a;
        a[c.joint] = c.model;
        h.server.sendJointAttachments(a);
        // A request read in an input/output pass is only counted there; the binding is done by the
        // UI idle call. Waiting for the count first makes sure that the one idle call below has a
        // request to handle.
        ASSERT_TRUE(WaitFor([&] {
            h.ioPass();
            return !(dev->TEST_state().attachment_requests == 0);
        }));
        kvrntest::StderrCapture capture;
        h.uiIdle();
        std::string err = capture.finish();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.joint << " " << err;
        EXPECT_EQ(dev->TEST_jointInfos()[0].model, c.bound) << c.joint;
        if (c.bound != nullptr) {
            // The request's own line follows the binding's.
            EXPECT_NE(err.find("Bound char 0 to model Char:Hips\n"), std::string::npos);
            EXPECT_GT(err.find("Bound char 0 to model.\n"), err.find("Bound char 0 to model Char"));
            // Binding the root also binds its child to the second joint, though the request named
            // only the root.
            EXPECT_EQ(dev->TEST_jointInfos()[1].model, hand);
        }
    }
}

TEST_F(Properties, SpectatorModeFromTheLayoutIsStoredFromThePropertyViewIsNot) {
    FBProperty* spectator = dev->PropertyList.Find("Spectator Mode");
    ASSERT_NE(spectator, nullptr);
    FBModel* m = new FBModelRoot("Char:Hips");
    FBHostSelectModel(m);

    kvrntest::StderrCapture capture;
    dev->setSpectatorMode(true);
    EXPECT_EQ(capture.finish(), "Setting spectator mode property to 1\n");
    EXPECT_EQ(h.configValue("SpectatorMode"), "1");
    bool on = false;
    spectator->GetData(&on, sizeof on);
    EXPECT_TRUE(on);
    // Taken before the attach, so an unchanged count shows that spectator mode sent no report.
    size_t reports = h.server.attachment_reports.size();
    dev->attachCharModel(0);
    // Without this wait the check would pass simply because a report was still on its way.
    flush();
    EXPECT_EQ(h.server.attachment_reports.size(), reports);

    dev->setSpectatorMode(false);
    // Leaves a stored "0", which makes the next step telling: the mode goes on from the property
    // view while the stored value stays "0".
    EXPECT_EQ(h.configValue("SpectatorMode"), "0");

    // The user ticks the property in the host's property view.
    bool yes = true;
    spectator->SetData(&yes);
    EXPECT_TRUE(dev->spectatorModeIsEnabled());
    EXPECT_EQ(h.configValue("SpectatorMode"), "0");
    dev->detachCharModel(0);
    flush();
    // Still the count from before the first attach, so neither the mode changes nor the detach
    // sent a report.
    EXPECT_EQ(h.server.attachment_reports.size(), reports);
    bool no = false;
    spectator->SetData(&no);
    EXPECT_FALSE(dev->spectatorModeIsEnabled());
    // The model selected at the start is still the selection, so with the mode off this attach
    // binds it again and is reported.
    dev->attachCharModel(0);
    EXPECT_TRUE(h.pumpUntil([&] { return h.server.attachment_reports.size() > reports; }));
    EXPECT_EQ(h.server.attachment_reports.back().at("MT1_Hips"), "Char:Hips");
}
