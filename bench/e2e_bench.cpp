// The main job's throughput, end to end inside one process: the plug-in loaded
// through the host layer (fbsdk/host.h) exactly as kvrn-host loads it, fed by
// a KVRNServer over loopback with the skeleton of the sample clip.
//
// BM_Loopback_Device      batches of frames from the server's sendFrame to the
//                         device's applied samples (its input/output pass:
//                         reading, decoding, storing, the joint math).
// BM_Loopback_Baseline    the floor for the same frames: a raw socket sender and
//                         receiver moving the same packet bytes, plus the bare
//                         per-joint math pipeline (bench/joint_pipeline.h) over
//                         the same joints (rest transforms and orders from the
//                         description, as the device derives them; no model is
//                         bound) and the same values; the two parts are timed
//                         separately as counters too.
// BM_KeyingClip_Take10k    ten takes of 10,000 frames of the clip's skeleton
// BM_KeyingClip_Take100k   and one of 100,000, keyed by the device at the end of
//                         recording (no model bound). Only the keying is timed;
//                         counters give the time per frame and the peak heap
//                         growth of one take. Their difference is growth, not a
//                         ratio to a baseline.
// BM_Keying_Device/N      one take of N = 10k, 100k and 1M frames of a one-joint
//                         character bound to a created skeleton, so that the
//                         device keys its own curves and the model's; the
//                         "growth" counter is the time per frame against the 10k
//                         take's, "vs_peer" the time against the peer's of the
//                         same size, "peer_growth" the peer's own growth and
//                         "growth_vs_peer" ours over the peer's, all from this
//                         run. One joint keeps a 1M-frame take in memory.
// BM_Keying_Baseline/N    its peer: appending the same number of keys (as many
//                         curves, one key per frame at the same times) to plain
//                         std::vectors of the host's key type, FBFCurve::KeyData,
//                         frame by frame across the curves as the device does,
//                         each vector reserved for the take first as the device
//                         has its curves make room (FBFCurve::EditBegin). That
//                         is what keying costs without a host's curves; fresh
//                         memory (page faults) is most of it, and both pay it.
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
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/clip_description.h"
#include "base/btexcept.h"
#include "bench/in_process.h"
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

using kvrn_bench::QuietStderr;

// The host with the plug-in's device connected to an in-process server that
// streams the sample clip's skeleton.
struct Rig {
    bvh::Clip clip;
    std::vector<std::vector<float>> frames;  // the clip's frames as the server sends them
    kvrntest::QuietServer server;
    FBHost host;
    FBDevice* device = nullptr;
    FBDeviceLayout* layout = nullptr;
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
        for (const auto& f : clip.frames) {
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
        layout = host.CreateLayout(device, &error);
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

    // Streams `description` from now on, with `values` as every frame's values,
    // and binds its first character to a fresh skeleton.
    bool describeAndBind(const AnimationData& description, const std::vector<float>& values) {
        server.description = description;
        server.updateAnimationData();
        frames.assign(1, values);
        // Fewer joints, fewer output nodes: the new table is in place.
        const size_t before = device->GetOutputNodes().size();
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (device->GetOutputNodes().size() >= before) {
            if (Clock::now() > deadline) {
                return fail("the device did not apply the new description");
            }
            server.pump();
            host.RunIOPass();
            host.RunUIIdle();
        }
        if (!host.SpreadPressCell(layout, "CharSpreadsheet", 0, 2, &error)) {
            return false;
        }
        host.RunUIIdle();
        return probe();
    }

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
          "take_frames", "take_peak_MB", "peak_bytes_per_frame", "keys_per_frame", "growth",
          "vs_peer", "peer_growth", "growth_vs_peer"}) {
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
    const std::vector<kvrn_bench::PipelineJoint> pipeline =
        kvrn_bench::UnboundJointsOf(rig->server.description);
    std::vector<kvrn_bench::PipelineSample> samples;  // frames × joints
    for (const std::vector<float>& values : rig->frames) {
        for (const KVRNClass::JointData& joint : rig->server.description.joints) {
            samples.push_back(kvrn_bench::SampleOf(joint, values));
        }
    }
    const int sampleFrames = static_cast<int>(rig->frames.size());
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
                &samples[static_cast<size_t>(pf) * static_cast<size_t>(joints)];
            for (int j = 0; j < joints; ++j) {
                kvrn_bench::runJointOurs(pipeline[static_cast<size_t>(j)], s[j],
                                         &out[static_cast<size_t>(j)]);
            }
            pf = pf + 1 == sampleFrames ? 0 : pf + 1;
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

// Records takes of `frames` frames and times their keying; the time per frame.
double Keying(benchmark::State& state, Rig* rig, long frames, int takes) {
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
                return 0;
            }
        }
    }
    const double perFrame = keyed > 0 ? keyingSeconds / keyed : 0;
    SetCounters(state, {{"joints", static_cast<double>(rig->server.description.joints.size())},
                        {"us_per_frame", 1e6 * perFrame},
                        {"take_frames", static_cast<double>(frames)},
                        {"take_peak_MB", static_cast<double>(peakBytes) / (1024.0 * 1024.0)},
                        {"peak_bytes_per_frame", static_cast<double>(peakBytes) / frames}});
    return perFrame;
}

