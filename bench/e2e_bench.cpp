// The main job's throughput, end to end inside one process: the plug-in loaded
// through the host layer (fbsdk/host.h) exactly as kvrn-host loads it, fed by
// a KVRNServer over loopback with the skeleton of the sample clip.
//
// BM_Loopback_Device      batches of frames from the server's sendFrame to the
//                         device's applied samples (its input/output pass:
//                         reading, decoding, storing, the joint math).
// BM_Loopback_Baseline    the floor for the same frames: a raw socket sender and
//                         receiver moving the same packet bytes, plus the bare
//                         per-joint math pipeline (bench/joint_pipeline.h) for as
//                         many joints; the two parts are timed separately as
//                         counters too.
// BM_Keying_Baseline      ten takes of 10,000 frames keyed by the device at the
//                         end of recording; BM_Keying_Take100k one take of
//                         100,000. Both key 100,000 frames per iteration, so
//                         their ratio is the growth of the time per frame. Only
//                         the keying is timed; counters give the time per frame
//                         and the peak heap growth of one take.
//
// The server's fan-out to 1, 8 and 32 clients is measured by bench_fanout.
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/clip_description.h"
#include "base/btexcept.h"
#include "bench/joint_pipeline.h"
#include "bvh/bvh.h"
#include "protocol/kvrn.h"
#include "testing/quiet_peers.h"
#include "testing/temp_dir.h"

namespace {

// Live heap bytes of the whole process (the plug-in's allocations included:
// its operator new resolves to this one) and their peak since the last reset.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void NoteAllocated(void* p) {
    long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                    static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    NoteAllocated(p);
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
        std::free(p);
    }
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace HostSDK;
using Clock = std::chrono::steady_clock;
typedef KVRNClass::AnimationData AnimationData;
typedef KVRNClass::Timecode Timecode;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The device's diagnostics (a progress dot per keyed frame among them) go to
// /dev/null while the benchmarks run; they still cost what they cost.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        _saved = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (_saved >= 0) {
            dup2(_saved, 2);
            close(_saved);
        }
    }

  private:
    int _saved = -1;
};

// The host with the plug-in's device connected to an in-process server that
// streams the sample clip's skeleton.
struct Rig {
    bvh::Clip clip;
    std::vector<std::vector<float>> frames;  // the clip's frames as the server sends them
    kvrntest::QuietServer server;
    FBHost host;
    FBDevice* device = nullptr;
    int nextId = 1;
    std::string error;

    // The host keeps its configuration in configDir.
    bool open(const std::string& configDir) {
        if (configDir.empty()) {
            return fail("mkdtemp");
        }
        FBHostSetConfigDirectory(configDir);
        if (!bvh::ReadFile(std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh", &clip, &error)) {
            return false;
        }
        for (const std::vector<double>& f : clip.frames) {
            frames.emplace_back(f.begin(), f.end());
        }
        server.description = kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(clip, 1, true));
        if (!server.listen()) {
            return fail("listen");
        }
        server.setIsOnLine(true);
        if (!host.LoadPlugin(std::string(KVRN_LIB_DIR) + "/libdevicekvrn.so", &error)) {
            return false;
        }
        device = host.CreateDevice(nullptr, "KVRN", &error);
        if (device == nullptr) {
            return false;
        }
        FBDeviceLayout* layout = host.CreateLayout(device, &error);
        if (layout == nullptr ||
            !host.EditSetText(layout, "ServerIP", server.address().c_str(), &error)) {
            return false;
        }
        if (!host.DeviceOperation(device, kOpStart)) {
            return fail("the device did not start");
        }
        // Header and description, applied at UI idle; then on line and streaming.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            server.pump();
            host.RunIOPass();
            host.RunUIIdle();
            if (server.isStreaming() && probe()) {
                return true;
            }
        }
        return fail("the device did not start streaming");
    }
    bool fail(const char* what) {
        error = what;
        theExceptObj.clear();
        return false;
    }

    long long samples() const { return device->GetSamplesReceived(); }

    // Sends n frames of the clip, in batches the socket takes at once, and
    // runs input/output passes until the device applied all of them.
    bool stream(long n, int batch = 32) {
        long sent = 0;
        const long long target = samples() + n;
        Timecode tc;
        tc.hours = 1;
        tc.minutes = tc.seconds = tc.frames = 0;
        while (sent < n) {
            int k = static_cast<int>(std::min<long>(batch, n - sent));
            const long long want = samples() + k;
            for (int i = 0; i < k; ++i, ++nextId) {
                tc.frames = static_cast<uint8_t>(nextId % 30);
                server.sendFrame(nextId, frames[static_cast<size_t>(nextId) % frames.size()], tc);
            }
            sent += k;
            if (!waitSamples(want)) {
                return false;
            }
        }
        return samples() == target;
    }
    bool waitSamples(long long want) {
        for (int pass = 0; pass < 100000 && samples() < want; ++pass) {
            host.RunIOPass();
            if (pass % 64 == 63) {
                server.pump();
            }
        }
        return samples() >= want;
    }
    // One frame through, with the server's events handled on the way: true
    // once the device applies frames again.
    bool probe() {
        server.pump();
        host.RunIOPass();
        return stream(1);
    }
};

