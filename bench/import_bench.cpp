// Importing a deep BVH hierarchy into the scene of our host layer, as
// kvrn-host's import-bvh does, while the host's threads run (their evaluation
// walks the whole scene): a chain of N joints, N = 1k, 10k and 100k, each joint
// the child of the one before. "us_per_joint" shows how the cost grows with N.
//
// BM_ImportBvh_Baseline/N reads the same file with the BVH reader alone: the
// import reads it that way first, so it is the floor, and the ratio is what
// building the scene models costs on top of reading.
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bvh/bvh.h"

namespace {

using namespace HostSDK;
using Clock = std::chrono::steady_clock;

// A temporary chain of n joints with one frame; removed when the process ends.
class ChainFile {
  public:
    explicit ChainFile(long n) {
        char name[] = "/tmp/kvrn-import-bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            _path = name;
        }
        std::ofstream out(_path);
        out << "HIERARCHY\nROOT J0\n{\nOFFSET 0 0 0\n"
               "CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n";
        for (long i = 1; i < n; ++i) {
            out << "JOINT J" << i
                << "\n{\nOFFSET 0 1 0\nCHANNELS 3 Zrotation Xrotation Yrotation\n";
        }
        out << "End Site\n{\nOFFSET 0 1 0\n}\n";
        for (long i = 0; i < n; ++i) {
            out << "}\n";
        }
        out << "MOTION\nFrames: 1\nFrame Time: 0.01\n";
        for (long c = 0; c < 6 + 3 * (n - 1); ++c) {
            out << (c > 0 ? " 0" : "0");
        }
        out << "\n";
    }
    ~ChainFile() {
        if (!_path.empty()) {
            unlink(_path.c_str());
        }
    }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

void BM_ImportBvh_Host(benchmark::State& state) {
    const long n = static_cast<long>(state.range(0));
    ChainFile file(n);
    FBHost host;
    host.StartThreads(60);
    double seconds = 0;
    for (auto _ : state) {
        FBBvhImport result;
        std::string error;
        auto t0 = Clock::now();
        bool ok = FBHostImportBvh(file.path(), "C:", false, &result, &error);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        FBHostClearScene();
        state.ResumeTiming();
        if (!ok || static_cast<long>(result.models.size()) != n + 1) {
            state.SkipWithError(error.empty() ? "not every joint was imported" : error.c_str());
            break;
        }
    }
    host.StopThreads();
    state.counters["us_per_joint"] = 1e6 * seconds / static_cast<double>(n * state.iterations());
}

void BM_ImportBvh_Baseline(benchmark::State& state) {
    const long n = static_cast<long>(state.range(0));
    ChainFile file(n);
    double seconds = 0;
    for (auto _ : state) {
        bvh::Clip clip;
        std::string error;
        auto t0 = Clock::now();
        bool ok = bvh::ReadFile(file.path(), &clip, &error);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(clip.joints.data());
    }
    state.counters["us_per_joint"] = 1e6 * seconds / static_cast<double>(n * state.iterations());
}

BENCHMARK(BM_ImportBvh_Baseline)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBvh_Host)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
