// import-bvh --motion then export-bvh keeps every joint's world position in every frame.
#include <cmath>

#include "bvh/bvh.h"
#include "sdk/tests/sdk_test_util.h"
#include "testing/temp_dir.h"

using namespace HostSDK;

namespace {

// World positions of every joint of a clip in a frame, computed here from the file's own
// rules: local = T(offset + positions) * (rotation channels, left to right in file order).
struct M {
    // A point p maps to r * p + t, with p as a column vector and r indexed [row][column]. M stays
    // an aggregate with r before t, because the brace initialisers below fill the members in that
    // order.
    double r[3][3];
    double t[3];
};

// The product applies b first, then a: rotation a.r * b.r, translation a.t + a.r * b.t. With a
// parent's world transform as a and a child's local one as b, the result is the child in world
// space, so the arguments cannot be swapped.
M Mul(const M& a, const M& b) {
    M c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // M c starts with indeterminate values, so each element is zeroed before the sum is
            // added to it.
            c.r[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                c.r[i][j] += a.r[i][k] * b.r[k][j];
        }
        c.t[i] = a.t[i];
        for (int k = 0; k < 3; ++k)
            c.t[i] += a.r[i][k] * b.t[k];
    }
    return c;
}

// Right-handed rotation by deg degrees about axis 0, 1 or 2 (X, Y, Z).
M Axis(int axis, double deg) {
    double a = deg * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    M m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
    // p and q are the two axes that follow in cyclic order, which keeps the sign of the sine right
    // for each axis. For axis 1 (Y), p is 2 and q is 0, so -s lands in r[2][0] and s in r[0][2],
    // the usual Y rotation.
    int p = (axis + 1) % 3, q = (axis + 2) % 3;
    m.r[p][p] = c;
    m.r[p][q] = -s;
    m.r[q][p] = s;
    m.r[q][q] = c;
    return m;
}

// Walks the joints once in index order and returns one position per joint, End Sites included, so
// the result can be indexed like clip.joints. The parent's entry in world is read while the child
// is computed, so a parent has to come before its children.
std::vector<std::array<double, 3>> Positions(const bvh::Clip& clip, std::size_t frame) {
    std::vector<M> world(clip.joints.size());
    std::vector<std::array<double, 3>> out;
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        const bvh::Joint& j = clip.joints[i];
        M local = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {j.offset.x, j.offset.y, j.offset.z}};
        M rot = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}};
        for (std::size_t c = 0; c < j.channels.size(); ++c) {
            // A frame is one flat row of values for the whole skeleton; firstChannel turns channel
            // c of this joint into a column of that row.
            double v = clip.frames[frame][j.firstChannel + c];
            int axis = bvh::ChannelAxis(j.channels[c]);
            if (bvh::IsPosition(j.channels[c])) {
                // A position channel adds to the joint's offset and does not replace it: offset 1
                // with Xposition 1 puts the joint at 2.
                local.t[axis] += v;
            } else {
                // Each further channel is multiplied on the right, so channels Z X Y give Rz * Rx
                // * Ry and the last one listed acts on a point first.
                rot = Mul(rot, Axis(axis, v));
            }
        }
        // local still has an identity rotation and rot has no translation, so this product keeps
        // the translation unrotated and only adds the rotation.
        local = Mul(local, rot);
        // A negative parent index marks a root, whose local transform already is its world
        // transform.
        world[i] = j.parent < 0 ? local : Mul(world[j.parent], local);
        out.push_back({world[i].t[0], world[i].t[1], world[i].t[2]});
    }
    return out;
}

