// Hostile peers, whole processes. kvrn-host (with the real plug-in) against a
// scripted server that breaks the protocol in one way per case; kvrn-serve
// against a raw-socket client that does the same, while a healthy client keeps
// streaming. Neither process may hang or crash, each must say what went wrong,
// and each must keep working afterwards.
//
// Set KVRN_SHOW_DIAGNOSTICS=1 to print what the user sees in each case.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/kvrn.h"
#include "testing/loopback.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kServe;

using Clock = std::chrono::steady_clock;

const std::string& kClip = kvrntest::kSample;

#define REQUIRE_TOOLS() KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin)

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void Show(const std::string& title, const std::string& text) {
    const char* show = std::getenv("KVRN_SHOW_DIAGNOSTICS");
    if (show != nullptr && *show != '\0' && *show != '0') {
        std::cout << "---- " << title << " ----\n" << text << "---- end ----\n";
    }
}

// ---- packets ----

std::string Packet(const std::string& body) {
    std::string p;
    p += static_cast<char>((body.size() >> 8) & 0xff);
    p += static_cast<char>(body.size() & 0xff);
    return p + body;
}

std::string Body(const BtBinaryBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.begin()), b.size());
}

// Two joints, nine channels: Hips (position and rotation), Spine (rotation).
KVRNClass::AnimationData SmallSkeleton() {
    using K = KVRNClass;
    K::AnimationData d;
    d.channel_count = 9;
    K::JointData hips;
    hips.name = "Hips";
    hips.rotation_order = {K::ZAxis, K::YAxis, K::XAxis};
    int c = 0;
    for (K::Axis a : {K::XAxis, K::YAxis, K::ZAxis}) {
        hips.transforms.push_back({K::Translation, a, static_cast<int16_t>(c++)});
    }
    for (K::Axis a : {K::ZAxis, K::YAxis, K::XAxis}) {
        hips.transforms.push_back({K::Rotation, a, static_cast<int16_t>(c++)});
    }
    K::JointData spine;
    spine.name = "Spine";
    spine.parent_name = "Hips";
    spine.rotation_order = {K::ZAxis, K::YAxis, K::XAxis};
    spine.rest_offset = {0.0f, 10.0f, 0.0f};
    for (K::Axis a : {K::ZAxis, K::YAxis, K::XAxis}) {
        spine.transforms.push_back({K::Rotation, a, static_cast<int16_t>(c++)});
    }
    d.joints = {hips, spine};
    return d;
}

std::string DescriptionPacket(const KVRNClass::AnimationData& d) {
    BtBinaryBuffer b;
    size_t put = 0;
    KVRNConnection::putAnimationData(&b, d, &put);
    return Packet(Body(b));
}

std::string FramePacket(int id, int channels) {
    std::vector<float> values(static_cast<size_t>(channels));
    for (int i = 0; i < channels; ++i) {
        values[static_cast<size_t>(i)] = static_cast<float>(id % 90) + 0.5f * static_cast<float>(i);
    }
    BtBinaryBuffer b;
    KVRNConnection::putFrame(&b, id, values, KVRNClass::Timecode{1, 2, 3, 4});
    return Packet(Body(b));
}

const std::string kHeader = "kvrn";
// The greeting of a well-behaved server: header, description, on line, streaming.
std::string Greeting() {
    return kHeader + DescriptionPacket(SmallSkeleton()) + Packet("1") + Packet("b");
}

// ---- the host side: kvrn-host against a scripted server ----

// What the scripted server does on the host's first connection. The second
// connection (after the host's "stop; start") always gets a good greeting.
struct HostCase {
    const char* name = "";
    std::string bytes;  // what the server sends first
    long stallAt = -1;  // stop sending after this many bytes, keep the connection
    long closeAt = -1;  // close after this many bytes
    // Close once stalled and the host's streaming request has been read, so
    // that the close is a clean end of stream and no reset.
    bool closeWhenStalled = false;
    bool flood = false;  // then send frames as fast as the socket takes them
    // The host's commands between "start" and "stop; start; wait characters 1 10; quit".
    std::string commands;
    // Lines (substrings) the host's standard error must show, in this order.
    std::vector<std::string> expected;
    // One wait of the first phase cannot succeed (it spans what the case does).
    bool firstPhaseFails = false;
    // The first connection never gets past the header.
    bool headerFails = false;
};