// The rig lives until the process ends; its configuration folder goes then.
Rig* TheRig(benchmark::State& state) {
    static kvrntest::TempDir configDir("kvrn-e2e-bench");
    static Rig* rig = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        rig = new Rig;
        QuietStderr quiet;
        bool ok = rig->open(configDir.path());
        if (!ok) {
            std::fprintf(stdout, "e2e bench setup failed: %s\n", rig->error.c_str());
            rig = nullptr;
        }
    }
    if (rig == nullptr) {
        state.SkipWithError("the host, the plug-in or the server could not be set up");
    }
    return rig;
}

constexpr int kBatch = 32;

// Every run of one executable must carry the same counters for the CSV output
// that bench/report reads, so each benchmark sets all of them (0: not its own).
void SetCounters(benchmark::State& state,
                 std::initializer_list<std::pair<const char*, double>> own) {
    for (const char* name :
         {"frames_per_s", "joints", "socket_ns_per_frame", "math_ns_per_frame", "us_per_frame",
          "take_frames", "take_peak_MB", "peak_bytes_per_frame"}) {
        state.counters[name] = 0;
    }
    for (const auto& c : own) {
        state.counters[c.first] = c.second;
    }
}

void BM_Loopback_Device(benchmark::State& state) {
    Rig* rig = TheRig(state);
    if (rig == nullptr) {
        return;
    }
    QuietStderr quiet;
    long long frames = 0;
    for (auto _ : state) {
        if (!rig->stream(kBatch, kBatch)) {
            state.SkipWithError("the device lost frames");
            break;
        }
        frames += kBatch;
    }
    state.SetItemsProcessed(frames);
    SetCounters(state, {{"joints", static_cast<double>(rig->server.description.joints.size())}});
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Loopback_Baseline(benchmark::State& state) {
    Rig* rig = TheRig(state);
    if (rig == nullptr) {
        return;
    }
    // A connected pair on loopback, as the server and the device have.
    BtSocket listener, sender, receiver;
    if (!listener.create() || !listener.bind("127.0.0.1", 0) || !listener.listen() ||
        !sender.create() || !sender.connect("127.0.0.1", listener.localPort(), 5000) ||
        !listener.accept(receiver)) {
        theExceptObj.clear();
        state.SkipWithError("no loopback pair");
        return;
    }
    sender.setNoDelay(true);
    // The same packets the server sends: size field and body.
    std::vector<std::string> packets;
    Timecode tc;
    tc.hours = 1;
    tc.minutes = tc.seconds = tc.frames = 0;
    for (size_t f = 0; f < rig->frames.size(); ++f) {
        BtBinaryBuffer body;
        KVRNConnection::putFrame(&body, static_cast<int>(f) + 1, rig->frames[f], tc);
        std::string p;
        p += static_cast<char>(body.size() >> 8);
        p += static_cast<char>(body.size() & 0xff);
        p.append(reinterpret_cast<const char*>(body.begin()), body.size());
        packets.push_back(p);
    }
    const int joints = static_cast<int>(rig->server.description.joints.size());
    static const kvrn_bench::PipelineScene scene = kvrn_bench::makePipelineScene(joints, 256, 7);
    std::vector<kvrn_bench::PipelineOutput> out(static_cast<size_t>(joints));
    std::vector<unsigned char> sink(65536);
    size_t next = 0;
    int pf = 0;
    long long frames = 0;
    double socketSeconds = 0, mathSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        size_t bytes = 0;
        for (int i = 0; i < kBatch; ++i) {
            const std::string& p = packets[next];
            next = next + 1 == packets.size() ? 0 : next + 1;
            sender.send(reinterpret_cast<const unsigned char*>(p.data()),
                        static_cast<unsigned>(p.size()));
            bytes += p.size();
        }
        size_t got = 0;
        while (got < bytes) {
            int n = receiver.receive(sink.data(), static_cast<unsigned>(bytes - got));
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const kvrn_bench::PipelineSample* s =
                &scene.samples[static_cast<size_t>(pf) * static_cast<size_t>(joints)];
            for (int j = 0; j < joints; ++j) {
                kvrn_bench::runJointOurs(scene.joints[static_cast<size_t>(j)], s[j],
                                         &out[static_cast<size_t>(j)]);
            }
            pf = pf + 1 == scene.frames ? 0 : pf + 1;
        }
        benchmark::DoNotOptimize(out[0].rotation[0]);
        auto t2 = Clock::now();
        socketSeconds += Seconds(t1 - t0);
        mathSeconds += Seconds(t2 - t1);
        frames += kBatch;
        if (got != bytes) {
            state.SkipWithError("the receiver lost bytes");
            break;
        }
    }
    theExceptObj.clear();
    state.SetItemsProcessed(frames);
    SetCounters(state, {{"joints", joints},
                        {"socket_ns_per_frame", frames > 0 ? 1e9 * socketSeconds / frames : 0},
                        {"math_ns_per_frame", frames > 0 ? 1e9 * mathSeconds / frames : 0}});
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Records takes of `frames` frames and times their keying.
void Keying(benchmark::State& state, long frames, int takes) {
    Rig* rig = TheRig(state);
    if (rig == nullptr) {
        return;
    }
    QuietStderr quiet;
    double keyingSeconds = 0;
    long long peakBytes = 0;
    long long keyed = 0;
    for (auto _ : state) {
        for (int t = 0; t < takes; ++t) {
            state.PauseTiming();
            const long long liveBefore = g_live.load();
            g_peak.store(liveBefore);
            rig->host.RecordStart();
            bool ok = rig->stream(frames);
            state.ResumeTiming();
            auto t0 = Clock::now();
            rig->host.RecordStop();
            keyingSeconds += Seconds(Clock::now() - t0);
            state.PauseTiming();
            peakBytes = std::max(peakBytes, g_peak.load() - liveBefore);
            keyed += frames;
            // Keying ends streaming and asks for it again: let that settle.
            bool again = false;
            for (int i = 0; i < 1000 && !again; ++i) {
                again = rig->probe();
            }
            state.ResumeTiming();
            if (!ok || !again) {
                state.SkipWithError(ok ? "streaming did not resume after keying"
                                       : "the device lost frames while recording");
                return;
            }
        }
    }
    SetCounters(state, {{"joints", static_cast<double>(rig->server.description.joints.size())},
                        {"us_per_frame", keyed > 0 ? 1e6 * keyingSeconds / keyed : 0},
                        {"take_frames", static_cast<double>(frames)},
                        {"take_peak_MB", static_cast<double>(peakBytes) / (1024.0 * 1024.0)},
                        {"peak_bytes_per_frame", static_cast<double>(peakBytes) / frames}});
}

void BM_Keying_Baseline(benchmark::State& state) {
    Keying(state, 10000, 10);
}

void BM_Keying_Take100k(benchmark::State& state) {
    Keying(state, 100000, 1);
}

}  // namespace

BENCHMARK(BM_Loopback_Baseline)->MinTime(0.5);
BENCHMARK(BM_Loopback_Device)->MinTime(0.5);
BENCHMARK(BM_Keying_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Take100k)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