// Compares twice against positions computed from the source file: first the imported scene, then
// the file exported from that scene. If the first comparison holds and the second fails, the error
// is in the export.
TEST(BvhRoundTrip, ImportWithMotionThenExportKeepsEveryWorldPosition) {
    kvrntest::TempDir dir("fbsdk-test");
    std::string source = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";
    bvh::Clip original;
    std::string error;
    ASSERT_TRUE(bvh::ReadFile(source, &original, &error)) << error;

    FBBvhImport imported;
    // The third argument is true because the frames below are evaluated from imported keys; the
    // rotation order test passes false and looks only at the models.
    ASSERT_TRUE(FBHostImportBvh(source, "RT", true, &imported, &error)) << error;
    ASSERT_NE(imported.root, nullptr);
    EXPECT_STREQ(imported.root->ClassName(), "FBModelRoot");
    EXPECT_EQ(imported.root->GetFullName(), "RT:Hips");
    EXPECT_EQ(imported.frames, static_cast<int>(original.frameCount()));
    // The loops below pair models and joints by index, so the count and the order both have to
    // match.
    EXPECT_EQ(imported.models.size(), original.joints.size());

    // The scene's models reproduce the clip's world positions at each key time.
    for (std::size_t f : {std::size_t(0), original.frameCount() / 2, original.frameCount() - 1}) {
        FBTime t;
        // Frame f is keyed at f * frameTime, which puts the first frame at time zero.
        t.SetSecondDouble(f * original.frameTime);
        // World positions are read from the evaluated scene, so the evaluation for this time has
        // to come before FBHostWorldPosition.
        FBHostEvaluateScene(t);
        auto want = Positions(original, f);
        for (std::size_t i = 0; i < imported.models.size(); ++i) {
            FBVector3d p = FBHostWorldPosition(imported.models[i]);
            for (int k = 0; k < 3; ++k) {
                ASSERT_NEAR(p[k], want[i][k], 1e-6) << original.joints[i].name << " frame " << f;
            }
        }
    }

    std::string out = dir.file("take.bvh");
    // The export starts from the root model and reads the live scene, so the scene may be cleared
    // only after it.
    ASSERT_TRUE(FBHostExportBvh(out, imported.root, &error)) << error;
    bvh::Clip exported;
    ASSERT_TRUE(bvh::ReadFile(out, &exported, &error)) << error;
    ASSERT_EQ(exported.frameCount(), original.frameCount());
    EXPECT_NEAR(exported.frameTime, original.frameTime, 1e-9);
    ASSERT_EQ(exported.joints.size(), original.joints.size());

    // Collects the largest error of a single coordinate over all frames, so a bad export gives one
    // failure with its size and not one per joint and frame.
    double worst = 0;
    for (std::size_t f = 0; f < original.frameCount(); ++f) {
        auto a = Positions(original, f);
        auto b = Positions(exported, f);
        for (std::size_t i = 0; i < original.joints.size(); ++i) {
            // Positions are compared by index, which means something only if both files list the
            // same joints in the same order.
            ASSERT_EQ(exported.joints[i].name, original.joints[i].name);
            for (int k = 0; k < 3; ++k) {
                worst = std::max(worst, std::fabs(a[i][k] - b[i][k]));
            }
        }
    }
    // The limit is looser than the 1e-6 used for the scene, as these values were also exported and
    // read back as text.
    EXPECT_LT(worst, 1e-4);
    // Joints with a constant translation keep it as their offset and rotate only.
    int lhip = exported.findJoint("LeftHip");
    // Stops here if the joint was not found, before a negative value is used as an index.
    ASSERT_GE(lhip, 0);
    EXPECT_EQ(exported.joints[lhip].channels.size(), 3u);
    EXPECT_NEAR(exported.joints[lhip].offset.x, 1.24777, 1e-6);
    // The root moves, so it keeps three position channels beside its three rotations.
    EXPECT_EQ(exported.joints[0].channels.size(), 6u);
    FBHostClearScene();
}

// A BVH file lists the rotation applied last first, while the enum names the one applied first, so
// the expected value is the file's order read backwards. The two joints use different orders, so
// an importer that gave all models one fixed order would fail.
TEST(BvhRoundTrip, ImportedModelsTakeTheChannelRotationOrder) {
    kvrntest::TempDir dir("fbsdk-test");
    std::string file = dir.file("orders.bvh");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Each motion line holds nine values: six for A, then three for B. The End Site has an
        // offset but no channels and takes none.
        std::fputs(
            "HIERARCHY\nROOT A\n{\n OFFSET 1 2 3\n CHANNELS 6 Xposition Yposition Zposition "
            "Xrotation Yrotation Zrotation\n JOINT B\n {\n  OFFSET 0 5 0\n  CHANNELS 3 "
            "Zrotation Xrotation Yrotation\n  End Site\n  {\n   OFFSET 0 1 0\n  }\n }\n}\n"
            "MOTION\nFrames: 2\nFrame Time: 0.5\n0 0 0 10 20 30 40 50 60\n1 1 1 0 0 0 0 0 0\n",
            f);
        // Closing flushes the buffered text, so the import, which opens the file by its path, sees
        // all of it.
        std::fclose(f);
    }
    FBBvhImport r;
    std::string error;
    // The namespace ends in a colon here and is plain "RT" in the test above; both forms must give
    // names with a single colon.
    ASSERT_TRUE(FBHostImportBvh(file, "Ord:", false, &r, &error)) << error;
    // A, B and B's End Site each become a model; the End Site has no name in the file and takes
    // its parent's with _End.
    ASSERT_EQ(r.models.size(), 3u);
    // File order XYZ composes Rx*Ry*Rz: Z is applied first.
    EXPECT_EQ(static_cast<FBModelRotationOrder>(r.models[0]->RotationOrder), kFBEulerZYX);
    // Z X Y: Y first, then X, then Z.
    EXPECT_EQ(static_cast<FBModelRotationOrder>(r.models[1]->RotationOrder), kFBEulerYXZ);
    EXPECT_EQ(r.models[2]->GetFullName(), "Ord:B_End");
    EXPECT_STREQ(r.models[1]->ClassName(), "FBModelSkeleton");
    EXPECT_EQ(r.models[2]->GetParent(), r.models[1]);
    FBHostClearScene();
}

}  // namespace

