// KVRNConnection over real loopback sockets: header, framing, every packet
// type end to end, stalled and failing peers, and the send queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/btexcept.h"
#include "protocol/kvrn.h"
#include "testing/loopback.h"
#include "testing/stderr_capture.h"

using kvrntest::PeerScript;
using kvrntest::ScriptedPeer;
using kvrntest::waitUntil;

namespace {

// Drives connections through connect, send and receive, and compares result codes, stderr text and
// wire bytes with expected values. The fixture opens a fresh listener for each test and connects
// `client` to it; connectPair puts a second connection at the far end, for round trips, and
// connectPeer puts a ScriptedPeer there, for exact control over bytes, pauses, closes and resets.
// Receiving tests wait for the socket to become ready before they look, so a non-waiting check has
// something to find. Errors surface as return codes, as calls to an ErrorHandler, or in the global
// theExceptObj, which has to be clear again when a test ends.
typedef KVRNClass K;
typedef KVRNConnection C;

// Puts the two-byte size field, high byte first, in front of a body. The size counts the body
// alone: 3000 bytes give 0x0b 0xb8, and the whole is 3002 bytes long. The body must stay within
// 65535 bytes, as higher bits of the size are lost.
std::string framed(const std::string& body) {
    std::string s;
    s += static_cast<char>(body.size() >> 8);
    s += static_cast<char>(body.size() & 0xff);
    return s + body;
}

// Floats are compared by bit pattern because == would accept 0.0 for -0.0 and would reject a NaN
// that arrived intact.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Keeps each reported message so that tests can check both the count and the text. The connection
// is given a plain pointer to it, so tests detach it with setErrorHandler(nullptr) when they are
// done.
struct RecordingHandler : KVRNConnection::ErrorHandler {
    std::vector<std::string> messages;
    void sendErrorOccurred(const std::string& message) override { messages.push_back(message); }
};

// A listener on loopback and a client connection to it; the far end is either
// a second KVRNConnection or a scripted peer.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // theExceptObj is shared by the whole process, so an exception left by an earlier test
        // would otherwise be charged to this one.
        theExceptObj.clear();
        std::string error;
        ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port, &error)) << error;
        address = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        // A test that provokes an exception on purpose has to clear it itself, or it fails here.
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
        theExceptObj.clear();
    }

    // Client connected, far end accepted into `server`.
    void connectPair() {
        // One thread can play both ends: the kernel completes the connection while it sits in the
        // listener's backlog, so connectTo returns before acceptFrom is called.
        ASSERT_TRUE(client.connectTo(address.c_str()));
        ASSERT_TRUE(listener.waitReady(5000));
        ASSERT_TRUE(server.acceptFrom(listener));
    }

    // Client connected, far end a scripted peer.
    // A receiveBuffer above 0 shrinks the peer's kernel buffer, so that the
    // client's sends fill it quickly.
    ScriptedPeer& connectPeer(bool reading = true, int receiveBuffer = 0) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function
        // returning void.
        EXPECT_TRUE(client.connectTo(address.c_str()));
        BtSocket s;
        EXPECT_TRUE(kvrntest::acceptWithin(listener, &s));
        // 0 leaves the kernel's default size in place. The buffer is shrunk before the
        // ScriptedPeer takes the socket over.
        if (receiveBuffer > 0)
            s.setReceiveBufferSize(receiveBuffer);
        // Replaces any earlier peer, so a reference from a previous connectPeer call must not be
        // used after this.
        peer.reset(new ScriptedPeer(s, reading));
        return *peer;
    }

    // The next packet on `c`, without an unbounded wait.
    int nextPacket(KVRNConnection& c, BtBinaryBuffer* packet) {
        // ready() also turns true when the peer has closed or reset, so this helper serves the EOF
        // tests too. If nothing happens within 5 seconds it returns -1 without calling
        // checkForPacket.
        if (!waitUntil([&] { return c.socket().ready(); }, 5000))
            return -1;
        return c.checkForPacket(packet, false);
    }

    BtSocket listener;
    int port = -1;
    std::string address;
    KVRNConnection client;
    KVRNConnection server;
    std::unique_ptr<ScriptedPeer> peer;
};

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// wait.
long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

}  // namespace

TEST_F(ConnectionTest, HeaderFromAnAcceptingConnection) {
    connectPair();
    // Nothing has been sent at this point, so a check with wait = false must return at once
    // instead of treating silence as an error.
    EXPECT_EQ(client.checkForHeader(false), C::kNoHeaderYet);
    ASSERT_TRUE(server.sendHeader());
    ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
    EXPECT_EQ(client.checkForHeader(false), C::kHeaderValid);
    // Pins the default read bound of 2000 ms, which the first case of
    // StalledPeerFailsTheReadWithinTheBound runs with.
    EXPECT_EQ(client.readTimeoutMs(), 2000);
}

