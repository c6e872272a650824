// Hostile peers, whole processes. kvrn-host (with the real plug-in) against a
// scripted server that breaks the protocol in one way per case; kvrn-serve
// against a raw-socket client that does the same, while a healthy client keeps
// streaming. Neither process may hang or crash, each must say what went wrong,
// and each must keep working afterwards.
//
// Set KVRN_SHOW_DIAGNOSTICS=1 to print what the user sees in each case.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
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
// connection always gets a good greeting: the device's own reconnection when
// the first one ends, else the one after the host's "stop; start".
struct HostCase {
    const char* name = "";
    std::string bytes;  // what the server sends first
    long stallAt = -1;  // stop sending after this many bytes, keep the connection
    long closeAt = -1;  // close after this many bytes
    // Close once stalled and the host's streaming request has been read, so
    // that the close is a clean end of stream and no reset.
    bool closeWhenStalled = false;
    bool flood = false;  // then send frames as fast as the socket takes them
    // The host's commands between "start" and the second connection's phase.
    std::string commands;
    // Lines (substrings) the host's standard error must show, in this order.
    std::vector<std::string> expected;
    // One wait of the first phase cannot succeed (it spans what the case does).
    bool firstPhaseFails = false;
    // The first connection never gets past the header.
    bool headerFails = false;
    // The first connection ends, so the device connects again by itself.
    bool endsConnection = false;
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
                         (c.endsConnection ? "; wait state streaming 15; stop; quit"
                                           : "; stop; start; wait characters 1 10; stop; quit");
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
        // The device's reconnection brings the characters within the wait.
        c.commands = "wait characters 1 5";
        c.headerFails = true;
        c.endsConnection = true;
        c.expected = {"KVRN client error: Invalid header from server.",
                      "Reconnecting to 127.0.0.1:", "Connection established."};
        cases.push_back(c);
    }
    {
        HostCase c;
        c.name = "header cut short";
        c.bytes = "kv";
        c.closeAt = 2;
        // The device's reconnection brings the characters within the wait.
        c.commands = "wait characters 1 5";
        c.headerFails = true;
        c.endsConnection = true;
        c.expected = {"KVRN client error: Invalid header from server.",
                      "Reconnecting to 127.0.0.1:", "Connection established."};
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
        c.endsConnection = true;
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
        c.endsConnection = true;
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
    int firstId = -1, lastId = -1;  // of the frames received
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
    void _frameReceived(int id, const std::vector<float>&, const Timecode&) override {
        if (firstId < 0) {
            firstId = id;
        }
        lastId = id;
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
        c.expected = "KVRN: dropping a client whose request stayed incomplete";
        // kvrn-serve never waits for the rest of a request: the others'
        // frames go on as if nothing happened. Waiting would hold them for the
        // read timeout; a quarter of it leaves room for a loaded machine.
        c.maxGapMs = KVRNConnection::kDefaultReadTimeoutMs / 4;
        cases.push_back(c);
    }
    {
        ServeCase c;
        c.name = "close inside a packet";
        c.bytes = std::string("\x00\x64", 2) + "s/tmp/x";
        c.stallAt = static_cast<long>(c.bytes.size());
        c.endWhenStalled = true;
        c.expected = "KVRN: a client ended its stream inside a request";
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

// ---- kvrn-serve against clients that try to sink it ----

namespace {

// Starts kvrn-serve on a free port with ARGS; *port is where it listens.
void StopServe(kvrntest::Process& serve) {
    ASSERT_TRUE(serve.writeStdin("quit\n"));
    EXPECT_TRUE(serve.wait(20000));
    EXPECT_EQ(serve.exitCode(), 0) << serve.stderrText();
}

// Standard output lines of serve holding text, read so far or readable now.
// Asking again gives the same answer: conditions are tested more than once.
int CountLines(kvrntest::Process& serve, const std::string& text) {
    while (serve.waitForLineContaining(text, 0)) {
    }
    int n = 0;
    for (const std::string& l : serve.lines()) {
        n += l.find(text) != std::string::npos;
    }
    return n;
}

// Resident memory of a process in KiB, from /proc; -1 when unknown.
long ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
    }
    return -1;
}

// A raw connection to kvrn-serve; false when it could not connect.
bool RawConnect(BtSocket* s, int port, int receiveBuffer = 0) {
    if (!s->create()) {
        return false;
    }
    if (receiveBuffer > 0) {
        s->setReceiveBufferSize(receiveBuffer);
    }
    return s->connect("127.0.0.1", port, 5000) && s->setNonBlocking(true);
}

// Everything readable now, appended to *into; false at end of stream or error.
bool ReadAvailable(BtSocket& s, std::string* into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Writes bytes to fd from its own thread, waiting for room, until all went or
// the connection failed; *result is then the count sent, -1 while running.
class BackgroundSender {
  public:
    BackgroundSender(int fd, std::string bytes) : _bytes(std::move(bytes)) {
        _thread = std::thread([this, fd] {
            size_t done = 0;
            auto end = Clock::now() + std::chrono::seconds(60);
            while (done < _bytes.size() && Clock::now() < end) {
                ssize_t n = ::send(fd, _bytes.data() + done, _bytes.size() - done,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p = {fd, POLLOUT, 0};
                    poll(&p, 1, 50);
                } else {
                    break;
                }
            }
            _result = static_cast<long>(done);
        });
    }
    ~BackgroundSender() { _thread.join(); }
    long result() const { return _result.load(); }
    bool allSent() const { return _result.load() == static_cast<long>(_bytes.size()); }

  private:
    std::string _bytes;
    std::atomic<long> _result{-1};
    std::thread _thread;
};

// A newcomer's greeting: header to on-line notice; "" on time-out.
std::string Greeting(int port, HealthyClient& healthy) {
    BtSocket s;
    if (!RawConnect(&s, port)) {
        return "";
    }
    std::string got;
    const std::string online = Packet("1");
    bool ok = healthy.pumpUntil(
        [&] {
            ReadAvailable(s, &got);
            return got.size() >= 4 + online.size() &&
                   got.compare(got.size() - online.size(), online.size(), online) == 0;
        },
        10000);
    return ok ? got : "";
}

}  // namespace

// The flood that once took kvrn-serve from 5 MB to 173 MB and made every
// greeting 42.6 MB: 1453 attachment requests with 30 KB model names, held
// open beside idle clients that never read.
TEST(HostileServe, AttachmentFloodLeavesMemoryAndGreetingsSmall) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    kvrntest::ServeProcess serve;
    int port = 0;
    // Under AddressSanitizer freed blocks stay resident in its quarantine;
    // without one, memory measures what the server keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
    ASSERT_TRUE(serve.start({kClip, "--loop", "--attach", "Hips=Owner:Hips", "--save-dir", dir},
                            kvrntest::ProcessOptions{"", {asanOptions}, {}}));
    port = serve.port;
    HealthyClient healthy;
    ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();
    const long greetingBefore = static_cast<long>(Greeting(port, healthy).size());
    const long rssBefore = ResidentKiB(serve.process.pid());
    ASSERT_GT(greetingBefore, 0);
    ASSERT_GT(rssBefore, 0);

    // Joints that are not in the skeleton, then 30 KB model names.
    std::string flood = Packet(std::string("jNoSuchJoint\0Model\0", 19));
    const std::string model(30000, 'M');
    for (int i = 0; i < 1453; ++i) {
        std::string joint = i % 2 ? "Hips" : "NoSuchJoint" + std::to_string(i);
        flood += Packet("j" + joint + '\0' + model + '\0');
    }
    flood += Packet(std::string("jHips\0Char:Hips\0", 16));  // a sane one is still taken
    std::vector<std::unique_ptr<BtSocket>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.emplace_back(new BtSocket);
        ASSERT_TRUE(RawConnect(idle.back().get(), port, 4096));
    }
    BtSocket raw;
    ASSERT_TRUE(RawConnect(&raw, port));
    std::unique_ptr<BackgroundSender> flooder(new BackgroundSender(raw.fd(), flood));
    ASSERT_TRUE(healthy.pumpUntil([&] { return flooder->allSent(); }, 20000));
    ASSERT_TRUE(healthy.pumpUntil(
        [&] { return CountLines(serve.process, "attach Hips Char:Hips") > 0; }, 10000))
        << serve.process.stderrText().substr(0, 2000);

    const std::string greeting = Greeting(port, healthy);
    const long greetingAfter = static_cast<long>(greeting.size());
    EXPECT_NE(greeting.find("Char:Hips"), std::string::npos);
    const long rssAfter = ResidentKiB(serve.process.pid());
    RecordProperty("greeting_bytes", std::to_string(greetingAfter));
    RecordProperty("rss_growth_kib", std::to_string(rssAfter - rssBefore));
    // A slightly different small attachment in the greeting, not 43 MB of models.
    EXPECT_LT(greetingAfter, greetingBefore + 1024) << greetingBefore;
    // 43 MB arrived; far less than a tenth of it may stay.
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << rssBefore << " KiB before";
    // Standard error is read apart from the socket: wait for what is checked.
    EXPECT_TRUE(serve.process.waitForStderr("no such joint in the description", 10000));
    EXPECT_TRUE(serve.process.waitForStderr("the model name has 30000 bytes, at most 1024", 10000));
    std::string ignored;
    EXPECT_TRUE(ReadAvailable(raw, &ignored)) << "the server dropped the flooder";
    EXPECT_TRUE(serve.process.running());

    // The flooder's report goes when it leaves.
    flooder.reset();
    raw.close();
    EXPECT_TRUE(
        healthy.pumpUntil([&] { return CountLines(serve.process, "detach Hips") > 0; }, 10000));
    // What the server was started with stays.
    EXPECT_NE(Greeting(port, healthy).find("Owner:Hips"), std::string::npos);
    EXPECT_FALSE(healthy.closed);
    StopServe(serve.process);
}