namespace {

// A BVH joint has only an offset and channels, so pre- and post-rotations must be folded into the
// exported angles. The check compares world positions and not angles, because different angles can
// describe the same rotation.
TEST(BvhRoundTrip, ExportBakesPreAndPostRotationsAndRotationOrders) {
    kvrntest::TempDir dir("fbsdk-test");
    FBModel* root = new FBModelRoot("Bake:Root");
    FBModel* mid = new FBModelSkeleton("Bake:Mid");
    FBModel* tip = new FBModelSkeleton("Bake:Tip");
    FBModel* slide = new FBModelSkeleton("Bake:Slide");
    root->Children.Add(mid);
    mid->Children.Add(tip);
    // The order in which children are added decides the joint order expected below: Tip before
    // Slide.
    mid->Children.Add(slide);
    root->PreRotation = FBVector3d(0, 30, 0);
    mid->Translation = FBVector3d(0, 10, 0);
    mid->PreRotation = FBVector3d(20, 0, 45);
    mid->PostRotation = FBVector3d(0, 0, 15);
    mid->RotationOrder = kFBEulerZXY;
    tip->Translation = FBVector3d(3, 4, 0);
    slide->Translation = FBVector3d(1, 0, 0);
    // Animation is switched on before the loop, which adds keys through each property's animation
    // node. The translations of mid and tip are left out on purpose: they are the constant ones
    // the export turns into offsets.
    root->Translation.SetAnimated(true);
    root->Rotation.SetAnimated(true);
    mid->Rotation.SetAnimated(true);
    slide->Translation.SetAnimated(true);
    const int frames = 5;
    for (int f = 0; f < frames; ++f) {
        FBTime t;
        t.SetSecondDouble(f * 0.25);
        double rt[3] = {f * 1.0, 0, -f * 2.0}, rr[3] = {f * 10.0, 5, 0};
        // In the last frame (f = 4) mid is rotated by (120, -80, 40) and slide stands at (1, 2,
        // 0), so several axes turn at once and an error in the order shows up.
        double mr[3] = {f * 30.0, -f * 20.0, 40}, st[3] = {1, f * 0.5, 0};
        root->Translation.GetAnimationNode()->KeyAdd(t, rt, kFBInterpolationLinear);
        root->Rotation.GetAnimationNode()->KeyAdd(t, rr, kFBInterpolationLinear);
        mid->Rotation.GetAnimationNode()->KeyAdd(t, mr, kFBInterpolationLinear);
        slide->Translation.GetAnimationNode()->KeyAdd(t, st, kFBInterpolationLinear);
    }
    std::string file = dir.file("baked.bvh");
    std::string error;
    ASSERT_TRUE(FBHostExportBvh(file, root, &error)) << error;
    bvh::Clip clip;
    ASSERT_TRUE(bvh::ReadFile(file, &clip, &error)) << error;
    // The keys lie at 0, 0.25, 0.5, 0.75 and 1 second: five frames, both ends included, although
    // they span only four intervals.
    ASSERT_EQ(clip.frameCount(), static_cast<std::size_t>(frames));
    EXPECT_NEAR(clip.frameTime, 0.25, 1e-12);
    // Four models give five joints: Root 0, Mid 1, Tip 2, Slide 3 and Slide_End 4. Tip is itself
    // written as an End Site, but Slide needs channels, which an End Site cannot have.
    ASSERT_EQ(clip.joints.size(), 5u);
    EXPECT_TRUE(clip.joints[4].endSite) << "a moving leaf gets an End Site of its own";
    EXPECT_EQ(clip.joints[4].name, "Slide_End");
    EXPECT_EQ(clip.joints[1].name, "Mid");
    EXPECT_EQ(clip.joints[1].channels.size(), 3u) << "constant translation: rotations only";
    EXPECT_TRUE(clip.joints[2].endSite) << "a constant leaf is an End Site";
    EXPECT_EQ(clip.joints[3].channels.size(), 6u) << "a moving leaf keeps position channels";
    // ZXY: Z applied first, so the file lists Y, X, Z.
    EXPECT_EQ(bvh::RotationAxes(clip.joints[1]), "YXZ");
    // Listed in the order of clip joints 0 to 3, so i serves both arrays. Joint 4 has no model and
    // is not compared.
    FBModel* models[4] = {root, mid, tip, slide};
    for (int f = 0; f < frames; ++f) {
        FBTime t;
        t.SetSecondDouble(f * 0.25);
        FBHostEvaluateScene(t);
        auto got = Positions(clip, f);
        for (int i = 0; i < 4; ++i) {
            FBVector3d want = FBHostWorldPosition(models[i]);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(got[i][k], want[k], 1e-6) << clip.joints[i].name << " frame " << f;
            }
        }
    }
    FBHostClearScene();
}

}  // namespace

