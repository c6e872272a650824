// A model's animation node and its properties' nodes are one tree, whichever is asked for first:
// each animated property has exactly one node per take, that node is the model node's child of
// the property's name, and data connected into it reaches the model at evaluation.
#include <functional>
#include <memory>
#include <string>

#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

enum class ModelKind { Plain, Root, Skeleton };
enum class Order {
    PropertyAnimatedFirst,  // SetAnimated, then the property's node
    PropertyNodeFirst,      // the property's node asked for (none yet), then SetAnimated
    ModelNodeFirst,         // the model's node, then SetAnimated
    Reanimated,             // animated, un-animated, animated again
};

const char* KindName(ModelKind k) {
    return k == ModelKind::Plain  ? "FBModel"
           : k == ModelKind::Root ? "FBModelRoot"
                                  : "FBModelSkeleton";
}

const char* OrderName(Order o) {
    switch (o) {
        case Order::PropertyAnimatedFirst:
            return "property animated first";
        case Order::PropertyNodeFirst:
            return "property node first";
        case Order::ModelNodeFirst:
            return "model node first";
        case Order::Reanimated:
            return "re-animated";
    }
    return "?";
}

std::unique_ptr<FBModel> MakeModel(ModelKind k, const std::string& name) {
    switch (k) {
        case ModelKind::Plain:
            return std::make_unique<FBModel>(name.c_str());
        case ModelKind::Root:
            return std::make_unique<FBModelRoot>(name.c_str());
        case ModelKind::Skeleton:
            return std::make_unique<FBModelSkeleton>(name.c_str());
    }
    return nullptr;
}

const char* const kUserProperty = "Drive Offset";

// The property under test: one of the model's own, or a user property created on it.
FBPropertyAnimatable* PropertyOf(FBModel* m, const std::string& name) {
    if (name == kUserProperty) {
        FBProperty* p = m->PropertyCreate(kUserProperty, kFBPT_Vector3D, "Vector", true, true);
        return dynamic_cast<FBPropertyAnimatable*>(p);
    }
    return dynamic_cast<FBPropertyAnimatable*>(m->PropertyList.Find(name.c_str()));
}

int ChildrenNamed(FBAnimationNode* node, const char* name) {
    int count = 0;
    for (FBAnimationNode* c : node->GetChildren()) {
        count += c->Name.AsString() == name ? 1 : 0;
    }
    return count;
}

// Brings the property to animated in the given order; returns the node it ends with.
FBAnimationNode* Animate(FBModel* m, FBPropertyAnimatable* p, Order order, FBTake* take) {
    switch (order) {
        case Order::PropertyAnimatedFirst:
            p->SetAnimated(true, false);
            return p->GetAnimationNode(take);
        case Order::PropertyNodeFirst:
            if (!p->IsAnimated()) {
                EXPECT_EQ(p->GetAnimationNode(take), nullptr) << "not animated: no node";
            }
            p->GetAnimationNode(take);
            p->SetAnimated(true, false);
            return p->GetAnimationNode(take);
        case Order::ModelNodeFirst:
            m->GetAnimationNode(take);
            p->SetAnimated(true, false);
            return p->GetAnimationNode(take);
        case Order::Reanimated:
            p->SetAnimated(true, false);
            p->SetAnimated(false, false);
            EXPECT_EQ(m->GetAnimationNode(take)->Nodes.Find(p->GetName()), nullptr)
                << "an un-animated property leaves no node behind";
            p->SetAnimated(true, false);
            return p->GetAnimationNode(take);
    }
    return nullptr;
}

// One node per take, linked under the model's node of that take.
void ExpectOneLinkedNode(FBModel* m, FBPropertyAnimatable* p, FBAnimationNode* node, FBTake* take) {
    const char* name = p->GetName();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(p->GetAnimationNode(take), node) << "asked again: the same node";
    FBAnimationNode* modelNode = m->GetAnimationNode(take);
    ASSERT_NE(modelNode, nullptr);
    EXPECT_EQ(m->GetAnimationNode(take), modelNode);
    EXPECT_EQ(ChildrenNamed(modelNode, name), 1) << "one child node per property and take";
    EXPECT_EQ(modelNode->Nodes.Find(name), node) << "the model's child is the property's node";
    EXPECT_EQ(node->GetParentNode(), modelNode) << "the property's node is not an orphan";
}

FBVector3d ValueOf(FBProperty* p) {
    double d[3] = {0, 0, 0};
    p->GetDoubles(d);
    return FBVector3d(d[0], d[1], d[2]);
}