// Three clients that stall inside a request and reconnect whenever they are
// dropped, and forty that each sent one byte of a size field, beside a healthy
// client: once they cut it to 2-33 frames in 8-10 s and left 6.3 s gaps.
TEST(HostileServe, StallingClientsDoNotHoldTheStream) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    kvrntest::ServeProcess serve;
    int port = 0;
    ASSERT_TRUE(serve.start({kClip, "--loop", "--rate", "120", "--save-dir", dir}));
    port = serve.port;
    HealthyClient healthy;
    ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();

    std::vector<std::unique_ptr<BtSocket>> oneByte;
    for (int i = 0; i < 40; ++i) {
        oneByte.emplace_back(new BtSocket);
        ASSERT_TRUE(RawConnect(oneByte.back().get(), port));
        ASSERT_EQ(::send(oneByte.back()->fd(), "\0", 1, MSG_NOSIGNAL), 1);
    }
    std::vector<std::unique_ptr<BtSocket>> stallers(3);
    int reconnects = 0;
    auto stall = [&](std::unique_ptr<BtSocket>& s) {
        s.reset(new BtSocket);
        if (RawConnect(s.get(), port)) {
            // A save request whose size promises more than ever comes.
            ::send(s->fd(), "\x00\x40sname", 7, MSG_NOSIGNAL);
            ++reconnects;
        }
    };
    for (auto& s : stallers) {
        stall(s);
    }
    healthy.resetGap();
    const long before = healthy.frames;
    const int firstId = healthy.lastId + 1;
    const auto start = Clock::now();
    std::string ignored;
    healthy.pumpUntil(
        [&] {
            for (auto& s : stallers) {
                if (!ReadAvailable(*s, &ignored)) {
                    stall(s);  // dropped: straight back in
                }
            }
            return MsSince(start) >= 3000;
        },
        10000);
    const long got = healthy.frames - before;
    const long produced = healthy.lastId - firstId + 1;
    RecordProperty("frames_received", std::to_string(got));
    RecordProperty("frames_produced", std::to_string(produced));
    RecordProperty("largest_gap_ms", std::to_string(healthy.largestGapMs()));
    RecordProperty("staller_reconnects", std::to_string(reconnects));
    ASSERT_GT(produced, 0);
    EXPECT_GE(got * 100, produced * 95) << got << " of " << produced;
    EXPECT_LE(healthy.largestGapMs(), 100);
    // The stallers were dropped again and again (the bound is 250 ms).
    EXPECT_GE(reconnects, 3 + 6);
    EXPECT_TRUE(serve.process.waitForStderr(
        "KVRN: dropping a client whose request stayed incomplete", 10000));
    EXPECT_FALSE(healthy.closed);
    StopServe(serve.process);
}

