// Foundation micro benchmarks: the shared-buffer string against std::string, and
// composing a message in BtOSStream against std::ostringstream.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "base/btsstream.h"
#include "base/btstr.h"

namespace {

// Error messages and full joint names are longer than std::string's inline buffer.
const char* const kMessage = "Error connecting to capture-server.local on port 4161: refused";
// Plain joint names fit in std::string's inline buffer.
const char* const kName = "MT1_Hips";

void BM_StrCopy_Baseline(benchmark::State& state) {
    const std::string src(kMessage);
    for (auto _ : state) {
        std::string copy(src);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_StrCopy_Baseline);

void BM_StrCopy_BtStr(benchmark::State& state) {
    const BtStr src(kMessage);
    for (auto _ : state) {
        BtStr copy(src);
        benchmark::DoNotOptimize(copy.text());
    }
}
BENCHMARK(BM_StrCopy_BtStr);

void BM_StrCopyShort_Baseline(benchmark::State& state) {
    const std::string src(kName);
    for (auto _ : state) {
        std::string copy(src);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_StrCopyShort_Baseline);

void BM_StrCopyShort_BtStr(benchmark::State& state) {
    const BtStr src(kName);
    for (auto _ : state) {
        BtStr copy(src);
        benchmark::DoNotOptimize(copy.text());
    }
}
BENCHMARK(BM_StrCopyShort_BtStr);

void BM_StrAssign_Baseline(benchmark::State& state) {
    const std::string a(kMessage);
    const std::string b(std::string(kMessage) + " (retry)");
    std::string dst;
    bool flip = false;
    for (auto _ : state) {
        dst = flip ? a : b;
        flip = !flip;
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_StrAssign_Baseline);

void BM_StrAssign_BtStr(benchmark::State& state) {
    const BtStr a(kMessage);
    const BtStr b(BtStr(kMessage) + " (retry)");
    BtStr dst;
    bool flip = false;
    for (auto _ : state) {
        dst = flip ? a : b;
        flip = !flip;
        benchmark::DoNotOptimize(dst.text());
    }
}
BENCHMARK(BM_StrAssign_BtStr);

void BM_StrRight_Baseline(benchmark::State& state) {
    const std::string src(kMessage);
    for (auto _ : state) {
        std::string tail = src.substr(src.size() - 40);
        benchmark::DoNotOptimize(tail.data());
    }
}
BENCHMARK(BM_StrRight_Baseline);

void BM_StrRight_BtStr(benchmark::State& state) {
    const BtStr src(kMessage);
    for (auto _ : state) {
        BtStr tail = src.right(40);
        benchmark::DoNotOptimize(tail.text());
    }
}
BENCHMARK(BM_StrRight_BtStr);

// About 1 KiB of mixed text and numbers, the shape of a connection report.
template <class Stream>
void compose(Stream& out) {
    for (int joint = 0; joint < 43; ++joint) {
        out << "joint " << joint << " rot " << 0.25 * joint << " idx " << joint * 3 << ";\n";
    }
}

void BM_Compose1K_Baseline(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        compose(out);
        std::string text = out.str();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Compose1K_Baseline);

void BM_Compose1K_BtOSStream(benchmark::State& state) {
    int bytes = 0;
    for (auto _ : state) {
        BtOSStream out;
        compose(out);
        BtStr text(out.str());
        bytes = text.length();
        benchmark::DoNotOptimize(text.text());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Compose1K_BtOSStream);

}  // namespace

BENCHMARK_MAIN();
