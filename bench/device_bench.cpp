// Frames through the device: frameReceived and _updateValues for the skeleton
// of the sample clip, and the allocations each frame costs in steady state.
//
// BM_DeviceFrame_Baseline is the floor: the bare per-joint math pipeline
// (bench/joint_pipeline.h) over the device's own joint table (its rest
// transforms, pre- and post-rotations and orders) and the same frames, their
// channel values gathered into radians beforehand. The device does that math
// and more (reading channels, keeping recent frames), so it cannot be faster.
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "apps/server/clip_description.h"
#include "bench/in_process.h"
#include "bench/joint_pipeline.h"
#include "bvh/bvh.h"
#include "device/devicekvrn_device.h"
#include "testing/temp_dir.h"

using namespace HostSDK;

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

// Counts every allocation of the process; the benchmark reads the count around
// its loop. The pair forwards to malloc and free, which GCC cannot tell apart
// from a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct ClipDevice {
    explicit ClipDevice(const std::string& configDir) {
        if (!configDir.empty()) {
            FBHostSetConfigDirectory(configDir);
        }
        std::string error;
        if (!bvh::ReadFile(std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh", &clip, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        device = new KVRNDevice("bench");
        device->FBCreate();
        device->lock("bench", false);
        device->TEST_applyAnimationData(
            kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, 1, true)));
        for (const auto& f : clip.frames) {
            frames.emplace_back(f.begin(), f.end());
        }
    }
    ~ClipDevice() {
        device->unlock(false);
        device->FBDestroy();
        device->FBDelete();
    }
    bvh::Clip clip;
    KVRNDevice* device = nullptr;
    std::vector<std::vector<float>> frames;
};

// The device lives until the process ends; its configuration folder goes then.
ClipDevice& Clip() {
    static kvrntest::TempDir configDir("kvrn-device-bench");
    static ClipDevice* c = new ClipDevice(configDir.path());
    return *c;
}

void BM_DeviceFrame_Device(benchmark::State& state) {
    ClipDevice& c = Clip();
    KVRNClass::Timecode tc;
    tc.hours = tc.minutes = tc.seconds = tc.frames = 1;
    size_t f = 0;
    int id = 1;
    // Fill the recent frames first, so that the loop measures steady state.
    for (int i = 0; i < 8; ++i) {
        c.device->frameReceived(id++, c.frames[0], tc);
    }
    long long before = g_allocations.load();
    long long processed = 0;
    for (auto _ : state) {
        const std::vector<float>& values = c.frames[f];
        c.device->frameReceived(id++, values, tc);
        c.device->TEST_updateValues(values);
        benchmark::DoNotOptimize(c.device->TEST_jointInfos()[1].rotation[0]);
        f = f + 1 == c.frames.size() ? 0 : f + 1;
        ++processed;
    }
    state.counters["allocs_per_frame"] =
        processed > 0 ? static_cast<double>(g_allocations.load() - before) / processed : 0;
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
    state.counters["joints"] = static_cast<double>(c.device->TEST_jointInfos().size());
}

// The device's joints as the pipeline's, and every clip frame's values for
// them, gathered as the device gathers them.
struct SameInputs {
    std::vector<kvrn_bench::PipelineJoint> joints;
    std::vector<kvrn_bench::PipelineSample> samples;  // frames × joints
    size_t frames = 0;
};

SameInputs MakeSameInputs(ClipDevice& c) {
    SameInputs in;
    const std::vector<KVRNClass::JointData>& data = c.device->TEST_description().joints;
    for (size_t i = 0; i < data.size(); ++i) {
        const JointInfo& info = c.device->TEST_jointInfos()[i];
        kvrn_bench::PipelineJoint j{};
        for (int n = 0; n < 3; ++n) {
            j.stream_order[n] = data[i].rotation_order[2 - n];
            j.model_order[n] = info.rotation_order[n];
        }
        j.has_parent = info.parent != -1;
        j.rest = info.rest;
        if (j.has_parent) {
            j.parent_post =
                c.device->TEST_jointInfos()[static_cast<size_t>(info.parent)].post_rotation;
        }
        j.inv_pre = info.inv_pre_rotation;
        // Only the Eigen form of bench_math reads these; set for completeness.
        j.rest_e.setIdentity();
        j.parent_post_e.setIdentity();
        j.inv_pre_e.setIdentity();
        in.joints.push_back(j);
    }
    for (const std::vector<float>& values : c.frames) {
        for (const KVRNClass::JointData& joint : data) {
            in.samples.push_back(kvrn_bench::SampleOf(joint, values));
        }
    }
    in.frames = c.frames.size();
    return in;
}

void BM_DeviceFrame_Baseline(benchmark::State& state) {
    static const SameInputs in = MakeSameInputs(Clip());
    const size_t joints = in.joints.size();
    std::vector<kvrn_bench::PipelineOutput> out(joints);
    size_t f = 0;
    long long processed = 0;
    for (auto _ : state) {
        const kvrn_bench::PipelineSample* s = &in.samples[f * joints];
        for (size_t j = 0; j < joints; ++j) {
            kvrn_bench::runJointOurs(in.joints[j], s[j], &out[j]);
        }
        benchmark::DoNotOptimize(out[0].rotation[0]);
        f = f + 1 == in.frames ? 0 : f + 1;
        ++processed;
    }
    state.counters["allocs_per_frame"] = 0;
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
    state.counters["joints"] = static_cast<double>(joints);
}

}  // namespace

BENCHMARK(BM_DeviceFrame_Device);
BENCHMARK(BM_DeviceFrame_Baseline);

BENCHMARK_MAIN();