// A client that keeps asking and never reads is dropped once its queue passes
// --client-queue; nobody else notices.
TEST(HostileServe, SilentClientIsDroppedAtTheQueueLimit) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    kvrntest::ServeProcess serve;
    int port = 0;
    ASSERT_TRUE(serve.start({kClip, "--loop", "--client-queue", "1", "--save-dir", dir}));
    port = serve.port;
    HealthyClient healthy;
    ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();
    BtSocket raw;
    ASSERT_TRUE(RawConnect(&raw, port, 4096));
    std::string requests;
    for (int i = 0; i < 4000000; ++i) {
        requests += Packet("b");  // each answered with a 'b' nobody reads
    }
    BackgroundSender silent(raw.fd(), requests);
    EXPECT_TRUE(healthy.pumpUntil([&] { return silent.result() >= 0; }, 30000));
    EXPECT_FALSE(silent.allSent()) << "the server took every request";
    EXPECT_TRUE(serve.process.waitForStderr("Peer does not read: ", 10000))
        << serve.process.stderrText().substr(0, 2000);
    const long mid = healthy.frames;
    EXPECT_TRUE(healthy.pumpUntil([&] { return healthy.frames >= mid + 50; }, 5000));
    EXPECT_FALSE(healthy.closed);
    StopServe(serve.process);
}