TEST(AnimationNodes, EveryOrderGivesOneNodeUnderTheModelAndConnectedDataArrives) {
    const ModelKind kinds[] = {ModelKind::Plain, ModelKind::Root, ModelKind::Skeleton};
    const Order orders[] = {Order::PropertyAnimatedFirst, Order::PropertyNodeFirst,
                            Order::ModelNodeFirst, Order::Reanimated};
    const std::string properties[] = {"Lcl Translation", "Lcl Rotation", kUserProperty};
    int index = 0;
    for (ModelKind kind : kinds) {
        for (const std::string& property : properties) {
            for (Order order : orders) {
                std::string what =
                    std::string(KindName(kind)) + " " + property + ", " + OrderName(order);
                SCOPED_TRACE(what);
                FBDevice device("AnimNode:Device");
                FBAnimationNode* out = device.AnimationNodeOutCreate(
                    1, "Out", property == kUserProperty ? "Vector" : property.c_str());
                ASSERT_NE(out, nullptr);
                auto model = MakeModel(kind, "AnimNode:M" + std::to_string(index++));
                FBPropertyAnimatable* p = PropertyOf(model.get(), property);
                ASSERT_NE(p, nullptr);

                FBAnimationNode* node = Animate(model.get(), p, order, nullptr);
                ExpectOneLinkedNode(model.get(), p, node, nullptr);
                EXPECT_EQ(model->AnimationNode->Nodes.Find(property.c_str()), node);
                if (property != "Lcl Translation") {
                    // Animating another property leaves the model's translation node alone.
                    ExpectOneLinkedNode(model.get(), &model->Translation,
                                        model->Translation.GetAnimationNode(), nullptr);
                }

                // Connected through the model's child, as a device does.
                FBAnimationNode* in = model->AnimationNode->Nodes.Find(property.c_str());
                ASSERT_TRUE(FBConnect(out, in));
                double v[3] = {12.5, -3, 40};
                out->WriteData(v, nullptr);
                FBHostEvaluateScene(FBTime::Zero);
                FBVector3d got = ValueOf(p);
                EXPECT_DOUBLE_EQ(got[0], v[0]);
                EXPECT_DOUBLE_EQ(got[1], v[1]);
                EXPECT_DOUBLE_EQ(got[2], v[2]);
                if (property == "Lcl Translation") {
                    FBVector3d world = FBHostWorldPosition(model.get());
                    EXPECT_NEAR(world[0], v[0], 1e-9);
                    EXPECT_NEAR(world[1], v[1], 1e-9);
                    EXPECT_NEAR(world[2], v[2], 1e-9);
                }
                out->DisconnectAllDst();
            }
        }
    }
}

// A take the model has no node for yet: asking a property first must give the same tree as
// asking the model first.
TEST(AnimationNodes, AnotherTakeGetsItsOwnSingleTree) {
    FBTake other("AnimNode Take");
    for (bool propertyFirst : {true, false}) {
        SCOPED_TRACE(propertyFirst ? "property first" : "model first");
        FBModelSkeleton m(propertyFirst ? "AnimNode:TakeP" : "AnimNode:TakeM");
        FBPropertyAnimatable* user = PropertyOf(&m, kUserProperty);
        ASSERT_NE(user, nullptr);
        user->SetAnimated(true, false);
        FBAnimationNode* current = m.Translation.GetAnimationNode();
        ASSERT_NE(current, nullptr);

        FBAnimationNode* modelNode = nullptr;
        if (!propertyFirst) {
            modelNode = m.GetAnimationNode(&other);
        }
        FBAnimationNode* t = m.Translation.GetAnimationNode(&other);
        FBAnimationNode* r = m.Rotation.GetAnimationNode(&other);
        FBAnimationNode* u = user->GetAnimationNode(&other);
        if (propertyFirst) {
            modelNode = m.GetAnimationNode(&other);
        }
        ASSERT_NE(modelNode, nullptr);
        EXPECT_NE(modelNode, m.GetAnimationNode());
        EXPECT_NE(t, current) << "each take has its own node";
        ExpectOneLinkedNode(&m, &m.Translation, t, &other);
        ExpectOneLinkedNode(&m, &m.Rotation, r, &other);
        ExpectOneLinkedNode(&m, user, u, &other);
        EXPECT_EQ(modelNode->GetChildren().size(), 3u);
        // The current take's tree is untouched.
        ExpectOneLinkedNode(&m, &m.Translation, current, nullptr);
    }
}

}  // namespace