TEST_F(ConnectionTest, HeaderResults) {
    struct Case {
        const char* what;
        PeerScript script;
        bool reset;
        // The results are written as numbers rather than through the constants, so the test also
        // fails if the constants' values change.
        int result;
    };
    PeerScript good, wrongLast, shortThenClose, stalled;
    good.bytes = "kvrn";
    wrongLast.bytes = "kvrm";
    shortThenClose.bytes = "kv";
    // The peer closes after two of the header's four bytes, which counts as a wrong header (2).
    shortThenClose.closeAt = 2;
    stalled.bytes = "kvrn";
    // Same first two bytes, but the peer stays connected and silent. The read then runs into its
    // time limit and yields 3, as a reset does.
    stalled.stallAt = 2;
    const Case cases[] = {
        {"valid", good, false, 1},
        {"last byte differs", wrongLast, false, 2},
        {"peer closes early", shortThenClose, false, 2},
        {"peer resets", PeerScript(), true, 3},
        {"peer stalls", stalled, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer& p = connectPeer();
        // Shortens the bound from 2000 ms so that the stalled case finishes quickly.
        client.setReadTimeoutMs(200);
        if (c.reset)
            p.close(true);
        else
            p.send(c.script);
        ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
        // Keeps the expected complaints out of the test output. Their text is compared in
        // EndsAndResetsGiveTheSameResultAndLinesWaitingOrNot.
        kvrntest::StderrCapture capture;
        EXPECT_EQ(client.checkForHeader(false), c.result);
        capture.finish();
        // A bad or failed header is reported through the return value alone; no exception is
        // raised.
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
        peer.reset();
        client.close();
    }
}

TEST_F(ConnectionTest, EveryPacketTypeArrivesWithEveryField) {
    connectPair();
    // A description big enough for an 'a' and an 'A'.
    K::AnimationData data;
    // 300 joints with 6 transforms each make 1800 channels.
    data.channel_count = 1800;
    // The joints must overflow one packet. Their names come to 62590 bytes and the six rest floats
    // per joint to another 7200, so 69790 bytes are needed before any other field, against a limit
    // of 65535.
    for (int i = 0; i < 300; ++i) {
        K::JointData j;
        j.name = "joint_" + std::to_string(i) + std::string(200, 'n');
        // Joint 0 covers the empty parent name.
        j.parent_name = i ? "joint_0" : "";
        j.rotation_order = {K::YAxis, K::ZAxis, K::XAxis};
        for (int t = 0; t < 6; ++t) {
            K::Transform tr;
            tr.type = t < 3 ? K::Translation : K::Rotation;
            // The axis runs 1, 2, 3 for the three translations and again 1, 2, 3 for the three
            // rotations.
            tr.axis = static_cast<K::Axis>(1 + t % 3);
            // The very last transform carries 32767, the largest int16_t, in place of 299 * 6 + 5
            // = 1799, to show that the full range survives.
            tr.channel = static_cast<int16_t>(i == 299 && t == 5 ? 32767 : i * 6 + t);
            j.transforms.push_back(tr);
        }
        // A negative zero, a denormal and, in the rotation, a value near the largest float: each
        // would show up in bits() if the transfer normalized or rounded it.
        j.rest_offset = {-0.0f, 1e-40f, static_cast<float>(i)};
        j.rest_rotation = {90.0f, -180.0f, 3.0e38f};
        data.joints.push_back(j);
    }
    std::vector<float> values;
    for (int i = 0; i < 96; ++i)
        values.push_back(static_cast<float>(i) * -1.5f);
    // Copied in as bytes so that the exact pattern is set, 0x7fc00001 on a little-endian host; the
    // bits() comparison below then checks that the payload survives.
    memcpy(&values[5], "\x01\x00\xc0\x7f", 4);  // a NaN with a payload
    K::Timecode tc;
    tc.hours = 23;
    tc.minutes = 59;
    tc.seconds = 58;
    tc.frames = 29;

    // Everything is sent before anything is read. The two directions are separate streams, so each
    // reader sees its own packets in the order of these calls: the client a, A, f, f, m, p, b, e,
    // r, 1, 0 and the server F, m, j, s, R.
    ASSERT_TRUE(server.sendAnimationData(data));
    ASSERT_TRUE(server.sendFramePacket(-7, values, tc));
    // A default Timecode means there is none; the receiving side has to report it as absent.
    ASSERT_TRUE(server.sendFramePacket(8, values, K::Timecode()));
    ASSERT_TRUE(client.sendFrameAckPacket(0x7fffffff));
    ASSERT_TRUE(server.sendMarkPacket(K::MarkStart, 11, "mb record"));
    // A null name is allowed and arrives as an empty string.
    ASSERT_TRUE(client.sendMarkPacket(K::MarkEnd, -12, nullptr));
    ASSERT_TRUE(server.sendJointPropertyPacket("hip", "stiffness", "0.5"));
    ASSERT_TRUE(client.sendJointAttachPacket("hip", ""));
    ASSERT_TRUE(client.sendSavePacket("take 1"));
    ASSERT_TRUE(server.sendBeginStreamingPacket());
    ASSERT_TRUE(server.sendEndStreamingPacket());
    ASSERT_TRUE(server.sendBeginRetrievePacket());
    ASSERT_TRUE(server.sendOnLinePacket());
    ASSERT_TRUE(server.sendOffLinePacket());
    ASSERT_TRUE(client.sendFlushPacket());

    BtBinaryBuffer p;
    const unsigned char* cur;
    // 'a' then 'A', each at most 65535 bytes, joined back into the description.
    K::AnimationData back;
    size_t total = 0;
    ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
    ASSERT_EQ(p.begin()[0], 'a');
    // Byte 0 is the packet type, so the get functions start one byte further on. The same step
    // precedes each of them below.
    cur = p.begin() + 1;
    ASSERT_TRUE(C::getAnimationData(p, &cur, &back, &total));
    // The 'a' packet announces the full joint count, while `back` holds just the joints that
    // fitted in it. That difference tells the reader to expect 'A' packets.
    EXPECT_EQ(total, 300u);
    EXPECT_LT(back.joints.size(), 300u);
    int extraPackets = 0;
    // Each 'A' packet appends to `back`. The cap of 10 ends the loop if the packets add no joints.
    while (back.joints.size() < 300 && extraPackets < 10) {
        ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
        ASSERT_EQ(p.begin()[0], 'A');
        cur = p.begin() + 1;
        ASSERT_TRUE(C::getAdditionalJoints(p, &cur, &back));
        ++extraPackets;
    }
    EXPECT_GE(extraPackets, 1);
    EXPECT_EQ(back.channel_count, 1800);
    ASSERT_EQ(back.joints.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        const K::JointData& a = data.joints[i];
        const K::JointData& b = back.joints[i];
        ASSERT_EQ(a.name, b.name);
        EXPECT_EQ(a.parent_name, b.parent_name);
        EXPECT_EQ(a.rotation_order, b.rotation_order);
        ASSERT_EQ(b.transforms.size(), 6u);
        for (size_t t = 0; t < 6; ++t) {
            EXPECT_EQ(a.transforms[t].type, b.transforms[t].type);
            EXPECT_EQ(a.transforms[t].axis, b.transforms[t].axis);
            EXPECT_EQ(a.transforms[t].channel, b.transforms[t].channel);
        }
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(bits(a.rest_offset[k]), bits(b.rest_offset[k]));
            EXPECT_EQ(bits(a.rest_rotation[k]), bits(b.rest_rotation[k]));
        }
    }
    EXPECT_EQ(back.joints[299].transforms[5].channel, 32767);

    // The frame with a timecode was sent first, so the loop counts down from 1 to 0.
    for (int withTimecode = 1; withTimecode >= 0; --withTimecode) {
        ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
        // A timecode adds four bytes: 4 * 96 + 10 = 394 with it, 390 without. The two-byte size
        // field is not part of p.
        EXPECT_EQ(p.size(), 4 * values.size() + (withTimecode ? 10 : 6));
        ASSERT_EQ(p.begin()[0], 'f');
        cur = p.begin() + 1;
        int id = 0;
        std::vector<float> got;
        K::Timecode gotTc;
        // The caller passes the channel count, 96, to getFrame, as a reader would after learning
        // it from the description.
        ASSERT_TRUE(C::getFrame(p, &cur, &id, &got, 96, &gotTc));
        EXPECT_EQ(id, withTimecode ? -7 : 8);
        for (size_t i = 0; i < 96; ++i)
            EXPECT_EQ(bits(got[i]), bits(values[i]));
        if (withTimecode) {
            EXPECT_EQ(gotTc.hours, 23);
            EXPECT_EQ(gotTc.minutes, 59);
            EXPECT_EQ(gotTc.seconds, 58);
            EXPECT_EQ(gotTc.frames, 29);
        } else {
            EXPECT_FALSE(gotTc.isPresent());
            // An absent timecode reads back with 255 in its frames field.
            EXPECT_EQ(gotTc.frames, 255);
        }
    }

    ASSERT_EQ(nextPacket(server, &p), C::kPacketRead);
    // The type byte is followed by the frame id as four bytes, high byte first.
    EXPECT_EQ(std::string(p.begin(), p.end()), std::string("F\x7f\xff\xff\xff"));

    K::MarkData mark;
    ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
    ASSERT_EQ(p.begin()[0], 'm');
    cur = p.begin() + 1;
    ASSERT_TRUE(C::getMarkData(p, &cur, &mark));
    EXPECT_EQ(mark.type, K::MarkStart);
    EXPECT_EQ(mark.frame_id, 11);
    EXPECT_EQ(mark.name, "mb record");
    ASSERT_EQ(nextPacket(server, &p), C::kPacketRead);
    cur = p.begin() + 1;
    // `mark` still holds "mb record" from the previous packet, so the empty name checked below
    // proves that getMarkData overwrites old contents.
    ASSERT_TRUE(C::getMarkData(p, &cur, &mark));
    EXPECT_EQ(mark.type, K::MarkEnd);
    EXPECT_EQ(mark.frame_id, -12);
    EXPECT_EQ(mark.name, "");

    ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
    ASSERT_EQ(p.begin()[0], 'p');
    // The type byte, then each string with a terminating zero: "hip" takes 4 bytes, "stiffness" 10
    // and "0.5" 4, 19 in all.
    EXPECT_EQ(p.size(), 1 + 4 + 10 + 4u);
    cur = p.begin() + 1;
    K::JointPropertyValue prop;
    ASSERT_TRUE(C::getJointPropertyValueData(p, &cur, &prop));
    EXPECT_EQ(prop.joint_name, "hip");
    EXPECT_EQ(prop.property_name, "stiffness");
    EXPECT_EQ(prop.value, "0.5");

    ASSERT_EQ(nextPacket(server, &p), C::kPacketRead);
    ASSERT_EQ(p.begin()[0], 'j');
    cur = p.begin() + 1;
    // `model` starts out non-empty so that an empty field has to be stored, not merely skipped.
    std::string joint, model = "x";
    ASSERT_TRUE(C::getJointAttachData(p, &cur, &joint, &model));
    EXPECT_EQ(joint, "hip");
    EXPECT_EQ(model, "");

    ASSERT_EQ(nextPacket(server, &p), C::kPacketRead);
    // Type 's', then "take 1" with its zero byte. The explicit length 8 keeps that zero, which the
    // one-argument string constructor would drop.
    EXPECT_EQ(std::string(p.begin(), p.end()), std::string("stake 1\0", 8));

    // These packets consist of the type byte alone. The letters follow the order of the sends
    // above: begin and end streaming, begin retrieve, on line, off line.
    for (char code : std::string("ber10")) {
        ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
        EXPECT_EQ(std::string(p.begin(), p.end()), std::string(1, code));
    }
    ASSERT_EQ(nextPacket(server, &p), C::kPacketRead);
    EXPECT_EQ(std::string(p.begin(), p.end()), "R");
    // Both queues must have drained as well; bytes left here would mean that something was sent
    // but never delivered.
    EXPECT_TRUE(client.writeBufferIsEmpty());
    EXPECT_TRUE(server.writeBufferIsEmpty());
}