// The far end for the flood case: sends the greeting, then frames as fast as
// the socket takes them, while draining what the host sends, until the host
// closes the connection, stop is set or 16 s passed. POSIX calls only: the
// error holder belongs to the test thread.
class Flooder {
  public:
    Flooder(BtSocket& socket, const std::string& greeting)
        : _fd(socket.release()), _thread([this, greeting] { _run(greeting); }) {}
    ~Flooder() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;
    long framesSent() const { return _frames.load(); }

  private:
    void _run(const std::string& greeting) {
        std::string burst;
        for (int i = 0; i < 64; ++i) {
            burst += FramePacket(1000 + i, 9);
        }
        std::string pending = greeting;
        bool greeted = false;
        size_t done = 0;
        auto start = Clock::now();
        char sink[4096];
        while (!_stop && MsSince(start) < 16000) {
            pollfd p{_fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 50) < 0 && errno != EINTR) {
                break;
            }
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                ssize_t n = ::recv(_fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(_fd, pending.data() + done, pending.size() - done,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
                if (n > 0) {
                    done += static_cast<size_t>(n);
                }
                if (done == pending.size()) {
                    if (greeted) {
                        _frames += 64;
                    }
                    greeted = true;
                    pending = burst;
                    done = 0;
                }
            }
        }
    }

    int _fd;
    std::atomic<bool> _stop{false};
    std::atomic<long> _frames{0};
    std::thread _thread;
};

struct HostRun {
    int exitCode = -1000;
    long long ms = 0;
    std::string stderrText;
    bool ended = false;
    bool reconnected = false;
    long flooded = 0;
};

// Runs kvrn-host with "start; COMMANDS; stop; start; wait characters 1 10;
// stop; quit" against a listener of the test: the first connection gets the
// case's bytes, the second a good greeting.
HostRun RunHostAgainst(const HostCase& c) {
    HostRun run;
    BtSocket listener;
    int port = -1;
    std::string error;
    if (!kvrntest::listenOnLoopback(&listener, &port, &error)) {
        ADD_FAILURE() << error;
        return run;
    }
    kvrntest::TempDir dir("kvrn-e2e-hostile");
    if (dir.path().empty()) {
        ADD_FAILURE() << "no temporary folder";
        return run;
    }
    std::string script = "set server 127.0.0.1:" + std::to_string(port) + "; start; " + c.commands +
                         "; stop; start; wait characters 1 10; stop; quit";
    kvrntest::Process host;
    auto start = Clock::now();
    if (!host.start(kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", script},
                    {}, &error)) {
        ADD_FAILURE() << error;
        return run;
    }
    BtSocket first;
    if (!kvrntest::acceptWithin(listener, &first, 10000)) {
        ADD_FAILURE() << "the host did not connect: " << host.stderrText();
    } else {
        std::unique_ptr<kvrntest::ScriptedPeer> peer;
        std::unique_ptr<Flooder> flooder;
        if (c.flood) {
            flooder.reset(new Flooder(first, c.bytes));
        } else {
            peer.reset(new kvrntest::ScriptedPeer(first));
            kvrntest::PeerScript s;
            s.bytes = c.bytes;
            s.stallAt = c.stallAt;
            s.closeAt = c.closeAt;
            peer->send(s);
            if (c.closeWhenStalled) {
                EXPECT_TRUE(peer->waitStalled(5000)) << c.name;
                EXPECT_TRUE(peer->waitReceived(3, 5000)) << c.name;
                peer->close();
            }
        }
        BtSocket second;
        run.reconnected = kvrntest::acceptWithin(listener, &second, 15000);
        if (flooder) {
            run.flooded = flooder->framesSent();
        }
        if (run.reconnected) {
            kvrntest::ScriptedPeer good(second);
            good.send(Greeting());
            run.ended = host.wait(20000);
        }
    }
    if (!run.ended) {
        run.ended = host.wait(2000);
    }
    run.ms = MsSince(start);
    // A host that did not end is killed before its folder goes.
    host.kill();
    run.exitCode = host.exitCode();
    run.stderrText = host.stderrText();
    return run;
}

