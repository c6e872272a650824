// Plugs: connections carry data, notify both owners, and refuse what an input cannot take.
#include <vector>

#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

// Holds plugs as plain pointers without owning them; the tests only compare them, which works even
// after a plug has been destroyed.
struct Note {
    FBConnectionAction action;
    FBPlug* plug;
    FBPlug* other;
};

// A box that records the notifications it receives.
class Recorder : public FBBox {
  public:
    Recorder() : FBBox("Recorder") {}
    bool PlugNotify(FBConnectionAction action, FBPlug* plug, int, FBPlug* other, FBConnectionType,
                    FBPlug*) override {
        notes.push_back({action, plug, other});
        return true;
    }
    bool PlugDataNotify(FBConnectionAction action, FBPlug* plug, void* data, void*,
                        int size) override {
        // data is untyped, so size decides whether it may be read. Only one-byte values such as a
        // bool are kept in lastByte; for other sizes just the plug is recorded.
        if (action == kFBDataChanged && size == 1) {
            lastByte = *static_cast<unsigned char*>(data);
        }
        dataNotes.push_back(plug);
        return true;
    }
    std::vector<Note> notes;
    std::vector<FBPlug*> dataNotes;
    // -1 means no byte has arrived yet, as a received one is between 0 and 255.
    int lastByte = -1;
};

// Follows a value from a device's output node through a connection into a model property, then
// shows which source wins once the connection is gone.
TEST(Connections, DeviceNodeDrivesModelPropertyAtEvaluation) {
    Recorder box;
    FBAnimationNode* out = box.AnimationNodeOutCreate(1, "J Trans", "Lcl Translation");
    ASSERT_NE(out, nullptr);
    FBModelRoot model("Conn:Hips");
    // Animating the property gives it a node under the model's AnimationNode, where the next line
    // finds it by the property's name.
    model.Translation.SetAnimated(true, false);
    FBAnimationNode* in = model.AnimationNode->Nodes.Find("Lcl Translation");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(FBConnect(out, in));

    double v[3] = {1.5, -2, 7};
    out->WriteData(v, nullptr);
    // The test reads the property only after evaluating the scene, the step that brings the
    // written data through the connection.
    FBHostEvaluateScene(FBTime::Zero);
    FBVector3d t = model.Translation;
    EXPECT_DOUBLE_EQ(t[0], 1.5);
    EXPECT_DOUBLE_EQ(t[1], -2);
    EXPECT_DOUBLE_EQ(t[2], 7);

    // A disconnected input falls back to its keys.
    out->DisconnectAllDst();
    double key[3] = {4, 5, 6};
    in->KeyAdd(FBTime::Zero, key);
    // Evaluated at the same time as before, so the changed result comes from the lost connection
    // and the new key, not from the clock.
    FBHostEvaluateScene(FBTime::Zero);
    t = model.Translation;
    EXPECT_DOUBLE_EQ(t[0], 4);
    EXPECT_DOUBLE_EQ(t[2], 6);
}