TEST_F(ConnectionTest, PacketResults) {
    ScriptedPeer& p = connectPeer();
    // The explicit length 2 keeps the zero bytes of the empty size field. All three packets go out
    // together, so the later checks also show that one read does not swallow the bytes of the next
    // packet.
    p.send(std::string("\0\0", 2) + framed("b") + framed("xyz"));
    BtBinaryBuffer packet;
    EXPECT_EQ(nextPacket(client, &packet), C::kPacketInvalid);
    // The size field of 0 consumed only its two bytes.
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "b");
    // wait = true reads at once.
    ASSERT_EQ(client.checkForPacket(&packet, true), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "xyz");
    // The stream is used up but the peer is still connected, which has to be told apart from the
    // EOF that follows its close.
    EXPECT_EQ(client.checkForPacket(&packet, false), C::kNoPacketYet);

    p.close();
    kvrntest::StderrCapture capture;
    // The closed socket counts as ready, so nextPacket gets as far as checkForPacket, which then
    // reads 0 bytes.
    EXPECT_EQ(nextPacket(client, &packet), C::kPacketEOF);
    std::string err = capture.finish();
    EXPECT_NE(err.find("Got EOF reading packet size\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Read 0 bytes from socket instead of 2\n"), std::string::npos) << err;
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(ConnectionTest, BodyArrivingInPiecesIsReturnedWhole) {
    ScriptedPeer& p = connectPeer();
    std::string body;
    // The running alphabet makes a lost, repeated or misplaced piece visible in the comparison.
    for (int i = 0; i < 3000; ++i)
        body += static_cast<char>('a' + i % 26);
    PeerScript s;
    s.bytes = framed(body);
    // The first chunk ends inside the size field, and the second carries the other size byte with
    // the first body byte. A single checkForPacket call, even with wait = false, must therefore
    // keep reading across the gaps.
    s.chunks = {1, 2, 7, 500};
    s.gapMs = 15;
    p.send(s);
    BtBinaryBuffer packet;
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), body);
}

