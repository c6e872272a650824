// Foundation micro benchmarks.
//
// BtStr shares its buffer between copies, so its peer is the standard way to
// share an immutable text: std::shared_ptr<const std::string>. Copying and
// assigning compare with copying and assigning that pointer (one atomic count
// each way), and a suffix with the pointer plus an offset into it. Comparing
// with deep std::string copies would only show that sharing beats copying.
//
// Composing a message in BtOSStream is compared with std::ostringstream doing
// the same formatting: the standard library's own stream is the peer.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/btsstream.h"
#include "base/btstr.h"

namespace {

// Error messages and full joint names are longer than std::string's inline buffer.
const char* const kMessage = "Error connecting to capture-server.local on port 4161: refused";
// Plain joint names fit in std::string's inline buffer.
const char* const kName = "MT1_Hips";

using SharedText = std::shared_ptr<const std::string>;

void BM_StrCopy_Baseline(benchmark::State& state) {
    const SharedText src = std::make_shared<const std::string>(kMessage);
    for (auto _ : state) {
        SharedText copy(src);
        benchmark::DoNotOptimize(copy->data());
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
    const SharedText src = std::make_shared<const std::string>(kName);
    for (auto _ : state) {
        SharedText copy(src);
        benchmark::DoNotOptimize(copy->data());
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
    const SharedText a = std::make_shared<const std::string>(kMessage);
    const SharedText b = std::make_shared<const std::string>(std::string(kMessage) + " (retry)");
    SharedText dst;
    bool flip = false;
    for (auto _ : state) {
        dst = flip ? a : b;
        flip = !flip;
        benchmark::DoNotOptimize(dst->data());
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

// A shared text and where its suffix begins.
struct SharedSuffix {
    SharedText text;
    size_t offset = 0;
};

void BM_StrRight_Baseline(benchmark::State& state) {
    const SharedText src = std::make_shared<const std::string>(kMessage);
    for (auto _ : state) {
        SharedSuffix tail{src, src->size() - 40};
        benchmark::DoNotOptimize(tail.text->data() + tail.offset);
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
