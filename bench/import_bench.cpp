// Importing a deep BVH hierarchy into the scene of our host layer, as
// kvrn-host's import-bvh does, while the host's threads run (their evaluation
// walks the whole scene): a chain of N joints, N = 1k, 10k and 100k, each joint
// the child of the one before. "us_per_joint" shows how the cost grows with N.
//
// BM_ImportBvh_Baseline/N reads the same file with the BVH reader alone: the
// import reads it that way first, so it is the floor, and the ratio is what
// building the scene models costs on top of reading.
//
// BM_BvhReadMemory/K: the peak resident memory of `kvrn-bvh info` on a clip of
// about 50 MB, against the file's size: K = 0 the sample clip's frames over
// and over (values like "-3.469851"), K = 1 one "0" per frame, the shortest
// text a value can have (8 bytes in memory for 2 in the file).
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// A clip of about `bytes` bytes: the sample clip's frames repeated, or one
// zero channel per frame.
std::string MemoryClip(int kind, std::size_t bytes) {
    std::string path = "/tmp/kvrn-import-bench-memory-" + std::to_string(getpid());
    std::ofstream out(path);
    if (kind == 0) {
        std::ifstream in(std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t motion = text.find("MOTION");
        std::size_t first = text.find('\n', text.find("Frame Time:", motion)) + 1;
        std::string frames = text.substr(first);
        std::size_t repeats = bytes / frames.size() + 1;
        std::size_t count =
            static_cast<std::size_t>(std::count(frames.begin(), frames.end(), '\n'));
        out << text.substr(0, motion) << "MOTION\nFrames: " << count * repeats
            << "\nFrame Time: 0.008333\n";
        for (std::size_t r = 0; r < repeats; ++r) {
            out << frames;
        }
    } else {
        std::size_t count = bytes / 2;
        out << "HIERARCHY\nROOT A\n{\nOFFSET 0 0 0\nCHANNELS 1 Xposition\nEnd Site\n{\n"
               "OFFSET 0 1 0\n}\n}\nMOTION\nFrames: "
            << count << "\nFrame Time: 0.01\n";
        for (std::size_t f = 0; f < count; ++f) {
            out << "0\n";
        }
    }
    return path;
}

void BM_BvhReadMemory(benchmark::State& state) {
    const std::string path = MemoryClip(static_cast<int>(state.range(0)), 50u << 20);
    std::ifstream sized(path, std::ios::ate);
    const double fileBytes = static_cast<double>(sized.tellg());
    const std::string tool = std::string(KVRN_BIN_DIR) + "/kvrn-bvh";
    long peakKB = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(tool.c_str(), tool.c_str(), "info", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("kvrn-bvh info failed");
            break;
        }
        peakKB = usage.ru_maxrss;
    }
    unlink(path.c_str());
    state.counters["file_MB"] = fileBytes / (1 << 20);
    state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024;
    state.counters["peak_over_file"] = static_cast<double>(peakKB) * 1024 / fileBytes;
}

BENCHMARK(BM_BvhReadMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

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