// A peer that starts a packet and goes silent must not hold the reader for
// longer than the connection's read bound.
TEST_F(ConnectionTest, StalledPeerFailsTheReadWithinTheBound) {
    struct Case {
        const char* what;
        long stallAt;  // bytes of framed(100-byte body) sent before silence
        // 0 leaves the connection's read bound as it is.
        int timeoutMs;
        const char* message;
    } cases[] = {
        {"half a body, default bound", 2 + 50, 0, "Got an error reading packet.\n"},
        {"one size byte", 1, 300, "Got EOF reading packet size\n"},
        {"size only", 2, 300, "Got an error reading packet.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer& p = connectPeer();
        if (c.timeoutMs)
            client.setReadTimeoutMs(c.timeoutMs);
        // Read back from the connection, so that the limits below follow whichever bound is in
        // force.
        int bound = client.readTimeoutMs();
        PeerScript s;
        s.bytes = framed(std::string(100, 'q'));
        s.stallAt = c.stallAt;
        p.send(s);
        // The clock must not start before the peer has sent its part, or the peer's own delay
        // would be counted as the reader's wait.
        ASSERT_TRUE(p.waitStalled());
        BtBinaryBuffer packet;
        ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
        auto start = std::chrono::steady_clock::now();
        kvrntest::StderrCapture capture;
        int result = client.checkForPacket(&packet, false);
        std::string err = capture.finish();
        long long took = msSince(start);
        // A stall gives the same result as a close. Callers cannot tell the two apart by the
        // return code.
        EXPECT_EQ(result, C::kPacketEOF);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
        // The lower limit shows that the reader really waited for the missing bytes, and the upper
        // one that it gave up. With the default bound of 2000 ms the accepted range is 1000 to
        // 5000 ms, with 300 ms it is 150 to 3300.
        EXPECT_GE(took, bound / 2);
        EXPECT_LT(took, bound + 3000);
        peer.reset();
        client.close();
    }
}

// A peer that closes or resets part way: the same result and the same lines,
// line for line, whether the check waits or only looks.
TEST_F(ConnectionTest, EndsAndResetsGiveTheSameResultAndLinesWaitingOrNot) {
    struct Case {
        const char* what;
        std::string bytes;
        bool reset;
        bool header;
        int result;
        // The complete stderr text, compared for equality below, so a missing, extra or reordered
        // line fails the case. A close logs the SocketRead line and the bytes read so far; a reset
        // logs -1 and no SocketRead line.
        const char* lines;
    } cases[] = {
        {"closed before a packet", "", false, false, C::kPacketEOF,
         "SocketRead: BtSocketReadPacket returned 0\n"
         "BtSocketRead returned 0 instead of 2\n"
         "Read 0 bytes from socket instead of 2\n"
         "Got EOF reading packet size\n"},
        {"closed in the size field", "\x01", false, false, C::kPacketEOF,
         "SocketRead: BtSocketReadPacket returned 0\n"
         "BtSocketRead returned 1 instead of 2\n"
         "Read 1 bytes from socket instead of 2\n"
         "Got EOF reading packet size\n"},
        {"closed in the body", std::string("\0\5ab", 4), false, false, C::kPacketEOF,
         "SocketRead: BtSocketReadPacket returned 0\n"
         "BtSocketRead returned 2 instead of 5\n"
         "Read 2 bytes from socket instead of 5\n"
         "Got an error reading packet.\n"},
        {"reset before a packet", "", true, false, C::kPacketEOF,
         "BtSocketRead returned -1 instead of 2\n"
         "Read -1 bytes from socket instead of 2\n"
         "Got EOF reading packet size\n"},
        {"closed before the header", "", false, true, C::kHeaderInvalid,
         "SocketRead: BtSocketReadPacket returned 0\n"
         "BtSocketRead returned 0 instead of 4\n"},
        {"closed in the header", "kv", false, true, C::kHeaderInvalid,
         "SocketRead: BtSocketReadPacket returned 0\n"
         "BtSocketRead returned 2 instead of 4\n"},
        {"reset before the header", "", true, true, C::kHeaderReadError,
         "BtSocketRead returned -1 instead of 4\n"},
    };
    for (const Case& c : cases) {
        for (int wait = 0; wait < 2; ++wait) {
            SCOPED_TRACE(std::string(c.what) + (wait ? ", waiting" : ", looking"));
            ScriptedPeer& p = connectPeer();
            PeerScript script;
            script.bytes = c.bytes;
            // The peer closes right after its last byte; with no bytes that is before it sends
            // anything.
            script.closeAt = static_cast<long>(c.bytes.size());
            script.resetAtClose = c.reset;
            p.send(script);
            // The end of the connection must already have happened when the check runs. Otherwise
            // the looking variant could find nothing yet while the waiting one sees the close.
            ASSERT_TRUE(p.waitClosed());
            ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
            BtBinaryBuffer packet;
            kvrntest::StderrCapture capture;
            int result = c.header ? client.checkForHeader(wait != 0)
                                  : client.checkForPacket(&packet, wait != 0);
            std::string err = capture.finish();
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(err, c.lines);
            EXPECT_FALSE(theExceptObj.exceptionOccurred());
            peer.reset();
            client.close();
        }
    }
}

// Looking for packets while sends are still queued behind a full peer: the
// packets arrive whole and in order, an empty socket answers at once, and the
// looking alone drains the queue once the peer reads again.
TEST_F(ConnectionTest, LookingForPacketsWhileSendsAreQueued) {
    // A peer that does not read, with small buffers at both ends, makes the client's sends pile up
    // in its own queue after a modest amount of data.
    ScriptedPeer& p = connectPeer(false, 4096);
    client.socket().setSendBufferSize(4096);
    std::vector<float> values(200, 3.0f);
    int sent = 0;
    // Sends until the kernel stops taking bytes and the queue becomes non-empty. The limit of
    // 100000 merely keeps the loop finite.
    for (; sent < 100000 && client.writeBufferIsEmpty(); ++sent)
        ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
    // Far more than the kernel buffers hold, so that the queue outlives the reads.
    for (int i = 0; i < 40; ++i, ++sent)
        ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
    ASSERT_FALSE(client.writeBufferIsEmpty());

    BtBinaryBuffer packet;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.checkForPacket(&packet, false), C::kNoPacketYet);
    EXPECT_EQ(client.checkForHeader(false), C::kNoHeaderYet);
    // The limit lies below the default read bound of 2000 ms, so a look that blocked until its
    // timeout would fail here.
    EXPECT_LT(msSince(start), 1000);

    PeerScript script;
    const std::string first = std::string("kvrn") + framed("b") + framed("xyz");
    script.bytes = first + framed("e") + framed("R");
    // The script pauses after "xyz"; "e" and "R" are held back until resume(), so no packet can
    // arrive while the queue is being drained.
    script.stallAt = static_cast<long>(first.size());
    p.send(script);
    ASSERT_TRUE(p.waitStalled());
    ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
    EXPECT_EQ(client.checkForHeader(false), C::kHeaderValid);
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "b");
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "xyz");
    // Reading works independently of the blocked sends: the peer has taken nothing, so the queue
    // has to be there still.
    EXPECT_FALSE(client.writeBufferIsEmpty());
    EXPECT_EQ(client.checkForPacket(&packet, false), C::kNoPacketYet);

    p.setReading(true);
    // No send and no sendBufferedData call happens here, so checkForPacket itself has to push out
    // the queue. Its result stays kNoPacketYet because the script is paused.
    ASSERT_TRUE(waitUntil([&] {
        return client.checkForPacket(&packet, false) == C::kNoPacketYet &&
               client.writeBufferIsEmpty();
    }));
    // Two size bytes, 200 floats and 6 further bytes make 808 per frame without a timecode.
    const size_t packetSize = 2 + 4 * 200 + 6;
    ASSERT_TRUE(p.waitReceived(packetSize * static_cast<size_t>(sent)));
    // waitReceived covers the missing bytes; the exact size also rules out any that were sent
    // twice.
    EXPECT_EQ(p.received().size(), packetSize * static_cast<size_t>(sent));

    // With the queue empty, the same looking reads the next packets.
    p.resume();
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "e");
    ASSERT_EQ(nextPacket(client, &packet), C::kPacketRead);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "R");
    EXPECT_EQ(client.checkForPacket(&packet, false), C::kNoPacketYet);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(ConnectionTest, FullPeerBufferQueuesBytesInOrder) {
    ScriptedPeer& p = connectPeer(false, 4096);
    client.socket().setSendBufferSize(4096);
    std::vector<float> values(96, 1.0f);
    int sent = 0;
    // Fills the kernel buffers until a send leaves something queued, possibly just the tail of a
    // packet. The later frames must then wait behind that tail.
    while (client.writeBufferIsEmpty() && sent < 100000) {
        ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
        ++sent;
    }
    ASSERT_FALSE(client.writeBufferIsEmpty());
    for (int i = 0; i < 50; ++i, ++sent)
        ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
    EXPECT_FALSE(client.writeBufferIsEmpty());

    p.setReading(true);
    ASSERT_TRUE(waitUntil([&] {
        // Each call hands over what the socket will take at the moment, so it has to be repeated
        // until the queue is empty.
        client.sendBufferedData();
        return client.writeBufferIsEmpty();
    }));
    // 2 + 384 + 6 = 392 bytes per frame.
    const size_t packetSize = 2 + 4 * 96 + 6;
    ASSERT_TRUE(p.waitReceived(packetSize * static_cast<size_t>(sent)));
    std::string got = p.received();
    ASSERT_EQ(got.size(), packetSize * static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) {
        // Frame i starts at i * 392, and the + 2 skips its size field. One lost or doubled byte
        // would shift everything after it, so matching ids prove both order and completeness.
        BtBinaryBuffer body(got.data() + i * packetSize + 2, packetSize - 2);
        const unsigned char* cur = body.begin() + 1;
        int id = -1;
        std::vector<float> v;
        K::Timecode tc;
        ASSERT_TRUE(C::getFrame(body, &cur, &id, &v, 96, &tc));
        ASSERT_EQ(id, i);
    }
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(ConnectionTest, SendOnFailedSocket) {
    for (int withHandler = 0; withHandler < 2; ++withHandler) {
        SCOPED_TRACE(withHandler);
        RecordingHandler handler;
        client.setErrorHandler(withHandler ? &handler : nullptr);
        ScriptedPeer& p = connectPeer();
        // A reset rather than an orderly close: after an orderly close the client's next send
        // could still succeed.
        p.close(true);
        ASSERT_TRUE(p.waitClosed());
        ASSERT_TRUE(waitUntil([&] { return client.socket().ready(); }));
        kvrntest::StderrCapture capture;
        bool ok = true;
        // The test does not depend on the very first send failing, only on a failure within 100
        // attempts.
        for (int i = 0; i < 100 && ok; ++i)
            ok = client.sendBeginStreamingPacket();
        std::string err = capture.finish();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("packet send error\n"), std::string::npos) << err;
        // A failed send closes the connection by itself.
        EXPECT_FALSE(client.isOpen());
        const std::string prefix = "Error sending data on socket: ";
        // The error goes to one place: to the handler, exactly once, if there is one, and
        // otherwise to theExceptObj. Only the prefix is compared, since the system's own reason
        // follows it.
        if (withHandler) {
            ASSERT_EQ(handler.messages.size(), 1u);
            EXPECT_EQ(handler.messages[0].compare(0, prefix.size(), prefix), 0)
                << handler.messages[0];
            EXPECT_FALSE(theExceptObj.exceptionOccurred());
        } else {
            ASSERT_TRUE(theExceptObj.errorOccurred());
            EXPECT_EQ(
                theExceptObj.exception()->message().toStdString().compare(0, prefix.size(), prefix),
                0);
            // Needed for the second pass, which expects no exception, and for TearDown.
            theExceptObj.clear();
        }
        peer.reset();
    }
    // The handler belonged to the loop body and is gone by now, so the client must not keep its
    // address.
    client.setErrorHandler(nullptr);
}

