// Frames through the device: frameReceived and the joint update for the skeleton
// of the sample clip, against the bare per-joint math pipeline over as many
// joints; and the allocations each frame costs in steady state.
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "apps/server/clip_description.h"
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
        for (const std::vector<double>& f : clip.frames) {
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

void BM_DeviceFrame_Baseline(benchmark::State& state) {
    // As many joints as the device's table has (End Sites included).
    const int joints = static_cast<int>(Clip().device->TEST_jointInfos().size());
    static const kvrn_bench::PipelineScene scene = kvrn_bench::makePipelineScene(joints, 256, 7);
    std::vector<kvrn_bench::PipelineOutput> out(joints);
    int f = 0;
    long long processed = 0;
    for (auto _ : state) {
        const kvrn_bench::PipelineSample* s = &scene.samples[static_cast<size_t>(f) * joints];
        for (int j = 0; j < joints; ++j) {
            kvrn_bench::runJointOurs(scene.joints[j], s[j], &out[j]);
        }
        benchmark::DoNotOptimize(out[0].rotation[0]);
        f = f + 1 == scene.frames ? 0 : f + 1;
        ++processed;
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
    state.counters["joints"] = joints;
}

}  // namespace

BENCHMARK(BM_DeviceFrame_Device);
BENCHMARK(BM_DeviceFrame_Baseline);

BENCHMARK_MAIN();