namespace {

// Marks frames as a client would: start at the healthy client's newest
// frame, end N frames later. False on time-out.
bool MarkRange(BtSocket& raw, HealthyClient& healthy, int n) {
    const int from = healthy.lastId;
    std::string m = Packet("ms" + std::string{0, 0, 0, 0} + "take" + '\0');
    auto id = [](std::string& body, int v) {
        for (int i = 0; i < 4; ++i) {
            body[4 + i] = static_cast<char>((static_cast<uint32_t>(v) >> (24 - 8 * i)) & 0xff);
        }
    };
    id(m, from);
    if (::send(raw.fd(), m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
        return false;
    }
    if (!healthy.pumpUntil([&] { return healthy.lastId >= from + n; }, 30000)) {
        return false;
    }
    std::string e = Packet("me" + std::string{0, 0, 0, 0} + "take" + '\0');
    id(e, from + n);
    return ::send(raw.fd(), e.data(), e.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(e.size());
}

bool SendSave(BtSocket& raw, const std::string& name) {
    std::string p = Packet("s" + name + '\0');
    return ::send(raw.fd(), p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
}

}  // namespace

// Saves of a long range while a client streams: once 20 of them wrote 115 MB
// on the serving thread and cut the stream to 5.7 frames per second.
TEST(HostileServe, SavingALongRangeKeepsTheStreamRate) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    kvrntest::ServeProcess serve;
    int port = 0;
    ASSERT_TRUE(
        serve.start({kClip, "--loop", "--rate", "1000", "--characters", "4", "--save-dir", dir}));
    port = serve.port;
    HealthyClient healthy;
    ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();
    BtSocket raw;
    ASSERT_TRUE(RawConnect(&raw, port));
    ASSERT_TRUE(MarkRange(raw, healthy, 6000));

    // The rate without saves, then with them, side by side in this run.
    auto rateOver = [&](const std::function<bool()>& until, long long* gap, long long* ms) {
        healthy.resetGap();
        const long before = healthy.frames;
        const auto start = Clock::now();
        healthy.pumpUntil(until, 60000);
        *gap = healthy.largestGapMs();
        *ms = std::max<long long>(1, MsSince(start));
        return (healthy.frames - before) * 1000.0 / static_cast<double>(*ms);
    };
    long long quietGap = 0, savingGap = 0, quietMs = 0, savingMs = 0;
    auto quietStart = Clock::now();
    const double quiet = rateOver([&] { return MsSince(quietStart) >= 1500; }, &quietGap, &quietMs);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(SendSave(raw, "take" + std::to_string(i)));
    }
    int saved = 0, accepted = 0;
    const double saving = rateOver(
        [&] {
            accepted = CountLines(serve.process, "in the background");
            saved = CountLines(serve.process, "saved ");
            return accepted >= 4 && saved >= accepted &&
                   serve.process.stderrText().find("take19.bvh refused") != std::string::npos;
        },
        &savingGap, &savingMs);
    RecordProperty("quiet_fps", std::to_string(quiet));
    RecordProperty("saving_fps", std::to_string(saving));
    RecordProperty("saving_gap_ms", std::to_string(savingGap));
    RecordProperty("saving_ms", std::to_string(savingMs));
    // One is written while up to four wait their turn; the rest are refused.
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 5);
    EXPECT_EQ(saved, accepted) << serve.process.stderrText();
    EXPECT_NE(serve.process.stderrText().find("saves are waiting already"), std::string::npos);
    EXPECT_GE(saving, 0.9 * quiet) << "quiet " << quiet << " fps, saving " << saving << " fps";
    // The saves are written one after another while the stream runs: a save on
    // the serving thread would stop the stream for about its share of the saving
    // time. Half of that share, and never less than 100 ms, leaves room for a
    // loaded machine's scheduling pauses.
    const long long shareMs = savingMs / std::max(1, accepted);
    EXPECT_LE(savingGap, std::max<long long>(100, shareMs / 2))
        << "saving took " << savingMs << " ms for " << accepted << " saves";
    struct stat st;
    ASSERT_EQ(stat((dir + "/take0.bvh").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000000);
    StopServe(serve.process);
}

// The temporary file of a save is never opened through a planted link, and a
// link at the save's own name is replaced, not written through; the quotas
// refuse with a reason.
TEST(HostileServe, SavesNeverFollowLinksAndKeepTheirQuotas) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    ASSERT_EQ(mkdir((dir + "/saves").c_str(), 0755), 0);
    const std::string precious = dir + "/precious.txt";
    { std::ofstream(precious) << "keep me\n"; }
    const std::string saves = dir + "/saves";
    ASSERT_EQ(symlink(precious.c_str(), (saves + "/take.bvh.tmp").c_str()), 0);
    ASSERT_EQ(symlink(precious.c_str(), (saves + "/linked.bvh").c_str()), 0);

    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> names;
        std::string expected;  // a line on standard error, or "saved " for every save
    } cases[] = {
        {"links", {}, {"take", "linked"}, "saved "},
        {"saves per client",
         {"--saves-per-client", "1"},
         {"one", "two"},
         "save two.bvh refused: this client has asked for 1 saves"},
        {"frames per save",
         {"--save-max-frames", "10"},
         {"big"},
         "save big.bvh refused: 20 marked frames, at most 10 per save"},
        {"free space", {"--save-min-free", "1073741824"}, {"full"}, "MiB free in " + saves + " ("},
        {"control bytes in a name",
         {},
         {"bad\nname\x1b[2J"},
         "save refused: \"bad\\nname\\x1b[2J\": a name may not contain control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvrntest::ServeProcess serve;
        int port = 0;
        std::vector<std::string> args = {kClip, "--loop", "--save-dir", saves};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(serve.start(args));
        port = serve.port;
        HealthyClient healthy;
        ASSERT_TRUE(healthy.open(port)) << serve.process.stderrText();
        BtSocket raw;
        ASSERT_TRUE(RawConnect(&raw, port));
        ASSERT_TRUE(MarkRange(raw, healthy, 19));
        for (const std::string& name : c.names) {
            ASSERT_TRUE(SendSave(raw, name));
        }
        const std::string& expected = c.expected;
        EXPECT_TRUE(healthy.pumpUntil(
            [&] {
                return (expected == "saved " &&
                        CountLines(serve.process, "saved ") == static_cast<int>(c.names.size())) ||
                       serve.process.stderrText().find(expected) != std::string::npos;
            },
            20000))
            << serve.process.stderrText();
        StopServe(serve.process);
    }
    EXPECT_EQ(kvrntest::ReadText(precious), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat((saves + "/linked.bvh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((saves + "/take.bvh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(kvrntest::ReadText(saves + "/take.bvh").find("HIERARCHY"), std::string::npos);
    // Besides the planted link no temporary file is left behind.
    DIR* d = opendir(saves.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> temporary;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.find(".tmp") != std::string::npos && name != "take.bvh.tmp") {
            temporary.push_back(name);
        }
    }
    closedir(d);
    EXPECT_TRUE(temporary.empty()) << temporary.front();
}

// A clip's frame time is held to the --rate range, with the file and line.
TEST(HostileServe, ClipWithAnExtremeFrameTimeIsRefused) {
    REQUIRE_TOOLS();
    kvrntest::TempDir folder("kvrn-e2e-hostile");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    const std::string text = kvrntest::ReadText(kClip);
    const size_t at = text.find("Frame Time:");
    ASSERT_NE(at, std::string::npos);
    const long line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
    const size_t end = text.find('\n', at);
    for (const char* frameTime : {"1e-300", "1e300", "0.0001", "200"}) {
        SCOPED_TRACE(frameTime);
        const std::string path = dir + "/clip.bvh";
        std::ofstream(path) << text.substr(0, at) << "Frame Time: " << frameTime
                            << text.substr(end);
        kvrntest::Process serve;
        std::string error;
        ASSERT_TRUE(serve.start(kServe, {path, "--port", "0"}, {}, &error)) << error;
        ASSERT_TRUE(serve.wait(10000));
        EXPECT_EQ(serve.exitCode(), 1);
        EXPECT_NE(serve.stderrText().find(path + ":" + std::to_string(line) + ": Frame Time "),
                  std::string::npos)
            << serve.stderrText();
        EXPECT_NE(serve.stderrText().find("is out of range"), std::string::npos);
    }
}
