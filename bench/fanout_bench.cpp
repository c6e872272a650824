// Frame fan-out: one KVRNServer streaming a 31-joint, 96-channel skeleton to
// N KVRNClients over loopback, all on one thread (the server sends a frame,
// then every client reads it). The timed part of an iteration is the server's
// sendFrame alone (manual time); "server_fps" is the frame rate the server
// sustains to N clients, "e2e_fps" the rate of the whole loop including the
// clients' reading and decoding.
//
// BM_FanOut_Baseline/N is the floor: the frame packet (size field and body)
// encoded before the timed part, then written to the N sockets with one plain
// send each. Any server pays at least those N system calls; the server's own
// cost above it is encoding once and its bookkeeping per client.
// BM_FanOut_Clients/N is the server; BM_FanOut_Stalled/N the server with one
// of the N clients not reading (it is skipped as busy).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/btexcept.h"
#include "protocol/kvrn.h"
#include "testing/quiet_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
typedef KVRNClass::AnimationData AnimationData;
typedef KVRNClass::Timecode Timecode;

class BenchClient : public kvrntest::QuietClient {
  public:
    int last = 0;
    int gaps = 0;

  protected:
    void _frameReceived(int id, const std::vector<float>&, const Timecode&) override {
        if (last != 0 && id != last + 1) {
            ++gaps;
        }
        last = id;
    }
};

// A server with n streaming clients; the last one stops reading when stalled.
struct Rig {
    kvrntest::QuietServer server;
    std::vector<std::unique_ptr<BenchClient>> clients;
    bool stalled = false;

    size_t healthy() const { return clients.size() - (stalled ? 1 : 0); }

    void pump() {
        for (int n = 0; n < 1000 && server.checkForEvent(false); ++n) {
        }
        for (size_t i = 0; i < healthy(); ++i) {
            clients[i]->drain();
        }
    }
    template <class Cond>
    bool pumpUntil(Cond cond) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            pump();
            if (cond()) {
                return true;
            }
        }
        return false;
    }
    bool open(int n, bool stall) {
        stalled = stall;
        server.description = kvrntest::BinaryTreeSkeleton();
        if (!server.listen()) {
            return false;
        }
        server.setIsOnLine(true);
        for (int i = 0; i < n; ++i) {
            clients.emplace_back(new BenchClient);
            if (!clients.back()->connect(server.address().c_str())) {
                return false;
            }
            // One at a time: the listen backlog is 5.
            if (!pumpUntil([&] { return server.clientCount() == clients.size(); })) {
                return false;
            }
        }
        for (auto& c : clients) {
            c->drain();
            c->beginStreaming();
        }
        bool ok = pumpUntil([&] {
            for (auto& c : clients) {
                c->drain();
                if (!c->isStreaming() || c->channels != 96) {
                    return false;
                }
            }
            return true;
        });
        if (stall) {
            server.client(clients.size() - 1)->connection.socket().setSendBufferSize(4096);
            clients.back()->connection().socket().setReceiveBufferSize(4096);
        }
        return ok;
    }
    bool delivered(int id) {
        return pumpUntil([&] {
            for (size_t i = 0; i < healthy(); ++i) {
                if (clients[i]->last < id) {
                    return false;
                }
            }
            return true;
        });
    }
};

enum class Mode { Baseline, Server, Stalled };

void fanOut(benchmark::State& state, Mode mode) {
    Rig rig;
    if (!rig.open(static_cast<int>(state.range(0)), mode == Mode::Stalled)) {
        state.SkipWithError("could not set up the clients");
        theExceptObj.clear();
        return;
    }
    std::vector<float> values(96, 0.25f);
    Timecode tc;
    tc.hours = 10;
    tc.minutes = tc.seconds = tc.frames = 0;
    // A busy client is reported once per skipped frame; keep the run quiet.
    int savedStderr = -1;
    if (mode == Mode::Stalled) {
        fflush(stderr);
        savedStderr = dup(2);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    std::vector<unsigned char> packet;
    int id = 0;
    double sendSeconds = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        ++id;
        tc.frames = static_cast<uint8_t>(id % 120);
        if (mode == Mode::Baseline) {
            BtBinaryBuffer body;
            KVRNConnection::putFrame(&body, id, values, tc);
            packet.assign({static_cast<unsigned char>(body.size() >> 8),
                           static_cast<unsigned char>(body.size())});
            packet.insert(packet.end(), body.begin(), body.begin() + body.size());
        }
        auto t0 = Clock::now();
        if (mode == Mode::Baseline) {
            for (size_t i = 0; i < rig.clients.size(); ++i) {
                rig.server.client(i)->connection.socket().sendWithoutBlocking(
                    packet.data(), static_cast<unsigned>(packet.size()));
            }
        } else {
            rig.server.sendFrame(id, values, tc);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        sendSeconds += seconds;
        state.SetIterationTime(seconds);
        if (!rig.delivered(id)) {
            state.SkipWithError("a healthy client lost a frame");
            break;
        }
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (savedStderr >= 0) {
        fflush(stderr);
        dup2(savedStderr, 2);
        close(savedStderr);
    }
    int gaps = 0;
    for (size_t i = 0; i < rig.healthy(); ++i) {
        gaps += rig.clients[i]->gaps;
    }
    state.counters["server_fps"] = sendSeconds > 0 ? id / sendSeconds : 0;
    state.counters["e2e_fps"] = wall > 0 ? id / wall : 0;
    state.counters["gaps"] = gaps;
    theExceptObj.clear();
}

void BM_FanOut_Baseline(benchmark::State& state) {
    fanOut(state, Mode::Baseline);
}
void BM_FanOut_Clients(benchmark::State& state) {
    fanOut(state, Mode::Server);
}
void BM_FanOut_Stalled(benchmark::State& state) {
    fanOut(state, Mode::Stalled);
}

BENCHMARK(BM_FanOut_Baseline)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_FanOut_Clients)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_FanOut_Stalled)->Arg(8)->Arg(32)->Arg(64)->UseManualTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