void BM_KeyingClip_Take10k(benchmark::State& state) {
    if (Rig* rig = TheRig(state)) {
        Keying(state, rig, 10000, 10);
    }
}

void BM_KeyingClip_Take100k(benchmark::State& state) {
    if (Rig* rig = TheRig(state)) {
        Keying(state, rig, 100000, 1);
    }
}

// Every curve below node (its own and its children's).
void CollectCurves(FBAnimationNode* node, std::vector<FBFCurve*>* curves) {
    if (node == nullptr) {
        return;
    }
    if (FBFCurve* c = node->FCurve) {
        curves->push_back(c);
    }
    for (int i = 0; i < node->Nodes.GetCount(); ++i) {
        CollectCurves(node->Nodes[i], curves);
    }
}

// The one-joint character of the growth series, bound; the number of curves a
// take keys, counted on a short one.
struct GrowthRig {
    Rig* rig = nullptr;
    size_t curves = 0;
};

GrowthRig* TheGrowthRig(benchmark::State& state) {
    static GrowthRig growth;
    static bool tried = false;
    Rig* rig = TheRig(state);
    if (!tried && rig != nullptr) {
        tried = true;
        QuietStderr quiet;
        AnimationData d;
        KVRNClass::JointData j;
        j.name = "MT1_Hips";
        for (int c = 0; c < 6; ++c) {
            KVRNClass::Transform t;
            t.type = c < 3 ? KVRNClass::Translation : KVRNClass::Rotation;
            t.axis = static_cast<KVRNClass::Axis>(1 + c % 3);
            t.channel = static_cast<int16_t>(c);
            j.transforms.push_back(t);
        }
        d.joints.push_back(j);
        d.channel_count = 6;
        const std::vector<float> values = {1, 2, 3, 10, 20, 30};
        if (rig->describeAndBind(d, values)) {
            rig->host.RecordStart();
            bool ok = rig->stream(100);
            rig->host.RecordStop();
            for (int i = 0; i < 1000 && ok && !rig->probe(); ++i) {
            }
            std::vector<FBFCurve*> all;
            for (FBAnimationNode* n : rig->device->GetOutputNodes()) {
                CollectCurves(n, &all);
            }
            if (FBModel* hips = FBHostFindModel("MT1:Hips")) {
                for (int i = 0; i < hips->PropertyList.GetCount(); ++i) {
                    auto* p = dynamic_cast<FBPropertyAnimatable*>(hips->PropertyList[i]);
                    if (p != nullptr && p->IsAnimated()) {
                        CollectCurves(p->GetAnimationNode(), &all);
                    }
                }
            }
            for (FBFCurve* c : all) {
                growth.curves += c->KeyGetCount() == 100 ? 1 : 0;
            }
            growth.rig = ok && growth.curves > 0 ? rig : nullptr;
        }
        if (growth.rig == nullptr) {
            std::fprintf(stdout, "keying growth setup failed: %s\n", rig->error.c_str());
        }
    }
    if (growth.rig == nullptr) {
        state.SkipWithError("the one-joint character could not be set up");
        return nullptr;
    }
    return &growth;
}

