// The per-joint rotation pipeline with our math types against the same
// pipeline with Eigen's fixed-size float types, over the same inputs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "bench/joint_pipeline.h"

namespace {

// Every operator new of the process is counted, so a run can show that the
// pipeline allocates nothing.
std::atomic<long> g_allocations{0};

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that the
// new and delete below belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using kvrn_bench::PipelineOutput;
using kvrn_bench::PipelineScene;

const int kJoints = 64;
const int kFrames = 32;

const PipelineScene& scene() {
    static const PipelineScene s = kvrn_bench::makePipelineScene(kJoints, kFrames, 20261218);
    return s;
}

template <void (*Run)(const kvrn_bench::PipelineJoint&, const kvrn_bench::PipelineSample&,
                      PipelineOutput*)>
void runPipeline(benchmark::State& state) {
    const PipelineScene& s = scene();
    {
        // The counter must see an allocation, or its zero below proves nothing.
        const long before = g_allocations.load();
        benchmark::DoNotOptimize(std::make_unique<int>(1));
        if (g_allocations.load() == before) {
            state.SkipWithError("the allocation counter does not count");
            return;
        }
    }
    std::vector<PipelineOutput> out(kJoints, PipelineOutput{{0, 0, 0}, {0, 0, 0}});
    int frame = 0;
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        const kvrn_bench::PipelineSample* samples = &s.samples[size_t(frame) * kJoints];
        for (int i = 0; i < kJoints; ++i) {
            Run(s.joints[i], samples[i], &out[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        frame = frame + 1 == kFrames ? 0 : frame + 1;
    }
    state.SetItemsProcessed(state.iterations() * kJoints);
    state.counters["allocs_per_joint"] =
        benchmark::Counter(double(allocations) / (double(state.iterations()) * kJoints));
}

void BM_JointPipeline_Ours(benchmark::State& state) {
    runPipeline<kvrn_bench::runJointOurs>(state);
}
void BM_JointPipeline_Baseline(benchmark::State& state) {
    runPipeline<kvrn_bench::runJointEigen>(state);
}

}  // namespace

BENCHMARK(BM_JointPipeline_Ours);
BENCHMARK(BM_JointPipeline_Baseline);

BENCHMARK_MAIN();
