// Model transforms: T * Rpre * R * Rpost^-1 with R in the model's rotation order.
#include <cmath>

#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

// Compares component by component with an absolute tolerance of 1e-9. The EXPECT form lets the
// caller carry on after a mismatch, so its later checks and its FBDelete calls still run; what
// names the failing case, as the loop sets no trace of its own.
void ExpectNear(const FBVector3d& a, const FBVector3d& b, const char* what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-9) << what << " [" << i << "]";
    }
}

// In the first case the child's offset (1, 0, 0) is unmoved by the 90 degree X rotation, and the
// pre-rotation about Z then turns it to (0, 1, 0), which plus (1, 2, 3) gives (1, 3, 3). With the
// two swapped the result would be (1, 2, 4).
TEST(Transform, ComposesTranslationPreRotationRotationAndPostRotation) {
    struct Case {
        const char* what;
        FBVector3d pre, rot, post;
        FBModelRotationOrder order;
        FBVector3d child;  // the child's world position (its offset is (1, 0, 0) or (0, 1, 0))
        bool offsetY;
    } cases[] = {
        {"pre-rotation applies before the rotation",
         {0, 0, 90},
         {90, 0, 0},
         {0, 0, 0},
         kFBEulerXYZ,
         {1, 3, 3},
         false},
        {"XYZ: X first", {0, 0, 0}, {90, 90, 0}, {0, 0, 0}, kFBEulerXYZ, {2, 2, 3}, true},
        {"ZYX: Z first", {0, 0, 0}, {90, 90, 0}, {0, 0, 0}, kFBEulerZYX, {1, 2, 4}, true},
        {"post-rotation is undone",
         {0, 0, 0},
         {0, 0, 0},
         {0, 0, 90},
         kFBEulerXYZ,
         {1, 1, 3},
         false},
        {"pre-rotation ignores the rotation order",
         {90, 90, 0},
         {0, 0, 0},
         {0, 0, 0},
         kFBEulerZYX,
         {2, 2, 3},
         true},
    };
    for (const Case& c : cases) {
        FBModel* parent = new FBModelRoot("Tr:Parent");
        FBModel* child = new FBModelSkeleton("Tr:Child");
        parent->Children.Add(child);
        parent->Translation = FBVector3d(1, 2, 3);
        parent->PreRotation = c.pre;
        parent->Rotation = c.rot;
        parent->PostRotation = c.post;
        parent->RotationOrder = c.order;
        child->Translation = c.offsetY ? FBVector3d(0, 1, 0) : FBVector3d(1, 0, 0);
        ExpectNear(FBHostWorldPosition(child), c.child, c.what);
        ExpectNear(FBHostWorldPosition(parent), FBVector3d(1, 2, 3), c.what);
        // Global translation setting gives the same world position back.
        child->SetVector(FBVector3d(5, 6, 7), kModelTranslation, true);
        // The parent is still moved and rotated here, so (5, 6, 7) has to be converted into its
        // space; stored directly as the local translation it would end up elsewhere.
        ExpectNear(FBHostWorldPosition(child), FBVector3d(5, 6, 7), c.what);
        parent->FBDelete();
        child->FBDelete();
    }
}

// Matrices are compared, not angles, because different triples can describe one rotation: a middle
// angle of 170, for instance, may come back as an equivalent triple within 90 degrees.
TEST(Transform, EulerAnglesRoundTripInEveryOrder) {
    const FBVector3d angles[] = {{10, 20, 30}, {-75, 40, 170}, {0, 89, 0}, {120, -30, -60}};
    for (int order = 0; order < 6; ++order) {
        for (const FBVector3d& a : angles) {
            FBMatrix m = FBHostEulerMatrix(a, static_cast<FBModelRotationOrder>(order));
            FBVector3d back = FBHostEulerAngles(m, static_cast<FBModelRotationOrder>(order));
            FBMatrix again = FBHostEulerMatrix(back, static_cast<FBModelRotationOrder>(order));
            for (int i = 0; i < 16; ++i) {
                EXPECT_NEAR(m[i], again[i], 1e-9) << "order " << order;
            }
        }
    }
}

}  // namespace