namespace {

// A root whose X translation is keyed with the frame id at each frame's time, and whose
// "Frame" channel holds the ids, as a device's keying pass leaves them.
FBModel* KeyedById(const std::vector<std::pair<int, double>>& frames) {
    FBModel* root = new FBModelRoot("Grid:Hips");
    FBModel* tip = new FBModelSkeleton("Grid:Tip");
    root->Children.Add(tip);
    tip->Translation = FBVector3d(0, 1, 0);
    root->Translation.SetAnimated(true);
    // PropertyCreate returns the base property type, and the cast gives access to the animation
    // calls.
    auto* frame = dynamic_cast<FBPropertyAnimatable*>(
        root->PropertyCreate("Frame", kFBPT_int, "Integer", true, true, nullptr));
    frame->SetAnimated(true, false);
    for (const auto& f : frames) {
        FBTime t;
        t.SetSecondDouble(f.second);
        // X equals the id, so an exported X value tells which id its frame stands for. With linear
        // keys a missing id 4 between 3 and 5 reads as 4.
        double v[3] = {static_cast<double>(f.first), 0, 0};
        root->Translation.GetAnimationNode()->KeyAdd(t, v, kFBInterpolationLinear);
        frame->GetAnimationNode()->GetFCurve()->KeyAdd(t, f.first);
    }
    return root;
}

// A segment gets one frame for each id from its first to its last, keyed or not. The lost id case
// gives 6 - 1 + 1 = 6 frames at 0.05 s / 5 = 0.01 s. With two segments it is 3 + 3 = 6, and id 2
// falls at 0.4 s, halfway between its neighbours' keys.
TEST(BvhRoundTrip, ATakeKeyedByFrameIdIsExportedOnItsIdGrid) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> frames;  // (id, time) as keyed
        double frameTime;
        std::vector<double> x;  // the root's X in each exported frame
    };
    const Case cases[] = {
        {"every id", {{1, 1.0}, {2, 1.01}, {3, 1.02}}, 0.01, {1, 2, 3}},
        // Id 4 was lost: it is the curves' value between 3 and 5, and 5 and 6 stay in place.
        {"a lost id",
         {{1, 1.0}, {2, 1.01}, {3, 1.02}, {5, 1.04}, {6, 1.05}},
         0.01,
         {1, 2, 3, 4, 5, 6}},
        // The ids went back (the server restarted): a second grid after the first.
        {"two segments",
         {{10, 0.0}, {11, 0.1}, {12, 0.2}, {1, 0.3}, {3, 0.5}},
         0.1,
         {10, 11, 12, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvrntest::TempDir dir("fbsdk-test");
        FBModel* root = KeyedById(c.frames);
        std::string file = dir.file("grid.bvh");
        std::string error;
        ASSERT_TRUE(FBHostExportBvh(file, root, &error)) << error;
        bvh::Clip clip;
        ASSERT_TRUE(bvh::ReadFile(file, &clip, &error)) << error;
        EXPECT_NEAR(clip.frameTime, c.frameTime, 1e-9);
        // Must hold before the loop, which indexes the exported frames by the expected count.
        ASSERT_EQ(clip.frameCount(), c.x.size());
        for (std::size_t f = 0; f < c.x.size(); ++f) {
            EXPECT_NEAR(clip.frames[f][0], c.x[f], 1e-6) << "frame " << f;
        }
        // The next case builds models with the same names, so this case's models are cleared
        // first.
        FBHostClearScene();
    }
}

}  // namespace