// TEXT with runs of lines that differ only in their numbers shown once.
std::string UserLines(const std::string& text) {
    auto shape = [](const std::string& l) {
        std::string k;
        for (char ch : l) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) {
                k += ch;
            }
        }
        return k;
    };
    std::string out, lastShape;
    int repeats = 0;
    auto flush = [&] {
        if (repeats > 0) {
            out += "  (and " + std::to_string(repeats) + " more lines like it)\n";
        }
        repeats = 0;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string k = shape(line);
        if (k == lastShape) {
            ++repeats;
            continue;
        }
        flush();
        lastShape = k;
        out += line + "\n";
    }
    flush();
    return out;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines,
                   const char* name) {
    size_t pos = 0;
    for (const std::string& l : lines) {
        size_t at = text.find(l, pos);
        EXPECT_NE(at, std::string::npos) << name << ": missing (in order) \"" << l << "\"";
        if (at != std::string::npos) {
            pos = at + l.size();
        }
    }
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A description whose Spine channels point past its nine values.
std::string OutsideChannelsDescription() {
    KVRNClass::AnimationData d = SmallSkeleton();
    d.joints[1].transforms[0].channel = 9;
    d.joints[1].transforms[1].channel = 500;
    d.joints[1].transforms[2].channel = 32767;
    return DescriptionPacket(d);
}

// A frame with only four of the nine values (and no timecode).
std::string ShortFramePacket(int id) {
    std::string body = "f";
    for (int shift : {24, 16, 8, 0}) {
        body += static_cast<char>((id >> shift) & 0xff);
    }
    body += std::string(16, '\0');
    return Packet(body);
}

std::string Frames(int first, int n, int channels = 9) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += FramePacket(first + i, channels);
    }
    return s;
}

std::vector<HostCase> HostCases() {
    const std::string greeting = Greeting();
    std::vector<HostCase> cases;
    {
        HostCase c;
        c.name = "invalid header";
        c.bytes = "kvrX" + DescriptionPacket(SmallSkeleton());
        c.commands = "wait characters 1 2";
        c.firstPhaseFails = true;
        c.headerFails = true;
        c.expected = {"KVRN client error: Invalid header from server."};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "header cut short";
        c.bytes = "kv";
        c.closeAt = 2;
        c.commands = "wait characters 1 2";
        c.firstPhaseFails = true;
        c.headerFails = true;
        c.expected = {"KVRN client error: Invalid header from server."};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "zero-size packet";
        c.bytes = kHeader + Packet("") + DescriptionPacket(SmallSkeleton()) + Packet("1") +
                  Packet("b") + Frames(1, 5);
        c.commands = "wait characters 1 10; wait samples 5 10";
        c.expected = {"KVRN client error: Invalid packet received from server.",
                      "Received new animation data: channel_count=9"};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "stall inside a packet";
        std::string frame = FramePacket(6, 9);
        c.bytes = greeting + Frames(1, 5) + frame;
        c.stallAt = static_cast<long>(c.bytes.size() - frame.size() / 2);
        // The sixth frame never completes: the device gives it up after its
        // bounded wait; the failed wait below spans it.
        c.commands = "wait characters 1 10; wait samples 5 10; wait samples 6 3";
        c.firstPhaseFails = true;
        c.expected = {"Got an error reading packet.",
                      "Disconnecting client because the socket got EOF", "Connection closed."};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "close inside a packet";
        std::string frame = FramePacket(6, 9);
        c.bytes = greeting + Frames(1, 5) + frame;
        c.stallAt = static_cast<long>(c.bytes.size() - frame.size() / 2);
        c.closeWhenStalled = true;
        c.commands = "wait characters 1 10; wait samples 5 10; wait samples 6 2";
        c.firstPhaseFails = true;
        c.expected = {"Got an error reading packet.",
                      "Disconnecting client because the socket got EOF", "Connection closed."};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "garbage packet codes";
        std::string junk;
        for (int code : {0, int('Z'), int('F'), int('R'), int('s'), 0x7f, 0x80, 0xff}) {
            junk += Packet(std::string(1, static_cast<char>(code)) + "\x01\x02\x03");
        }
        // Known codes with bodies that do not decode.
        junk += Packet("m") + Packet("mx\x00\x00\x00\x01n") + Packet("jHips") + Packet("pHips") +
                Packet("a\x00") + Packet("A") + Packet(std::string("a\x00\x09\x00\x05", 5));
        c.bytes = kHeader + junk + DescriptionPacket(SmallSkeleton()) + Packet("1") + Packet("b") +
                  Frames(1, 5);
        c.commands = "wait characters 1 10; wait samples 5 10";
        c.expected = {"KVRN client error: Invalid animation data packet.",
                      "Received new animation data: channel_count=9"};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "channel indexes outside the channel count";
        c.bytes = kHeader + OutsideChannelsDescription() + Packet("1") + Packet("b") + Frames(1, 5);
        c.commands = "wait characters 1 10; wait samples 5 10";
        c.expected = {"Received new animation data: channel_count=9",
                      "Skeleton description: ignoring 3 channel(s) that are not inside the "
                      "frame's 9 values"};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "frames shorter than the description";
        std::string shortFrames;
        for (int i = 1; i <= 5; ++i) {
            shortFrames += ShortFramePacket(i);
        }
        c.bytes = greeting + shortFrames + Frames(6, 1);
        // Only the one whole frame counts as a sample.
        c.commands = "wait characters 1 10; wait samples 1 10; wait samples 2 1";
        c.firstPhaseFails = true;
        c.expected = {"Received new animation data: channel_count=9",
                      "the device acknowledged 1 samples, not 2"};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "frames flooding faster than the host reads";
        c.bytes = greeting;
        c.flood = true;
        c.commands = "wait characters 1 10; wait samples 2000 10";
        c.expected = {"Received new animation data: channel_count=9"};
        cases.push_back(c);
    }
    return cases;
}