TEST_F(ConnectionTest, QueuedBytesNeverReachTheNextSocket) {
    connectPeer(false, 4096);
    client.socket().setSendBufferSize(4096);
    std::vector<float> values(500, 2.0f);
    for (int i = 0; i < 100000 && client.writeBufferIsEmpty(); ++i)
        ASSERT_TRUE(client.sendFramePacket(i, values, K::Timecode()));
    ASSERT_FALSE(client.writeBufferIsEmpty());

    // Reconnecting without an explicit close drops the queue too.
    ScriptedPeer& second = connectPeer(true);
    // Left in place, the old bytes would go out first on the new connection, starting perhaps in
    // the middle of a frame.
    EXPECT_TRUE(client.writeBufferIsEmpty());
    ASSERT_TRUE(client.sendBeginStreamingPacket());
    ASSERT_TRUE(client.sendEndStreamingPacket());
    // Two packets of 3 bytes each: the size field 0, 1 and the type byte.
    ASSERT_TRUE(second.waitReceived(6));
    EXPECT_EQ(second.received(), framed("b") + framed("e"));

    client.close();
    EXPECT_TRUE(client.writeBufferIsEmpty());
    EXPECT_FALSE(client.isOpen());
}

TEST_F(ConnectionTest, OversizedJointFailsTheDescription) {
    RecordingHandler handler;
    client.setErrorHandler(&handler);
    ScriptedPeer& p = connectPeer();
    K::AnimationData data;
    data.channel_count = 1;
    data.joints.resize(2);
    // The name leaves 25 of a packet's 65535 bytes. The type byte and the six rest floats use
    // those up, so there is no room for the joint's other fields even in a packet of its own.
    data.joints[1].name = std::string(65510, 'j');
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(client.sendAnimationData(data));
    std::string err = capture.finish();
    EXPECT_NE(err.find("packet send error\n"), std::string::npos);
    ASSERT_EQ(handler.messages.size(), 1u);
    EXPECT_FALSE(client.isOpen());
    // Nothing of the description went out.
    ASSERT_TRUE(p.waitPeerClosed());
    // Joint 0 would have fitted but was not sent either: the whole description has to be packed
    // before its first packet goes out.
    EXPECT_EQ(p.receivedCount(), 0u);
    client.setErrorHandler(nullptr);
}

