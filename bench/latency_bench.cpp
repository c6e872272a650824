// Latency from the server's socket write of a frame to the scene showing that
// frame or a newer one, inside one process: a KVRNServer on loopback pacing the
// sample clip's frames at the stream rate, the plug-in loaded through the host
// layer (fbsdk/host.h) as kvrn-host loads it, a fresh skeleton bound to the
// character, and the host's own threads: the input/output pass at the device's
// sampling period, the evaluation at its rate, UI idle every 5 ms as kvrn-host
// runs it. The root's X translation carries the frame id, so the scene itself
// says which frame it shows after each evaluation.
//
// Reported per stream rate and evaluation rate: min, median, 99th percentile
// and max of send → scene, and the fraction of frames that the scene showed
// (the others were overtaken by a newer frame before an evaluation began).
//
// The floor, measured in the same run: for every frame, the time from its send
// to the beginning of the next evaluation. No host that shows frames only in
// its evaluations can do better with that evaluation schedule; an ideal one
// would show the newest frame sent before each evaluation began, which gives
// the floor's fraction of frames shown. "separate" is the mean an ideal host
// with independent input/output and evaluation loops would reach: half the
// device's sampling period (as the device set it in this run) plus half an
// evaluation period.
#include <benchmark/benchmark.h>
#include <fbsdk/host.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/clip_description.h"
#include "base/btexcept.h"
#include "bench/in_process.h"
#include "bvh/bvh.h"
#include "protocol/kvrn.h"
#include "testing/quiet_peers.h"
#include "testing/temp_dir.h"

namespace {

using namespace HostSDK;
using Clock = std::chrono::steady_clock;
using kvrn_bench::QuietStderr;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
    long count = 0;
};

// Nearest-rank percentiles of the samples.
Stats Summarise(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::min(v.size() - 1, i > 0 ? i - 1 : 0)];
    };
    s.count = static_cast<long>(v.size());
    s.min = v.front();
    s.max = v.back();
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    s.mean = sum / static_cast<double>(v.size());
    return s;
}

struct Result {
    int stream_hz = 0, eval_hz = 0;
    long frames = 0;
    Stats host, floor;
    double host_shown = 0, floor_shown = 0;  // fractions of the frames
    double sampling_ms = 0;                  // the device's sampling period during the run
    long missing = 0;                        // frames never overtaken by the end of the run
};
std::vector<Result> g_results;

// One measurement's shared record. The sender writes send[i], then publishes i
// through sent; the evaluation thread's observer reads both.
struct Run {
    int first_id = 0;
    long frames = 0;
    std::vector<Clock::time_point> send;
    std::atomic<long> sent{0};
    // Written by the observer only.
    std::vector<double> latency, floor;
    std::vector<char> shown, floor_shown;
    long next_latency = 0, next_floor = 0;
    std::atomic<long> done{0};  // frames whose latency is known
};

class LatencyRig {
  public:
    bool open() {
        if (_config_dir.path().empty()) {
            return fail("mkdtemp");
        }
        FBHostSetConfigDirectory(_config_dir.path());
        if (!bvh::ReadFile(std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh", &_clip, &_error)) {
            return false;
        }
        for (const auto& f : _clip.frames) {
            _frames.emplace_back(f.begin(), f.end());
        }
        _server.description =
            kvrnserve::DescriptionFor(kvrnserve::ReplicateSkeleton(_clip, 1, true));
        for (const KVRNClass::Transform& t : _server.description.joints[0].transforms) {
            if (t.type == KVRNClass::Translation && t.axis == KVRNClass::XAxis) {
                _tx = t.channel;
            }
        }
        if (_tx < 0) {
            return fail("the clip's root has no X translation to carry the frame id");
        }
        if (!_server.listen()) {
            return fail("listen");
        }
        _server.setIsOnLine(true);
        if (!_host.LoadPlugin(std::string(KVRN_LIB_DIR) + "/libdevicekvrn.so", &_error)) {
            return false;
        }
        _device = _host.CreateDevice(nullptr, "KVRN", &_error);
        if (_device == nullptr) {
            return false;
        }
        _layout = _host.CreateLayout(_device, &_error);
        if (_layout == nullptr ||
            !_host.EditSetText(_layout, "ServerIP", _server.address().c_str(), &_error)) {
            return false;
        }
        if (!_host.DeviceOperation(_device, kOpStart)) {
            return fail("the device did not start");
        }
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!(_server.isStreaming() && _device->GetSamplesReceived() > 0)) {
            if (Clock::now() > deadline) {
                return fail("the device did not start streaming");
            }
            _server.pump();
            send(0.0f);
            _host.RunIOPass();
            _host.RunUIIdle();
        }
        if (!_host.SpreadPressCell(_layout, "CharSpreadsheet", 0, 2, &_error)) {
            return false;
        }
        _host.RunUIIdle();
        _root = FBHostFindModel(("MT1:" + _clip.joints[0].name).c_str());
        if (_root == nullptr) {
            return fail("no skeleton was created");
        }
        // The root's X in the scene is the frame's value plus the rest offset.
        double x0 = 0, x1 = 0;
        if (!showDirect(0.0f, &x0) || !showDirect(1000.0f, &x1) ||
            std::fabs(x1 - x0 - 1000.0) > 1e-3) {
            return fail("the root's X translation does not carry the frame's value");
        }
        _offset = x0;
        return true;
    }

