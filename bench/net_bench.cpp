// Byte queue and non-blocking writer costs, each against the plain operation
// it replaces.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/btexcept.h"
#include "net/btfifo.h"
#include "net/btsocket.h"
#include "net/btsocket_c.h"
#include "net/nonblockingwriter.h"

namespace {

// Both fifo benchmarks move this many bytes in and out per round. SetBytesProcessed counts them
// once, 65536 per iteration, although they are copied twice, so the two reported rates compare
// directly.
constexpr size_t kBlock = 64 * 1024;

// ---- BtFifo: one 64 KiB block in and out ---------------------------------

void BM_Fifo64K_Baseline(benchmark::State& state) {
    std::vector<unsigned char> in(kBlock, 1), middle(kBlock), out(kBlock);
    for (auto _ : state) {
        std::memcpy(middle.data(), in.data(), kBlock);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), middle.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Fifo64K_Baseline);

void BM_Fifo64K_BtFifo(benchmark::State& state) {
    std::vector<unsigned char> in(kBlock, 1), out(kBlock);
    // Built once outside the timed loop, so the cost of constructing the queue stays out of the
    // figures.
    BtFifo fifo;
    for (auto _ : state) {
        fifo.put(in.data(), kBlock);
        fifo.get(out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Fifo64K_BtFifo);

// ---- the writer when the transport takes everything ----------------------

// A transport that accepts every byte at once and only looks at them, so the
// difference to the baseline is the writer's own work.
struct Sink {
    // Reads just the last byte, so the cost does not grow with n. n must be at least 1, because n
    // - 1 wraps around for 0; the baseline loop keeps to this by calling only while sent <
    // kPacket.
    int take(const void* data, size_t n) {
        benchmark::DoNotOptimize(static_cast<const unsigned char*>(data)[n - 1]);
        total += n;
        return static_cast<int>(n);
    }
    size_t total = 0;
};

// Both writer benchmarks end in this override: the baseline calls it directly, the other one
// reaches it through write().
class SinkWriter : public NonBlockingWriter {
  public:
    int sendWithoutBlocking(const void* data, size_t n) override { return sink.take(data, n); }
    Sink sink;
};

constexpr size_t kPacket = 256;

void BM_WriterTakesAll_Baseline(benchmark::State& state) {
    std::vector<unsigned char> packet(kPacket, 2);
    SinkWriter writer;
    // The same transport call, made by a plain send loop.
    NonBlockingWriter* transport = &writer;
    // Hides from the compiler which object the pointer refers to. Otherwise it could resolve the
    // virtual call at compile time and inline take(), and the baseline would no longer pay for the
    // call.
    benchmark::DoNotOptimize(transport);
    for (auto _ : state) {
        size_t sent = 0;
        // With this sink the loop runs once: the first call returns 256 and sent reaches kPacket.
        while (sent < kPacket)
            sent += static_cast<size_t>(
                transport->sendWithoutBlocking(packet.data() + sent, kPacket - sent));
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(writer.sink.total);
}
BENCHMARK(BM_WriterTakesAll_Baseline);

void BM_WriterTakesAll_NonBlockingWriter(benchmark::State& state) {
    std::vector<unsigned char> packet(kPacket, 2);
    SinkWriter writer;
    NonBlockingWriter* w = &writer;
    benchmark::DoNotOptimize(w);
    for (auto _ : state) {
        w->write(packet.data(), kPacket);
        benchmark::ClobberMemory();
    }
    // Bytes left in the buffer would mean that the sink was not offered everything, and the time
    // would then include queueing.
    if (!writer.bufferIsEmpty())
        state.SkipWithError("the writer queued bytes");
    benchmark::DoNotOptimize(writer.sink.total);
}
BENCHMARK(BM_WriterTakesAll_NonBlockingWriter);

// ---- the same over a real loopback socket drained by another thread ------

struct DrainedPair {
    // Builds a connected loopback pair on one thread. Port 0 lets the system choose a free port,
    // so localPort() can only be asked after bind. connect() may come before accept() because the
    // listening socket's backlog completes the connection. Non-blocking mode is set after
    // connect(), which would otherwise return before the connection stands.
    DrainedPair() {
        int port = 0;
        listener.create();
        listener.bind("127.0.0.1", 0);
        listener.listen();
        port = listener.localPort();
        client.create();
        client.setSendBufferSize(4 << 20);
        client.connect("127.0.0.1", port);
        listener.accept(server);
        client.setNonBlocking(true);
        client.setNoDelay(true);
        // Read before the clear below, which drops the global error state so that it does not
        // reach later code.
        ok = client.isValid() && server.isValid() && !theExceptObj.exceptionOccurred();
        theExceptObj.clear();
        int fd = server.fd();
        // Started even when ok is false, so the destructor can join without a test.
        drain = std::thread([this, fd] {
            std::vector<char> buf(1 << 16);
            while (BtSocketReadPacket(fd, buf.data(), static_cast<int>(buf.size())) > 0) {
            }
        });
    }
    // The order matters: closing the client ends the stream, which ends the drain thread's read
    // loop, and only then can join() return. The server socket is a member and so outlives the
    // thread that reads from its descriptor.
    ~DrainedPair() {
        client.close();
        drain.join();
    }
    BtSocket listener, client, server;
    std::thread drain;
    bool ok = false;
};

void BM_WriterSocket_Baseline(benchmark::State& state) {
    DrainedPair p;
    if (!p.ok) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::vector<unsigned char> packet(kPacket, 3);
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < kPacket) {
            int r = BtSocketWrite(p.client.fd(), packet.data() + sent,
                                  static_cast<int>(kPacket - sent));
            if (r < 0) {
                state.SkipWithError("send failed");
                return;
            }
            // 0 means that nothing was taken. After the wait, adding 0 leaves sent as it was and
            // the same bytes are offered again. After a partial send of 100, the next call offers
            // the remaining 156.
            if (r == 0)
                BtSocketWaitWritable(p.client.fd(), -1);
            sent += static_cast<size_t>(r);
        }
    }
}
BENCHMARK(BM_WriterSocket_Baseline);

void BM_WriterSocket_NonBlockingWriter(benchmark::State& state) {
    DrainedPair p;
    if (!p.ok) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::vector<unsigned char> packet(kPacket, 3);
    // Declared after the pair, so it is destroyed before the socket it points to.
    BtSocketWriter writer(&p.client);
    for (auto _ : state) {
        if (writer.write(packet.data(), kPacket) < 0) {
            state.SkipWithError("send failed");
            return;
        }
        // Keep the queue from growing while the drain thread catches up, as the
        // baseline does by waiting.
        while (!writer.bufferIsEmpty()) {
            BtSocketWaitWritable(p.client.fd(), -1);
            writer.sendBufferedData();
        }
    }
    theExceptObj.clear();
}
BENCHMARK(BM_WriterSocket_NonBlockingWriter);

}  // namespace

BENCHMARK_MAIN();