// A refused connection must leave the existing one as it was, so after the failed attempts the
// input still has exactly one source, a.
TEST(Connections, InputsTakeOneSourceOfTheirSize) {
    Recorder box;
    FBAnimationNode* a = box.AnimationNodeOutCreate(1, "A", "Lcl Rotation");
    FBAnimationNode* b = box.AnimationNodeOutCreate(2, "B", "Lcl Rotation");
    FBAnimationNode* i = box.AnimationNodeOutCreate(3, "I", "Integer");
    FBModelRoot model("Conn:Single");
    model.Rotation.SetAnimated(true);
    FBAnimationNode* in = model.Rotation.GetAnimationNode();
    EXPECT_TRUE(FBConnect(a, in));
    EXPECT_FALSE(FBConnect(b, in)) << "a second source must be refused";
    EXPECT_FALSE(FBConnect(i, in)) << "a one-value node cannot feed a vector";
    EXPECT_FALSE(FBConnect(nullptr, in));
    // A node cannot be its own source.
    EXPECT_FALSE(FBConnect(a, a));
    EXPECT_EQ(in->GetSrcCount(), 1);
    EXPECT_EQ(in->GetSrc(0), a);
    // The box is told about its node's destination, with the node as the plug.
    bool sawDst = false;
    // The box records other notifications too, so the list is searched for the one wanted and not
    // compared as a whole.
    for (auto& n : box.notes) {
        sawDst |= n.action == kFBConnectedDst && n.plug == a && n.other == in;
    }
    EXPECT_TRUE(sawDst);
    // Destroying the node also has to remove it from the input at the far end, which would
    // otherwise keep a pointer to freed memory.
    EXPECT_TRUE(box.AnimationNodeDestroy(a));
    EXPECT_EQ(in->GetSrcCount(), 0) << "a destroyed node leaves no dangling connection";
}

// With a single connection, Add on a full list first disconnects the old object and then connects
// the new one, so both calls return index 0 and the owner sees three notifications.
TEST(Connections, SingleObjectListNotifiesItsOwner) {
    Recorder owner;
    FBProperty* p = owner.PropertyCreate("Attached Object 1", kFBPT_object, "Object", false);
    ASSERT_NE(p, nullptr);
    auto* list = static_cast<FBPropertyListObject*>(p);
    list->SetSingleConnect(true);
    FBModelRoot m1("Conn:M1"), m2("Conn:M2");
    EXPECT_EQ(list->Add(&m1), 0);
    EXPECT_EQ(list->Add(&m2), 0) << "single connection replaces the entry";
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(list->GetAt(0), &m2);
    // Connected m1, disconnected m1, connected m2, all on the list property.
    std::vector<FBConnectionAction> actions;
    for (auto& n : owner.notes) {
        // Keeps only what concerns the list property, so notifications about other plugs of the
        // owner do not disturb the comparison.
        if (n.plug == p) {
            actions.push_back(n.action);
        }
    }
    std::vector<FBConnectionAction> want = {kFBConnectedSrc, kFBDisconnectedSrc, kFBConnectedSrc};
    EXPECT_EQ(actions, want);
    // Fixes the numbers behind the names; the comparison above would still pass if the enum were
    // renumbered.
    EXPECT_EQ(static_cast<int>(kFBConnectedSrc), 4);
    EXPECT_EQ(static_cast<int>(kFBDisconnectedSrc), 10);
    list->Clear();
    EXPECT_EQ(list->GetCount(), 0);
    // Clear empties the list but leaves the property on its owner; only PropertyRemove takes it
    // away, and p must not be used after that.
    EXPECT_EQ(owner.PropertyList.Find("Attached Object 1"), p);
    EXPECT_TRUE(owner.PropertyRemove(p));
    EXPECT_EQ(owner.PropertyList.Find("Attached Object 1"), nullptr);
}

TEST(Connections, PropertyDataChangesReachTheOwner) {
    Recorder owner;
    FBProperty* p = owner.PropertyCreate("Spectator Mode", kFBPT_bool, "Bool", false);
    ASSERT_NE(p, nullptr);
    // A second creation under a taken name returns null and not the existing property.
    EXPECT_EQ(owner.PropertyCreate("Spectator Mode", kFBPT_bool, "Bool", false), nullptr)
        << "names are unique";
    bool on = true;
    // SetData reads the value through the pointer, and the owner is told with a size of one byte,
    // which is how lastByte becomes 1.
    p->SetData(&on);
    EXPECT_EQ(owner.lastByte, 1);
    ASSERT_FALSE(owner.dataNotes.empty());
    EXPECT_EQ(owner.dataNotes.back(), p);
    EXPECT_EQ(*static_cast<const unsigned char*>(p->GetInternalValue()), 1);
    EXPECT_EQ(FBGetFBObject(p->GetHIObject()).get(), p);
    // The conversion checks the object's real type, so asking for an animatable property gives
    // null here and not a wrong pointer.
    FBPropertyAnimatable* asAnimatable = FBGetFBObject(p->GetHIObject());
    EXPECT_EQ(asAnimatable, nullptr) << "a plain property is not animatable";
}

