// Frame packets of 96 channels: the protocol's encoder and decoder against a
// plain byte-swapping copy of the same bytes (the floor any encoder pays).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/kvrn.h"

// Counts every allocation of the process, so that a benchmark can show that
// its loop allocates nothing.
static std::atomic<long> g_allocations{0};

// The replacements pair malloc with free by design; GCC cannot see that
// through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// malloc(0) may return null, which would look like memory running out, so a request for 0 bytes
// asks for 1. The counter needs no ordering with other memory, only an exact sum, hence the
// relaxed add.
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    free(p);
}
// The sized forms must be replaced too, since the compiler may call them where it knows the size.
// The size is not needed by free.
void operator delete(void* p, size_t) noexcept {
    free(p);
}
// Counts for itself instead of calling the single-object form, so one array allocation adds
// exactly 1.
void* operator new[](size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}

namespace {

const int kChannels = 96;

// Runs from -40 in steps of 1.25 up to 78.75 for channel 95. Each value is exact in a float.
std::vector<float> sampleValues() {
    std::vector<float> v(kChannels);
    for (int i = 0; i < kChannels; ++i)
        v[i] = static_cast<float>(i) * 1.25f - 40.0f;
    return v;
}

KVRNClass::Timecode sampleTimecode() {
    KVRNClass::Timecode tc;
    tc.hours = 10;
    tc.minutes = 20;
    tc.seconds = 30;
    tc.frames = 12;
    return tc;
}

// Swaps unconditionally, which gives big-endian bytes on a little-endian machine: 7 becomes 00 00
// 00 07. memcpy is used because p need not be aligned; the first channel value sits at offset 5.
inline void put32(unsigned char* p, uint32_t u) {
    u = __builtin_bswap32(u);
    memcpy(p, &u, 4);
}

inline uint32_t get32(const unsigned char* p) {
    uint32_t u;
    memcpy(&u, p, 4);
    return __builtin_bswap32(u);
}

// Call it after the loop, when iterations() is final. BEFORE has to be read after the benchmark's
// own buffers are built, or their allocations are charged to the frames.
void reportAllocations(benchmark::State& state, long before) {
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}

// The same bytes as the encoder's body, written by hand into a buffer that
// already exists.
void BM_FrameEncode_Baseline(benchmark::State& state) {
    std::vector<float> values = sampleValues();
    KVRNClass::Timecode tc = sampleTimecode();
    // 394 bytes: 1 for the type, 4 for the id, 4 * 96 = 384 for the values, 1 for the timecode's
    // length and 4 for the timecode.
    std::vector<unsigned char> out(4 * kChannels + 10);
    int id = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        unsigned char* p = out.data();
        *p++ = 'f';
        put32(p, static_cast<uint32_t>(id++));
        p += 4;
        for (int i = 0; i < kChannels; ++i, p += 4) {
            uint32_t u;
            // Takes the float's bit pattern through memcpy, as reading it through a uint32_t
            // pointer would break the aliasing rules.
            memcpy(&u, &values[i], 4);
            put32(p, u);
        }
        *p++ = 4;
        *p++ = tc.hours;
        *p++ = tc.minutes;
        *p++ = tc.seconds;
        *p++ = tc.frames;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_FrameEncode_Baseline);

// The encoder builds a fresh body per frame (one allocation).
void BM_FrameEncode_PutFrame(benchmark::State& state) {
    std::vector<float> values = sampleValues();
    KVRNClass::Timecode tc = sampleTimecode();
    // Kept across rounds, so each putFrame after the first meets a buffer that already holds a
    // frame.
    BtBinaryBuffer body;
    int id = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        KVRNConnection::putFrame(&body, id++, values, tc);
        benchmark::DoNotOptimize(body.begin());
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_FrameEncode_PutFrame);

void BM_FrameDecode_Baseline(benchmark::State& state) {
    BtBinaryBuffer body;
    KVRNConnection::putFrame(&body, 7, sampleValues(), sampleTimecode());
    std::vector<float> values(kChannels);
    KVRNClass::Timecode tc;
    long before = g_allocations.load();
    for (auto _ : state) {
        // Steps over the type byte, so p starts at the id.
        const unsigned char* p = body.begin() + 1;
        int id = static_cast<int>(get32(p));
        p += 4;
        for (int i = 0; i < kChannels; ++i, p += 4) {
            uint32_t u = get32(p);
            memcpy(&values[i], &u, 4);
        }
        // The length byte decides whether a timecode follows; with any other value tc keeps what
        // it had. The increment leaves p on the hours.
        if (*p++ == 4) {
            tc.hours = p[0];
            tc.minutes = p[1];
            tc.seconds = p[2];
            tc.frames = p[3];
        }
        // Each result is handed over separately; a value that nobody reads could have its decoding
        // removed.
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(values.data());
        benchmark::DoNotOptimize(tc);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_FrameDecode_Baseline);

// Decoding into the caller's vector, whose size already matches, allocates nothing.
void BM_FrameDecode_GetFrame(benchmark::State& state) {
    BtBinaryBuffer body;
    KVRNConnection::putFrame(&body, 7, sampleValues(), sampleTimecode());
    std::vector<float> values(kChannels);
    KVRNClass::Timecode tc;
    int id = 0;
    long before = g_allocations.load();
    for (auto _ : state) {
        // Set anew each round, because getFrame receives the cursor's address and may move it.
        const unsigned char* cursor = body.begin() + 1;
        bool ok = KVRNConnection::getFrame(body, &cursor, &id, &values, kChannels, &tc);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    // Read before reportAllocations, since adding a named counter to the state can allocate as
    // well.
    long allocations = g_allocations.load() - before;
    reportAllocations(state, before);
    // Tests the raw count, not the average: one allocation in a million frames would show as
    // 0.000001 per frame and be easy to miss.
    if (allocations != 0)
        state.SkipWithError("decoding a frame allocated");
}
BENCHMARK(BM_FrameDecode_GetFrame);

}  // namespace

BENCHMARK_MAIN();