// What the wire cannot carry fails the send before a byte goes out, as a
// failed send does: the handler hears why and the socket is closed.
TEST_F(ConnectionTest, SendsTheWireCannotCarryFailBeforeAnyByte) {
    // 11 counts "hip", the zero and "ignored". Strings end at a zero byte on the wire, so the
    // receiver would get "hip" and take the rest for further data.
    const std::string zero("hip\0ignored", 11);
    auto joints = [](size_t n) {
        K::AnimationData d;
        d.joints.resize(n);
        return d;
    };
    const struct {
        const char* what;
        std::function<bool(KVRNConnection&)> send;
        // A part of the message the handler must receive; the text around it is not compared.
        const char* line;
    } cases[] = {
        {"save name", [&](KVRNConnection& c) { return c.sendSavePacket(zero); },
         "save name \"hip\" holds a zero byte"},
        {"attach model", [&](KVRNConnection& c) { return c.sendJointAttachPacket("j", zero); },
         "model name \"hip\" holds a zero byte"},
        {"property value",
         [&](KVRNConnection& c) { return c.sendJointPropertyPacket("j", "p", zero); },
         "property value \"hip\" holds a zero byte"},
        {"65536 joints", [&](KVRNConnection& c) { return c.sendAnimationData(joints(65536)); },
         "65536 joints, at most 65535"},
        {"7 transforms",
         [&](KVRNConnection& c) {
             K::AnimationData d = joints(1);
             d.joints[0].transforms.resize(7);
             return c.sendAnimationData(d);
         },
         "has 7 transforms, at most 6"},
        {"16382 channels",
         [&](KVRNConnection& c) {
             K::AnimationData d = joints(1);
             // One more than a frame with a timecode can carry: 4 * 16381 + 10 = 65534 still fits
             // in 65535 bytes, 4 * 16382 + 10 = 65538 does not. Such a description is refused
             // before any frame is sent.
             d.channel_count = 16382;
             return c.sendAnimationData(d);
         },
         "16382 channels, 0 to 16381"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHandler handler;
        client.setErrorHandler(&handler);
        ScriptedPeer& p = connectPeer();
        kvrntest::StderrCapture capture;
        EXPECT_FALSE(c.send(client));
        capture.finish();
        ASSERT_EQ(handler.messages.size(), 1u);
        EXPECT_NE(handler.messages[0].find(c.line), std::string::npos) << handler.messages[0];
        EXPECT_FALSE(client.isOpen());
        ASSERT_TRUE(p.waitPeerClosed());
        EXPECT_EQ(p.receivedCount(), 0u);
        client.setErrorHandler(nullptr);
    }
}

TEST_F(ConnectionTest, FramesUpToThePacketLimit) {
    connectPair();
    K::Timecode tc;
    tc.hours = 1;
    std::vector<float> most(16381, 0.5f);
    ASSERT_TRUE(server.sendFramePacket(3, most, tc));
    BtBinaryBuffer p;
    ASSERT_EQ(nextPacket(client, &p), C::kPacketRead);
    // 4 * 16381 + 10, the largest frame with a timecode, one byte short of the limit.
    EXPECT_EQ(p.size(), 65534u);

    // One channel more cannot be framed; it is refused rather than wrapped.
    std::vector<float> tooMany(16382, 0.5f);
    kvrntest::StderrCapture capture;
    // The body would be 65538 bytes, which a two-byte size field would turn into 2, leaving the
    // receiver to read the rest as new packets.
    EXPECT_FALSE(server.sendFramePacket(4, tooMany, tc));
    capture.finish();
    EXPECT_FALSE(server.isOpen());
    // No handler is set in this test, so the error arrives in theExceptObj and must be cleared for
    // TearDown.
    ASSERT_TRUE(theExceptObj.errorOccurred());
    theExceptObj.clear();
}

TEST_F(ConnectionTest, AddressForms) {
    // A port in the address is used; without one the protocol's port is.
    BtSocket closed;
    int closedPort = -1;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&closed, &closedPort));
    // Opened to learn a port that was free and closed again, so that connecting to it is refused.
    closed.close();
    struct Case {
        std::string address;
        // The start of the message. The full text may go on with the system's reason, which
        // differs between platforms. A host without a port shows 4161, and port 0 is rejected with
        // the address quoted as given.
        std::string expected;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(closedPort),
         "Error connecting to 127.0.0.1 on port " + std::to_string(closedPort)},
        {"no-such-host.invalid", "Error connecting to no-such-host.invalid on port 4161"},
        {"127.0.0.1:0", "Error connecting to 127.0.0.1:0"},
        {"", "Error connecting to : invalid address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_FALSE(client.connectTo(c.address.c_str()));
        EXPECT_FALSE(client.isOpen());
        ASSERT_TRUE(theExceptObj.errorOccurred());
        std::string message = theExceptObj.exception()->message().toStdString();
        EXPECT_EQ(message.compare(0, c.expected.size(), c.expected), 0) << message;
        theExceptObj.clear();
    }
    // The failed attempts must leave the client usable for a later one.
    EXPECT_TRUE(client.connectTo(address.c_str()));
    EXPECT_TRUE(client.isOpen());
}