class HostileServer : public ::testing::TestWithParam<int> {};

TEST_P(HostileServer, HostReportsItAndKeepsWorking) {
    REQUIRE_TOOLS();
    const HostCase c = HostCases()[static_cast<size_t>(GetParam())];
    HostRun run = RunHostAgainst(c);
    Show(std::string("kvrn-host, server case: ") + c.name, UserLines(run.stderrText));

    // Never hangs, never crashes, and connects again afterwards.
    EXPECT_TRUE(run.ended) << c.name << ": kvrn-host did not end\n" << run.stderrText;
    EXPECT_GE(run.exitCode, 0) << c.name << ": kvrn-host died by a signal\n" << run.stderrText;
    EXPECT_TRUE(run.reconnected) << c.name << ": no second connection\n" << run.stderrText;
    EXPECT_LT(run.ms, 25000) << c.name;
    ExpectInOrder(run.stderrText, c.expected, c.name);
    // Only the first phase may fail; the reconnection's wait always succeeds.
    EXPECT_EQ(Count(run.stderrText, "kvrn-host: wait "), c.firstPhaseFails ? 1u : 0u)
        << c.name << "\n"
        << run.stderrText;
    EXPECT_EQ(run.exitCode, c.firstPhaseFails ? 1 : 0) << c.name << "\n" << run.stderrText;
    EXPECT_EQ(Count(run.stderrText, "Connection established."), c.headerFails ? 1u : 2u) << c.name;
    if (c.flood) {
        RecordProperty("frames_flooded", std::to_string(run.flooded));
    }
}

std::string CamelName(const std::string& n) {
    std::string out;
    bool up = true;
    for (char ch : n) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            up = false;
        } else {
            up = true;
        }
    }
    return out;
}

std::string HostCaseName(const ::testing::TestParamInfo<int>& info) {
    return CamelName(HostCases()[static_cast<size_t>(info.param)].name);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileServer,
                         ::testing::Range(0, static_cast<int>(HostCases().size())), HostCaseName);

// ---- the server side: kvrn-serve against a hostile client ----

// A well-behaved client that streams and notes when each frame arrived.
class HealthyClient : public KVRNClient {
  public:
    ~HealthyClient() override = default;