    ~LatencyRig() { _host.StopThreads(); }

    const std::string& error() const { return _error; }

    bool measure(int stream_hz, int eval_hz, long frames, Result* result) {
        const Clock::duration period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / stream_hz));
        Run run;
        // The rate the device measures settles during the first second.
        const long warm = stream_hz;
        run.first_id = _next_id + static_cast<int>(warm);
        run.frames = frames;
        run.send.resize(static_cast<size_t>(frames));
        run.latency.assign(static_cast<size_t>(frames), -1);
        run.floor.assign(static_cast<size_t>(frames), -1);
        run.shown.assign(static_cast<size_t>(frames), 0);
        run.floor_shown.assign(static_cast<size_t>(frames), 0);

        _host.SetEvaluationObserver([this, &run](Clock::time_point began) { observe(run, began); });
        std::atomic<bool> stop_ui{false};
        _host.StartThreads(eval_hz);
        std::thread ui([&] {
            while (!stop_ui.load()) {
                _host.RunUIIdle();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        auto next = Clock::now();
        for (long k = 0; k < warm + frames; ++k) {
            std::this_thread::sleep_until(next);
            const int id = _next_id;
            if (id >= run.first_id) {
                const long i = id - run.first_id;
                run.send[static_cast<size_t>(i)] = Clock::now();
                send(static_cast<float>(id));
                run.sent.store(i + 1, std::memory_order_release);
            } else {
                send(static_cast<float>(id));
            }
            _server.pump();
            next += period;
        }
        // The last frames are shown by the evaluations that follow.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (run.done.load() < frames && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_ui = true;
        ui.join();
        _host.StopThreads();
        _host.SetEvaluationObserver(nullptr);

        std::vector<double> host, floor;
        long shown = 0, floor_shown = 0;
        for (long i = 0; i < frames; ++i) {
            const size_t u = static_cast<size_t>(i);
            if (run.latency[u] >= 0) {
                host.push_back(run.latency[u]);
            }
            if (run.floor[u] >= 0) {
                floor.push_back(run.floor[u]);
            }
            shown += run.shown[u];
            floor_shown += run.floor_shown[u];
        }
        result->stream_hz = stream_hz;
        result->eval_hz = eval_hz;
        result->frames = frames;
        result->host = Summarise(host);
        result->floor = Summarise(floor);
        result->host_shown = static_cast<double>(shown) / static_cast<double>(frames);
        result->floor_shown = static_cast<double>(floor_shown) / static_cast<double>(frames);
        result->missing = frames - static_cast<long>(host.size());
        result->sampling_ms = 1e3 * static_cast<FBTime>(_device->SamplingPeriod).GetSecondDouble();
        return !host.empty();
    }

  private:
    bool fail(const char* what) {
        _error = what;
        theExceptObj.clear();
        return false;
    }

    void send(float x) {
        std::vector<float>& v = _scratch;
        v = _frames[static_cast<size_t>(_next_id) % _frames.size()];
        v[static_cast<size_t>(_tx)] = x;
        KVRNClass::Timecode tc;
        tc.hours = 1;
        tc.minutes = tc.seconds = 0;
        tc.frames = static_cast<uint8_t>(_next_id % 30);
        _server.sendFrame(_next_id++, v, tc);
    }

    // Without the threads: one frame through a pass and an evaluation; the
    // root's X in the scene afterwards.
    bool showDirect(float x, double* shown) {
        const long long want = _device->GetSamplesReceived() + 1;
        send(x);
        for (int pass = 0; pass < 100000 && _device->GetSamplesReceived() < want; ++pass) {
            _host.RunIOPass();
        }
        _host.RunEvaluation();
        *shown = rootX();
        return _device->GetSamplesReceived() >= want;
    }

    double rootX() {
        FBVector3d t = _root->Translation;
        return t[0];
    }

    // On the evaluation thread after each evaluation.
    void observe(Run& run, Clock::time_point began) {
        const auto now = Clock::now();
        const long sent = run.sent.load(std::memory_order_acquire);
        // The floor: every frame sent before this evaluation began could have
        // been shown by it, the newest of them shown.
        while (run.next_floor < sent && run.send[static_cast<size_t>(run.next_floor)] <= began) {
            run.floor[static_cast<size_t>(run.next_floor)] =
                Ms(began - run.send[static_cast<size_t>(run.next_floor)]);
            ++run.next_floor;
        }
        if (run.next_floor > 0 && run.send[static_cast<size_t>(run.next_floor - 1)] <= began) {
            run.floor_shown[static_cast<size_t>(run.next_floor - 1)] = 1;
        }
        const long id = std::lround(rootX() - _offset);
        const long i = id - run.first_id;
        if (i < 0) {
            return;
        }
        const long last = std::min(i, sent - 1);
        if (i < sent) {
            run.shown[static_cast<size_t>(i)] = 1;
        }
        while (run.next_latency <= last) {
            run.latency[static_cast<size_t>(run.next_latency)] =
                Ms(now - run.send[static_cast<size_t>(run.next_latency)]);
            ++run.next_latency;
        }
        run.done.store(run.next_latency);
    }

    bvh::Clip _clip;
    std::vector<std::vector<float>> _frames;
    std::vector<float> _scratch;
    int _tx = -1;
    kvrntest::QuietServer _server;
    FBHost _host;
    FBDevice* _device = nullptr;
    FBDeviceLayout* _layout = nullptr;
    FBModel* _root = nullptr;
    double _offset = 0;
    int _next_id = 1;
    std::string _error;
    kvrntest::TempDir _config_dir{"kvrn-latency-bench"};
};

LatencyRig* TheRig(benchmark::State& state) {
    static std::unique_ptr<LatencyRig> rig;
    static bool tried = false;
    if (!tried) {
        tried = true;
        rig.reset(new LatencyRig);
        QuietStderr quiet;
        if (!rig->open()) {
            std::fprintf(stdout, "latency bench setup failed: %s\n", rig->error().c_str());
            rig.reset();
        }
    }
    if (!rig) {
        state.SkipWithError("the host, the plug-in or the server could not be set up");
    }
    return rig.get();
}

// Args: stream rate, evaluation rate (Hz), frames measured.
void BM_Latency(benchmark::State& state) {
    LatencyRig* rig = TheRig(state);
    if (rig == nullptr) {
        return;
    }
    QuietStderr quiet;
    Result r;
    for (auto _ : state) {
        if (!rig->measure(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                          state.range(2), &r)) {
            state.SkipWithError("no frame reached the scene");
            return;
        }
        state.SetIterationTime(r.host.median / 1e3);
    }
    g_results.push_back(r);
    state.counters["min_ms"] = r.host.min;
    state.counters["median_ms"] = r.host.median;
    state.counters["p99_ms"] = r.host.p99;
    state.counters["max_ms"] = r.host.max;
    state.counters["shown_pct"] = 100 * r.host_shown;
    state.counters["floor_median_ms"] = r.floor.median;
    state.counters["floor_p99_ms"] = r.floor.p99;
    state.counters["floor_shown_pct"] = 100 * r.floor_shown;
    state.counters["sampling_ms"] = r.sampling_ms;
}

BENCHMARK(BM_Latency)
    ->Args({120, 60, 3000})
    ->Args({120, 120, 3000})
    ->Args({1000, 60, 10000})
    ->Args({1000, 1000, 10000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintTable() {
    if (g_results.empty()) {
        return;
    }
    std::printf(
        "\nlatency, send to scene (ms)      min  median     p99     max   shown"
        "   sampling\n");
    for (const Result& r : g_results) {
        char label[64];
        std::snprintf(label, sizeof label, "%d Hz stream, eval %d Hz", r.stream_hz, r.eval_hz);
        std::printf("%-28s %7.2f %7.2f %7.2f %7.2f %6.1f%% %7.2f ms", label, r.host.min,
                    r.host.median, r.host.p99, r.host.max, 100 * r.host_shown, r.sampling_ms);
        if (r.missing > 0) {
            std::printf("  (%ld frames not shown by the end)", r.missing);
        }
        std::printf("\n  floor (next evaluation)    %7.2f %7.2f %7.2f %7.2f %6.1f%%\n", r.floor.min,
                    r.floor.median, r.floor.p99, r.floor.max, 100 * r.floor_shown);
        std::printf("  separate loops, mean       %7.2f   (host mean %.2f, %ld frames)\n",
                    r.sampling_ms / 2 + 500.0 / r.eval_hz, r.host.mean, r.frames);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
