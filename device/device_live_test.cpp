// Live fidelity: a real motion clip streamed over loopback drives scene models
// that stay on the clip's own world positions, frame by frame, for a created
// skeleton and for scene models bound by name whose pre-rotations,
// post-rotations and rotation orders differ from the stream's.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "apps/server/clip_description.h"
#include "bvh/bvh.h"
#include "device/device_test_harness.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// Streams a motion clip through the device frame by frame and measures how far the host's models
// stray from the world positions computed from the clip itself. The fixture loads the clip, serves
// a description derived from it and connects; each test then binds scene models to the device and
// sends frames. The clip's joint order ties it together: joint i of the clip, of the device's
// table, of the imported models and of the expected positions must be the same joint. Models have
// to be created or attached before streaming, because they are looked up by name once, ahead of
// the first frame.
const char* ClipPath() {
    // Static, so that the pointer returned stays valid after the call.
    static const std::string path = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";
    return path.c_str();
}

struct Worst {
    double error = 0;
    size_t frame = 0;
    std::string joint;
};

class LiveFidelity : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bvh::ReadFile(ClipPath(), &clip, &error)) << error;
        ASSERT_GT(clip.frameCount(), 100u);
        // The description must be in place before connect(), which waits until the greeting that
        // carries it has been applied.
        h.server.description =
            kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, 1, true));
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(h.connect());
        ASSERT_EQ(dev->TEST_jointCount(), clip.joints.size());
        // The tolerance scales with the skeleton, so it does not depend on the clip's units: a
        // height of 170 allows an error of 0.017.
        tolerance = 1e-4 * bvh::Height(clip);
        ASSERT_GT(tolerance, 0);
    }

    // Streams every frame; after each, evaluates and compares the world position
    // of the model named model_prefix + joint name with the clip's.
    Worst streamAndCompare(const std::string& model_prefix) {
        std::vector<FBModel*> models;
        for (const bvh::Joint& j : clip.joints) {
            FBModel* m = FBHostFindModel((model_prefix + j.name).c_str());
            EXPECT_NE(m, nullptr) << model_prefix << j.name;
            // A missing model is pushed as null to keep the indexes in step with the clip's
            // joints; the comparison below skips it.
            models.push_back(m);
        }
        Worst worst;
        for (size_t f = 0; f < clip.frameCount(); ++f) {
            // Frame ids start at 1, so clip frame 0 is sent as id 1.
            int id = static_cast<int>(f) + 1;
            const std::vector<double>& frame = clip.frames[f];
            if (!h.sendFrame(id, std::vector<float>(frame.begin(), frame.end()))) {
                ADD_FAILURE() << "frame " << id << " did not arrive";
                break;
            }
            // sendFrame() only waits until the device has read the frame; the models are evaluated
            // here, before their positions are read.
            h.evaluate();
            std::vector<bvh::Vec3> expected = bvh::WorldPositions(clip, f);
            for (size_t j = 0; j < models.size(); ++j) {
                if (models[j] == nullptr) {
                    continue;
                }
                FBVector3d p = FBHostWorldPosition(models[j]);
                double e = std::sqrt(std::pow(p[0] - expected[j].x, 2) +
                                     std::pow(p[1] - expected[j].y, 2) +
                                     std::pow(p[2] - expected[j].z, 2));
                if (e > worst.error) {
                    worst.error = e;
                    worst.frame = f;
                    worst.joint = clip.joints[j].name;
                }
            }
        }
        return worst;
    }

    bvh::Clip clip;
    DeviceHarness h;
    KVRNDevice* dev = nullptr;
    double tolerance = 0;
};

}  // namespace

TEST_F(LiveFidelity, CreatedSkeletonFollowsTheClip) {
    dev->createCharModel(0);
    ASSERT_NE(FBHostFindModel("MT1:Hips"), nullptr);
    Worst w = streamAndCompare("MT1:");
    EXPECT_LE(w.error, tolerance) << "joint " << w.joint << " at frame " << w.frame;
    RecordProperty("max_error", std::to_string(w.error));
}