    bool open(int port) {
        std::string address = "127.0.0.1:" + std::to_string(port);
        return connect(address.c_str()) && pumpUntil([&] { return frames > 10; }, 10000);
    }
    // Handles what arrives until COND holds; false after timeoutMs.
    bool pumpUntil(const std::function<bool()>& cond, int timeoutMs) {
        auto start = Clock::now();
        for (;;) {
            for (int n = 0; n < 10000 && !cond() && checkForEvent(false); ++n) {
            }
            if (cond()) {
                return true;
            }
            long long left = timeoutMs - MsSince(start);
            if (left <= 0 || closed) {
                return cond();
            }
            connection().socket().waitReady(static_cast<int>(std::min<long long>(left, 20)));
        }
    }
    // The longest time between two frames since the last reset.
    long long largestGapMs() const { return _largest; }
    void resetGap() { _largest = 0; }

    long frames = 0;
    bool closed = false;
    std::vector<std::string> errors;

  protected:
    void _connectionEstablished() override {}
    void _connectionClosed() override { closed = true; }
    void _error(const char* message) override { errors.push_back(message); }
    void _animationChanged(const AnimationData&) override {}
    void _onLineChanged() override {
        if (isOnLine()) {
            beginStreaming();
        }
    }
    void _streamingChanged() override {}
    void _retrievingChanged() override {}
    void _attachJoint(const std::string&, const std::string&) override {}
    void _setJointPropertyValue(const JointPropertyValue&) override {}
    void _frameReceived(int, const std::vector<float>&, const Timecode&) override {
        auto now = Clock::now();
        if (frames > 0) {
            _largest = std::max<long long>(
                _largest,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - _last).count());
        }
        _last = now;
        ++frames;
    }
    void _markReceived(const MarkData&) override {}

  private:
    Clock::time_point _last;
    long long _largest = 0;
};

struct ServeCase {
    const char* name = "";
    std::string bytes;
    long stallAt = -1;
    long closeAt = -1;
    bool reset = false;
    bool reading = true;
    int receiveBuffer = 0;  // the hostile end's kernel buffers, 0: default
    // Once stalled, end the stream (a half close: no reset, whatever is unread).
    bool endWhenStalled = false;
    // The server ends the hostile connection by itself.
    bool dropped = true;
    // A line the server prints (standard error), "" for none.
    std::string expected;
    // Copies of the skeleton in each frame; big frames fill a reader's buffers sooner.
    int characters = 1;
    // The longest the healthy client may go without a frame.
    long long maxGapMs = KVRNConnection::kDefaultReadTimeoutMs + 1000;
};

std::vector<ServeCase> ServeCases() {
    std::vector<ServeCase> cases;
    {
        ServeCase c;
        c.name = "zero-size packet";
        c.bytes = Packet("") + Packet("b");
        c.expected = "Invalid packet received";
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "stall inside a packet";
        c.bytes = std::string("\x00\x64", 2) + "s/tmp/x";
        c.stallAt = static_cast<long>(c.bytes.size());
        c.expected = "Got an error reading packet.";
        // kvrn-serve waits only briefly for the rest of a request: a short
        // hiccup for the others, far from the connection's default.
        c.maxGapMs = KVRNConnection::kDefaultReadTimeoutMs / 2;
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "close inside a packet";
        c.bytes = std::string("\x00\x64", 2) + "s/tmp/x";
        c.stallAt = static_cast<long>(c.bytes.size());
        c.endWhenStalled = true;
        c.expected = "Got an error reading packet.";
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "garbage packet codes";
        for (int code : {0, int('Z'), int('a'), int('A'), int('f'), int('p'), 0x7f, 0xff}) {
            c.bytes += Packet(std::string(1, static_cast<char>(code)) + "\x01\x02\x03");
        }
        // Known codes with bodies that do not decode.
        c.bytes += Packet("F\x01") + Packet("m") + Packet("mx\x00\x00\x00\x01n") + Packet("jHips") +
                   Packet("s") + Packet("snot-terminated");
        c.dropped = false;
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "reset right after connecting";
        c.closeAt = 0;
        c.reset = true;
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "requests flooding";
        for (int i = 0; i < 100000; ++i) {
            c.bytes += Packet(i % 2 ? std::string("F\x00\x00\x00\x01", 5) : std::string("Z"));
        }
        c.dropped = false;
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "streaming without reading";
        c.bytes = Packet("b");
        c.reading = false;
        c.receiveBuffer = 4096;
        c.characters = 8;
        c.dropped = false;
        c.expected = "KVRN: client busy -- not sending frame ";
        cases.push_back(c);
    }
    return cases;
}

class HostileClient : public ::testing::TestWithParam<int> {};