double g_perFrame10k = 0;
// The peer's time per frame by take size, from the run of this process.
std::map<long, double> g_peerPerFrame;

void BM_Keying_Device(benchmark::State& state) {
    GrowthRig* growth = TheGrowthRig(state);
    if (growth == nullptr) {
        return;
    }
    const long frames = static_cast<long>(state.range(0));
    double perFrame = Keying(state, growth->rig, frames, 1);
    if (frames == 10000) {
        g_perFrame10k = perFrame;
    }
    state.counters["keys_per_frame"] = static_cast<double>(growth->curves);
    const double growthTo = g_perFrame10k > 0 ? perFrame / g_perFrame10k : 0;
    state.counters["growth"] = growthTo;
    // Fresh memory costs both the same per key (page faults), and whether the
    // smaller takes get it fresh or reused depends on what ran before: the
    // peer's growth, measured in the same run, shows how much of ours that is.
    const double peer = g_peerPerFrame.count(frames) ? g_peerPerFrame[frames] : 0;
    const double peer10k = g_peerPerFrame.count(10000) ? g_peerPerFrame[10000] : 0;
    const double peerGrowth = peer10k > 0 ? peer / peer10k : 0;
    state.counters["vs_peer"] = peer > 0 ? perFrame / peer : 0;
    state.counters["peer_growth"] = peerGrowth;
    state.counters["growth_vs_peer"] = peerGrowth > 0 ? growthTo / peerGrowth : 0;
}

void BM_Keying_Baseline(benchmark::State& state) {
    GrowthRig* growth = TheGrowthRig(state);
    if (growth == nullptr) {
        return;
    }
    const long frames = static_cast<long>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::vector<FBFCurve::KeyData>> curves(growth->curves);
        auto t0 = Clock::now();
        // The device announces a take's keys to each curve before keying it
        // (FBFCurve::EditBegin), which makes room for them at once: so does the peer.
        for (auto& c : curves) {
            c.reserve(static_cast<size_t>(frames));
        }
        FBFCurve::KeyData key;
        for (long f = 0; f < frames; ++f) {
            key.time.SetSecondDouble(static_cast<double>(f) / 120.0);
            for (size_t c = 0; c < curves.size(); ++c) {
                key.value = static_cast<double>(c + f);
                curves[c].push_back(key);
            }
        }
        seconds += Seconds(Clock::now() - t0);
        benchmark::DoNotOptimize(curves.back().back().value);
        state.PauseTiming();
        curves.clear();
        curves.shrink_to_fit();
        state.ResumeTiming();
    }
    g_peerPerFrame[frames] = seconds / static_cast<double>(frames);
    SetCounters(state, {{"joints", 1},
                        {"us_per_frame", 1e6 * seconds / frames},
                        {"take_frames", static_cast<double>(frames)},
                        {"keys_per_frame", static_cast<double>(growth->curves)}});
}

}  // namespace

BENCHMARK(BM_Loopback_Baseline)->MinTime(0.5);
BENCHMARK(BM_Loopback_Device)->MinTime(0.5);
BENCHMARK(BM_KeyingClip_Take10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyingClip_Take100k)->Iterations(1)->Unit(benchmark::kMillisecond);
// Each baseline before the take of its size, so that both never hold their keys at once.
BENCHMARK(BM_Keying_Baseline)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Device)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Baseline)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Device)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Baseline)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keying_Device)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
