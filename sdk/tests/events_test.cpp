// Events: handlers removed while the event is dispatched, from inside and from other threads.
#include <atomic>
#include <thread>

#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

// Checks how events behave when handlers leave them during a dispatch, what scene change events
// report, and that the model tree refuses cycles. A listener counts its calls and, as its fields
// ask, removes another listener or itself from the event it points to. The threading test uses
// atomic flags to hold a handler open while a second thread tries to remove it.
class Listener : public ICallback {
  public:
    void Handle(HISender, HKEvent) {
        ++calls;
        if (removeOther != nullptr) {
            event->Remove(removeOther, &Listener::Handle);
        }
        if (removeSelf) {
            event->Remove(this, &Listener::Handle);
        }
    }
    // Not owned. It must point to the event before a dispatch in which either removal is asked
    // for.
    FBPropertyEvent* event = nullptr;
    Listener* removeOther = nullptr;
    bool removeSelf = false;
    int calls = 0;
};

TEST(Events, HandlerRemovingItselfOrALaterOneDuringDispatch) {
    FBPropertyEvent e;
    Listener a, b, c;
    a.event = b.event = c.event = &e;
    a.removeSelf = true;
    a.removeOther = &b;  // b comes later in this dispatch: it must not run
    e.Add(&a, &Listener::Handle);
    e.Add(&b, &Listener::Handle);
    // The cast and the plain form of the same method count as one handler, so the count is 3 and
    // not 4.
    e.Add(&c, (FBCallback)&Listener::Handle);
    e.Add(&c, &Listener::Handle);  // added twice: kept once
    EXPECT_EQ(e.GetCount(), 3);
    // The first handler takes out b and itself, and c must still get its turn although the list
    // shrank before it was reached.
    e.Fire(nullptr, nullptr);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(e.GetCount(), 1);
    e.Fire(nullptr, nullptr);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(c.calls, 2);
}

TEST(Events, FunctionHandlersCanRemoveEachOther) {
    FBPropertyEvent e;
    int first = 0, second = 0;
    // Declared ahead of the first handler, which captures it by reference and so sees the number
    // assigned after it was added.
    int id2 = 0;
    int id1 = e.AddFunction([&](HISender, HKEvent) {
        ++first;
        e.RemoveFunction(id2);
    });
    id2 = e.AddFunction([&](HISender, HKEvent) { ++second; });
    e.Fire(nullptr, nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    e.RemoveFunction(id1);
    e.Fire(nullptr, nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(e.GetCount(), 0);
}

TEST(Events, RemoveWaitsForAHandlerRunningOnAnotherThread) {
    FBPropertyEvent e;
    std::atomic<bool> inside{false}, release{false}, finished{false};
    int id = e.AddFunction([&](HISender, HKEvent) {
        inside = true;
        while (!release) {
            std::this_thread::yield();
        }
        finished = true;
    });
    std::thread t([&] { e.Fire(nullptr, nullptr); });
    // The removal may start only once the handler is running; before that, it could finish at once
    // and prove nothing.
    ASSERT_TRUE(sdktest::WaitFor([&] { return inside.load(); }, 5));
    std::atomic<bool> removed{false};
    std::thread r([&] {
        e.RemoveFunction(id);
        removed = true;
    });
    // While the handler runs, Remove must not return.
    EXPECT_FALSE(sdktest::WaitFor([&] { return removed.load(); }, 0.05));
    release = true;
    ASSERT_TRUE(sdktest::WaitFor([&] { return removed.load(); }, 5));
    // The handler sets this flag as its last step, so it must be set by the time the removal has
    // returned.
    EXPECT_TRUE(finished.load()) << "Remove returned only after the handler ended";
    t.join();
    r.join();
}

TEST(Events, SceneChangeEventsCarryTheChild) {
    FBSystem system;
    FBSceneChangeType type = kFBSceneChangeNone;
    FBComponent* child = nullptr;
    int id = system.Scene->OnChange.AddFunction([&](HISender, HKEvent ev) {
        FBEventSceneChange e(ev);
        // Other kinds of change are passed over, so they cannot overwrite the last removal or
        // deletion seen.
        if (e.Type == kFBSceneChangeDestroy || e.Type == kFBSceneChangeRemoveChild) {
            type = e.Type;
            child = e.ChildComponent;
        }
    });
    FBModel* parent = new FBModelRoot("Ev:Parent");
    FBModel* kid = new FBModelSkeleton("Ev:Kid");
    parent->Children.Add(kid);
    EXPECT_EQ(type, kFBSceneChangeRemoveChild) << "leaving the scene root";
    EXPECT_EQ(child, kid);
    kid->FBDelete();
    EXPECT_EQ(type, kFBSceneChangeDestroy);
    // The child has been deleted by now; its pointer is only compared, not followed.
    EXPECT_EQ(child, kid);
    EXPECT_EQ(parent->Children.GetCount(), 0);
    parent->FBDelete();
    // The handler holds references to this test's locals, so it is removed before they go out of
    // scope.
    system.Scene->OnChange.RemoveFunction(id);
    EXPECT_EQ(static_cast<int>(kFBSceneChangeDestroy), 1);
    EXPECT_EQ(static_cast<int>(kFBSceneChangeRemoveChild), 5);
}

// Only a model with children can be an ancestor of the new parent; a leaf joins
// a deep chain at once, and a branch never goes below its own descendant.
TEST(Scene, AModelNeverBecomesAChildOfItsDescendant) {
    FBModel* a = new FBModelRoot("Tree:A");
    FBModel* b = new FBModelSkeleton("Tree:B");
    FBModel* c = new FBModelSkeleton("Tree:C");
    EXPECT_EQ(a->Children.Add(b), 0);
    EXPECT_EQ(b->Children.Add(c), 0);
    // Add returns the child's index, or -1 when it refuses. Here a is above c by way of b, so
    // accepting it would close a loop.
    EXPECT_EQ(c->Children.Add(a), -1);
    EXPECT_EQ(c->Children.Add(b), -1);
    FBModel* leaf = new FBModelSkeleton("Tree:Leaf");
    EXPECT_EQ(c->Children.Add(leaf), 0);
    EXPECT_EQ(leaf->Children.Add(b), -1);
    // A refused Add leaves the existing parents as they were.
    EXPECT_EQ(static_cast<FBModel*>(b->Parent), a);
    EXPECT_EQ(static_cast<FBModel*>(leaf->Parent), c);
    FBHostClearScene();
    EXPECT_EQ(FBHostFindModel("Tree:A"), nullptr);
    EXPECT_EQ(FBHostFindModel("Tree:Leaf"), nullptr);
}

}  // namespace