TEST_P(HostileClient, ServerReportsItAndKeepsServingOthers) {
    REQUIRE_TOOLS();
    const ServeCase c = ServeCases()[static_cast<size_t>(GetParam())];
    kvrntest::TempDir dir("kvrn-e2e-hostile");
    ASSERT_FALSE(dir.path().empty());
    kvrntest::ServeProcess serve;
    ASSERT_TRUE(serve.start({kClip, "--loop", "--rate", "1000", "--characters",
                             std::to_string(c.characters), "--save-dir", dir.path()}));
    const int port = serve.port;

    HealthyClient healthy;
    ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();

    BtSocket raw;
    ASSERT_TRUE(raw.create());
    if (c.receiveBuffer > 0) {
        raw.setReceiveBufferSize(c.receiveBuffer);
        raw.setSendBufferSize(c.receiveBuffer);
    }
    ASSERT_TRUE(raw.connect("127.0.0.1", port, 5000));
    const int rawFd = raw.fd();
    kvrntest::ScriptedPeer hostile(raw, c.reading);
    kvrntest::PeerScript script;
    script.bytes = c.bytes;
    script.stallAt = c.stallAt;
    script.closeAt = c.closeAt;
    script.resetAtClose = c.reset;
    // A few large writes: the flood arrives faster than the server reads.
    script.chunks = {65536};
    healthy.resetGap();
    const long before = healthy.frames;
    hostile.send(script);
    if (c.endWhenStalled) {
        ASSERT_TRUE(hostile.waitStalled(5000)) << c.name;
        ::shutdown(rawFd, SHUT_WR);
    }

    // What the server shows, and whether it ends the hostile connection.
    if (!c.expected.empty()) {
        EXPECT_TRUE(healthy.pumpUntil(
            [&] { return serve.process.stderrText().find(c.expected) != std::string::npos; },
            10000))
            << c.name << ": no \"" << c.expected << "\" in\n"
            << serve.process.stderrText();
    }
    if (c.dropped) {
        EXPECT_TRUE(
            healthy.pumpUntil([&] { return hostile.peerClosed() || hostile.closed(); }, 10000))
            << c.name << ": the server kept the hostile client";
    } else {
        EXPECT_TRUE(healthy.pumpUntil([&] { return hostile.sentCount() == c.bytes.size(); }, 10000))
            << c.name;
    }
    // The healthy client keeps streaming: another 200 frames after everything above.
    const long mid = healthy.frames;
    EXPECT_TRUE(healthy.pumpUntil([&] { return healthy.frames >= mid + 200; }, 5000))
        << c.name << ": the healthy client got " << healthy.frames - mid << " frames\n"
        << serve.process.stderrText();
    EXPECT_FALSE(healthy.closed) << c.name;
    EXPECT_TRUE(healthy.errors.empty()) << c.name << ": " << healthy.errors.front();
    // A stalled client holds the server up for at most its read time-out.
    EXPECT_LT(healthy.largestGapMs(), c.maxGapMs) << c.name;
    EXPECT_TRUE(serve.process.running()) << c.name << ": kvrn-serve ended\n"
                                         << serve.process.stderrText();
    if (!c.dropped) {
        EXPECT_FALSE(hostile.peerClosed()) << c.name << ": the server dropped the client";
    }
    std::string figures = "healthy client: " + std::to_string(healthy.frames - before) +
                          " frames, largest gap " + std::to_string(healthy.largestGapMs()) +
                          " ms\n";
    RecordProperty("largest_gap_ms", std::to_string(healthy.largestGapMs()));
    Show(std::string("kvrn-serve, client case: ") + c.name,
         UserLines(serve.process.stderrText()) + figures);

    hostile.close();
    ASSERT_TRUE(serve.process.writeStdin("quit\n"));
    EXPECT_TRUE(serve.process.wait(10000)) << c.name;
    EXPECT_EQ(serve.process.exitCode(), 0) << c.name << "\n" << serve.process.stderrText();
}

std::string ServeCaseName(const ::testing::TestParamInfo<int>& info) {
    return CamelName(ServeCases()[static_cast<size_t>(info.param)].name);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClient,
                         ::testing::Range(0, static_cast<int>(ServeCases().size())), ServeCaseName);

}  // namespace