TEST_F(ConnectionTest, ADeliberateCloseSendsWhatIsQueuedFirstWithinItsBound) {
    for (bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "the peer reads" : "the peer never reads");
        ScriptedPeer& p = connectPeer(false, 4096);
        client.socket().setSendBufferSize(4096);
        std::vector<float> values(96, 1.0f);
        int sent = 0;
        while (client.writeBufferIsEmpty() && sent < 100000) {
            ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
            ++sent;
        }
        // Far more than the kernel's buffers take, so that a peer that never
        // reads leaves most of it queued.
        for (int i = 0; i < (peerReads ? 50 : 3000); ++i, ++sent)
            ASSERT_TRUE(client.sendFramePacket(sent, values, K::Timecode()));
        // The end of a take: the last bytes wait behind the full buffers.
        ASSERT_TRUE(client.sendMarkPacket(K::MarkEnd, 4242, "mb record"));
        // Confirms that closeAfterSending really has bytes to deliver; with an empty queue the
        // test would prove nothing.
        ASSERT_FALSE(client.writeBufferIsEmpty());
        // Reading starts just before the close, so the backlog has to drain while
        // closeAfterSending runs. In the second pass this leaves reading switched off.
        p.setReading(peerReads);
        auto start = std::chrono::steady_clock::now();
        client.closeAfterSending();
        long long ms = msSince(start);
        EXPECT_FALSE(client.isOpen());
        // Giving up on undelivered bytes at the end of the bound is not reported as an error.
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
        // Bounded whether the peer takes the bytes or not (generous for loaded machines).
        EXPECT_LT(ms, 2000);
        RecordProperty(peerReads ? "close_ms_reading" : "close_ms_stalled", std::to_string(ms));
        if (peerReads) {
            const size_t packetSize = 2 + 4 * 96 + 6;
            // Size field 2, packet type 1, mark type 1, frame id 4, the nine letters of the name
            // and its zero byte: 18 bytes.
            const size_t markSize = 2 + 1 + 1 + 4 + 9 + 1;
            ASSERT_TRUE(p.waitReceived(packetSize * static_cast<size_t>(sent) + markSize));
            std::string got = p.received();
            // The search starts where the last frame ends, so the mark must have arrived after all
            // the frames.
            EXPECT_NE(got.find("mb record", packetSize * static_cast<size_t>(sent)),
                      std::string::npos);
        }
        peer.reset();
    }
}