// Goes through the types with their number of values: one for an integer or bool, three for a time
// code and none for a string, which can still be animated.
TEST(Connections, CreatedPropertiesHaveTheirTypes) {
    FBModelRoot m("Conn:Types");
    struct Case {
        const char* name;
        FBPropertyType type;
        const char* dataType;
        bool animatable;
        int dimension;
    } cases[] = {
        {"TCHour", kFBPT_int, "Integer", true, 1},
        {"Timecode", kFBPT_TimeCode, "TimeCode", true, 3},
        {"tag", kFBPT_charptr, "String", true, 0},
        {"Flag", kFBPT_bool, "Bool", false, 1},
    };
    for (auto& c : cases) {
        FBProperty* p = m.PropertyCreate(c.name, c.type, c.dataType, c.animatable, true);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->GetPropertyType(), c.type) << c.name;
        EXPECT_STREQ(p->GetPropertyTypeName(), c.dataType) << c.name;
        EXPECT_EQ(p->IsAnimatable(), c.animatable) << c.name;
        EXPECT_TRUE(p->IsUserProperty()) << c.name;
        EXPECT_EQ(p->GetDataDimension(), c.dimension) << c.name;
        if (c.animatable) {
            auto* a = dynamic_cast<FBPropertyAnimatable*>(p);
            ASSERT_NE(a, nullptr) << c.name;
            EXPECT_TRUE(a->SetAnimated(true));
            FBAnimationNode* n = a->GetAnimationNode();
            ASSERT_NE(n, nullptr) << c.name;
            // The node is registered on the model under the property's own name, which is how
            // connections find it.
            EXPECT_EQ(m.AnimationNode->Nodes.Find(c.name), n) << c.name;
        }
    }
    // The unchecked cast relies on the loop above having created Timecode with the time code type.
    auto* tc = static_cast<FBPropertyAnimatableTimeCode*>(m.PropertyList.Find("Timecode"));
    FBTimeCode code(FBTimeCode::PAL_25);
    code.SetTimeCode(1, 2, 3, 4);
    *tc = code;
    double d[3];
    tc->GetDoubles(d);
    // The three values are whole seconds, frames and frame rate: 01:02:03 is 3600 + 120 + 3 =
    // 3723, followed by frame 4 at 25 frames per second.
    EXPECT_DOUBLE_EQ(d[0], 3723);
    EXPECT_DOUBLE_EQ(d[1], 4);
    EXPECT_DOUBLE_EQ(d[2], 25);
}

// Name holds only the part after the colon. Assigning to it changes that part and keeps the
// namespace, and lookup by label needs the full name.
TEST(Connections, NamesAndNamespaces) {
    FBModelRoot m("MT1:Hips");
    EXPECT_STREQ(static_cast<const char*>(m.Name), "Hips");
    EXPECT_EQ(m.GetFullName(), "MT1:Hips");
    EXPECT_EQ(m.GetNamespace(), "MT1");
    m.Name = "Pelvis";
    EXPECT_EQ(m.GetFullName(), "MT1:Pelvis");
    EXPECT_EQ(FBFindModelByLabelName("MT1:Pelvis"), &m);
    // Is accepts base classes as well as the exact type: a root model is also an FBModel and an
    // FBBox, but not an FBDevice.
    EXPECT_TRUE(m.Is(FBModel::TypeInfo));
    EXPECT_TRUE(m.Is(FBBox::TypeInfo));
    EXPECT_FALSE(m.Is(FBDevice::TypeInfo));
}

}  // namespace