TEST_F(LiveFidelity, BoundSceneModelsWithTheirOwnRotationsFollowTheClip) {
    FBBvhImport imported;
    std::string error;
    ASSERT_TRUE(FBHostImportBvh(ClipPath(), "Char:", false, &imported, &error)) << error;
    ASSERT_EQ(imported.models.size(), clip.joints.size());
    // Every model gets a pre-rotation and one of the six rotation orders, and the
    // leaves a post-rotation: the device must take all of them into account.
    for (size_t i = 0; i < imported.models.size(); ++i) {
        FBModel* m = imported.models[i];
        // The angles vary with the index so that neighbours differ: model 2 gets (12, -25, 34) and
        // rotation order 2, model 7 gets (17, -25, 19) and order 1.
        m->PreRotation = FBVector3d(10.0 + static_cast<double>(i), -25.0, 40.0 - 3.0 * i);
        int order = static_cast<int>(i % 6);
        m->RotationOrder.SetData(&order);
        if (m->Children.GetCount() == 0) {
            m->PostRotation = FBVector3d(30.0, 15.0 + static_cast<double>(i), -60.0);
        }
    }
    // attachCharModel() is given only a character number, so the models to bind are pointed out by
    // selecting their root first.
    FBHostSelectModel(imported.root);
    dev->attachCharModel(0);
    for (size_t i = 0; i < clip.joints.size(); ++i) {
        // Checked before streaming, so that a wrong binding is reported by joint name and not as a
        // position error.
        ASSERT_EQ(dev->TEST_jointInfos()[i].model, imported.models[i]) << clip.joints[i].name;
    }
    Worst w = streamAndCompare("Char:");
    EXPECT_LE(w.error, tolerance) << "joint " << w.joint << " at frame " << w.frame;
    RecordProperty("max_error", std::to_string(w.error));
}

TEST_F(LiveFidelity, EachRotationOrderOnTheWholeSkeleton) {
    FBBvhImport imported;
    std::string error;
    ASSERT_TRUE(FBHostImportBvh(ClipPath(), "Ord:", false, &imported, &error)) << error;
    FBHostSelectModel(imported.root);
    // A handful of frames per order keeps this short; the whole clip runs above.
    for (int order = 0; order < 6; ++order) {
        for (FBModel* m : imported.models) {
            m->RotationOrder.SetData(&order);
            m->PreRotation = FBVector3d(5.0 * order, 20.0, -15.0);
        }
        // Attached anew in each round, after the models have received that round's order and
        // pre-rotation.
        dev->attachCharModel(0);
        dev->lock("test", false);
        // Drops the rotation values left by the previous order's frames, with the device locked
        // meanwhile, so that each order starts afresh.
        dev->TEST_clearRotationValues();
        dev->unlock(false);
        double worst = 0;
        // Takes frames 0, 97, 194 and so on; SetUp() requires more than 100 frames, so each order
        // sees at least two.
        for (size_t f = 0; f < clip.frameCount(); f += 97) {
            const std::vector<double>& frame = clip.frames[f];
            // Keeps ids distinct and rising across the orders while the clip has fewer than 100000
            // frames: order 2, frame 97 is sent as id 200098.
            int id = order * 100000 + static_cast<int>(f) + 1;
            ASSERT_TRUE(h.sendFrame(id, std::vector<float>(frame.begin(), frame.end())));
            h.evaluate();
            std::vector<bvh::Vec3> expected = bvh::WorldPositions(clip, f);
            for (size_t j = 0; j < imported.models.size(); ++j) {
                FBVector3d p = FBHostWorldPosition(imported.models[j]);
                worst = std::max(worst, std::sqrt(std::pow(p[0] - expected[j].x, 2) +
                                                  std::pow(p[1] - expected[j].y, 2) +
                                                  std::pow(p[2] - expected[j].z, 2)));
            }
        }
        EXPECT_LE(worst, tolerance) << "rotation order " << order;
    }
}
