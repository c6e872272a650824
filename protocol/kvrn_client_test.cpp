// KVRNClient against a scripted server (raw bytes over loopback) and against a
// real KVRNServer.
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/btexcept.h"
#include "protocol/kvrn.h"
#include "testing/loopback.h"
#include "testing/quiet_peers.h"
#include "testing/stderr_capture.h"
#include "testing/wire_bytes.h"

namespace {

using kvrntest::bytesOf;
using kvrntest::f32;
using kvrntest::i32;
using kvrntest::packet;
using kvrntest::ScriptedPeer;
using kvrntest::waitUntil;
using Clock = std::chrono::steady_clock;

typedef KVRNClass::AnimationData AnimationData;
typedef KVRNClass::JointData JointData;
typedef KVRNClass::Timecode Timecode;

// ---- bytes a server sends ----

JointData joint(const std::string& name, const std::string& parent, int firstChannel,
                int channels) {
    JointData j;
    j.name = name;
    j.parent_name = parent;
    j.rotation_order = {KVRNClass::ZAxis, KVRNClass::XAxis, KVRNClass::YAxis};
    // The first three channels are translations and the rest rotations, with the axes running 1,
    // 2, 3 in each group. With firstChannel 3 and six channels, translations take channels 3 to 5
    // and rotations 6 to 8.
    for (int c = 0; c < channels; ++c) {
        KVRNClass::Transform t;
        t.type = c < 3 ? KVRNClass::Translation : KVRNClass::Rotation;
        t.axis = static_cast<KVRNClass::Axis>(1 + c % 3);
        t.channel = static_cast<int16_t>(firstChannel + c);
        j.transforms.push_back(t);
    }
    j.rest_offset = {1.0f, 2.0f, 3.0f};
    return j;
}

// A chain of n joints, 3 channels each; nameLength pads the names so that a
// description can be made to need several packets.
AnimationData chain(int n, size_t nameLength = 8) {
    AnimationData d;
    for (int i = 0; i < n; ++i) {
        std::string name = "j" + std::to_string(i);
        // The max keeps resize from cutting a name that is already longer. With the default length
        // joint 1 becomes "j1______", the form that the tests with a real server spell out.
        name.resize(std::max(nameLength, name.size()), '_');
        std::string parent;
        // The first joint is the root and keeps an empty parent name. The others pad the parent's
        // name as above, or it would not match the joint it refers to.
        if (i > 0) {
            parent = "j" + std::to_string(i - 1);
            parent.resize(std::max(nameLength, parent.size()), '_');
        }
        // Joint i takes channels 3i to 3i + 2, so chain(2) uses 0 to 5 and its channel count is 6.
        d.joints.push_back(joint(name, parent, 3 * i, 3));
    }
    d.channel_count = 3 * n;
    return d;
}

// The 'a' packet and the 'A' packets of a description, one string each.
std::vector<std::string> descriptionPackets(const AnimationData& d) {
    std::vector<std::string> out;
    BtBinaryBuffer a;
    // Counts the joints already written. Each put call goes on from it and moves it forward, which
    // is what ends the loop below.
    size_t sent = 0;
    KVRNConnection::putAnimationData(&a, d, &sent);
    out.push_back(packet(bytesOf(a)));
    while (sent < d.joints.size()) {
        BtBinaryBuffer more;
        KVRNConnection::putAdditionalJoints(&more, d, &sent);
        out.push_back(packet(bytesOf(more)));
    }
    return out;
}

// Encodes with the connection's own putFrame. Tests that need a malformed body, or bytes
// independent of that function, build the string by hand.
std::string framePacket(int id, const std::vector<float>& values, const Timecode& tc) {
    BtBinaryBuffer body;
    KVRNConnection::putFrame(&body, id, values, tc);
    return packet(bytesOf(body));
}

// ---- the client under test ----

class TestClient : public KVRNClient {
  public:
    // Holds copies, because the client reads the next frame into the same vector that it passes to
    // _frameReceived.
    struct Frame {
        int id;
        std::vector<float> values;
        Timecode timecode;
    };

    // One text for each override call, in call order, so that a test can compare a whole sequence
    // at once. The lists below keep the data behind those texts.
    std::vector<std::string> events;
    std::vector<std::string> errors;
    std::vector<AnimationData> descriptions;
    std::vector<Frame> frames;
    std::vector<MarkData> marks;
    int closed = 0;
    // Runs inside the override, after the event has been logged, while the client is still in the
    // middle of the call that raised it.
    std::function<void(const std::string&)> hook;

    uint64_t expectedJoints() const { return _expected_joints; }
    size_t pendingJoints() const { return _pending_animation_data.joints.size(); }

    // Polls until nothing is left (bounded).
    int drain() {
        int n = 0;
        // Counts polls and not events: a packet that raises nothing also makes checkForEvent
        // return true. The limit keeps a client that goes on reporting events from hanging the
        // test.
        while (n < 100000 && checkForEvent(false)) {
            ++n;
        }
        return n;
    }

  protected:
    void note(const std::string& e) {
        events.push_back(e);
        if (hook) {
            hook(e);
        }
    }
    void _connectionEstablished() override { note("established"); }
    void _connectFailed() override { note("failed"); }
    void _connectionClosed() override {
        ++closed;
        note("closed");
    }
    void _error(const char* message) override {
        // Stored before note(), so that a hook already finds the message. An error appears both
        // here and in events, where its place among the other events can be checked.
        errors.push_back(message);
        note(std::string("error:") + message);
    }
    void _animationChanged(const AnimationData& data) override {
        descriptions.push_back(data);
        note("animation:" + std::to_string(data.joints.size()) + ":" +
             std::to_string(data.channel_count));
    }
    void _onLineChanged() override { note(isOnLine() ? "online:1" : "online:0"); }
    void _streamingChanged() override { note(isStreaming() ? "streaming:1" : "streaming:0"); }
    void _retrievingChanged() override { note(isRetrieving() ? "retrieving:1" : "retrieving:0"); }
    void _attachJoint(const std::string& j, const std::string& model) override {
        note("attach:" + j + "=" + model);
    }
    void _setJointPropertyValue(const JointPropertyValue& v) override {
        note("property:" + v.joint_name + "." + v.property_name + "=" + v.value);
    }
    void _frameReceived(int id, const std::vector<float>& values, const Timecode& tc) override {
        frames.push_back(Frame{id, values, tc});
        note("frame:" + std::to_string(id));
    }
    void _markReceived(const MarkData& mark) override {
        marks.push_back(mark);
        // The type is written as its number, so an 'e' mark for frame 77 reads "mark:2:77:take 1".
        note("mark:" + std::to_string(mark.type) + ":" + std::to_string(mark.frame_id) + ":" +
             mark.name);
    }
};

// A scripted server: the test writes raw bytes to the client and reads what
// the client sends, on the test's own thread (the client never waits, so the
// two take turns).
class ScriptedServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port, &error)) << error;
        // This returns before the test accepts: the system completes a loopback connection from
        // the listen queue, so one thread can set up both ends.
        ASSERT_TRUE(client.connect(("127.0.0.1:" + std::to_string(port)).c_str()));
        ASSERT_TRUE(kvrntest::acceptWithin(listener, &raw));
        ASSERT_TRUE(raw.setNonBlocking(true));
    }
    // theExceptObj is shared by the whole process, so an error left by one test would reach the
    // next.
    void TearDown() override { theExceptObj.clear(); }

    // Writes all bytes, letting the client read while the socket is full.
    bool write(const std::string& bytes) {
        // Kept across the rounds of waitUntil, so a partial send goes on where it stopped.
        size_t done = 0;
        return waitUntil([&] {
            while (done < bytes.size()) {
                // MSG_NOSIGNAL makes a broken connection an error result instead of a signal that
                // would end the test program. MSG_DONTWAIT returns when the socket is full, so
                // that the client, on this same thread, gets its turn to read.
                ssize_t n = ::send(raw.fd(), bytes.data() + done, bytes.size() - done,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
            if (done < bytes.size()) {
                client.drain();
            }
            return done == bytes.size();
        });
    }
    // What the client sent until now, waiting until there are at least n bytes.
    std::string read(size_t n) {
        // The bytes collect over all calls and are not consumed, so each call returns everything
        // since the start of the test. If the wait runs out, the shorter string is returned and
        // the caller's comparison shows what did arrive.
        waitUntil([&] {
            char buffer[4096];
            ssize_t got;
            while ((got = ::recv(raw.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                _received.append(buffer, static_cast<size_t>(got));
            }
            return _received.size() >= n;
        });
        return _received;
    }
    // Sends the header and waits until the client has read it.
    void greet() {
        ASSERT_TRUE(write("kvrn"));
        ASSERT_TRUE(waitUntil([&] { return client.checkForEvent(false); }));
        ASSERT_TRUE(client.isConnected());
        // Drops "established", so that tests begin with an empty log and list just the events they
        // cause.
        client.events.clear();
    }
    // Sends bytes followed by a marker packet ('m') and polls until the
    // marker's event arrived, so that everything before it was handled.
    void sendThenSync(const std::string& bytes) {
        // Taken before the write, because write() may drain the client and handle packets on the
        // way.
        size_t marks = client.marks.size();
        // A start mark with a rising number. Packets are handled in order, so once its event is
        // there, those before it have been dealt with, including those that raise no event.
        std::string marker = packet(std::string("ms") + i32(++_sync) + "sync" + '\0');
        ASSERT_TRUE(write(bytes + marker));
        ASSERT_TRUE(waitUntil([&] {
            client.drain();
            return client.marks.size() > marks;
        }));
        // Nothing was sent after the marker, so its event and its mark are the last entries.
        // Removing them leaves what the test's own bytes caused.
        client.events.pop_back();
        client.marks.pop_back();
    }

    BtSocket listener;
    int port = -1;
    BtSocket raw;
    // Declared after the sockets and therefore destroyed before them, so the client's closing send
    // does not depend on sockets that are already gone.
    TestClient client;

  private:
    int _sync = 0;
    std::string _received;
};

// SetUp has already connected the socket, so this shows that isConnected() follows the header and
// not the connection itself.
TEST_F(ScriptedServerTest, NothingHappensBeforeTheHeaderThenTheHeaderIsOneEvent) {
    EXPECT_FALSE(client.checkForEvent(false));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(client.events.empty());
    ASSERT_TRUE(write("kvrn"));
    ASSERT_TRUE(waitUntil([&] { return client.checkForEvent(false); }));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.events, std::vector<std::string>{"established"});
}

TEST_F(ScriptedServerTest, InvalidHeaderClosesWithoutClosedEvent) {
    ASSERT_TRUE(write("kvrx"));
    // The poll that finds the bad header returns false, so the wait looks at the recorded errors
    // instead of the result.
    ASSERT_TRUE(waitUntil([&] {
        client.checkForEvent(false);
        return !client.errors.empty();
    }));
    EXPECT_EQ(client.errors, std::vector<std::string>{"Invalid header from server."});
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.connection().isOpen());
    // No closed event, because the connection was never established; the owner hears of it through
    // _connectFailed.
    EXPECT_EQ(client.closed, 0);
    EXPECT_FALSE(client.checkForEvent(false));
}

TEST_F(ScriptedServerTest, SplitDescriptionRaisesOneEventAfterTheLastPacket) {
    greet();
    // 300 joints with long names need one 'a' and at least one 'A'.
    AnimationData d = chain(300, 200);
    std::vector<std::string> packets = descriptionPackets(d);
    ASSERT_GE(packets.size(), 2u);
    // A frame for the previous description (none: 0 channels) between the parts.
    std::string between = framePacket(7, {}, Timecode());
    std::string first = packets[0] + between;
    // Stops before the last packet, which is held back so that the description stays incomplete
    // for the checks below.
    for (size_t i = 1; i + 1 < packets.size(); ++i) {
        first += packets[i];
    }
    sendThenSync(first);
    EXPECT_TRUE(client.descriptions.empty());
    // The total from the 'a' packet stays at 300 while joints are still being collected.
    EXPECT_EQ(client.expectedJoints(), 300u);
    ASSERT_EQ(client.frames.size(), 1u);
    // The new description is not announced yet, so the frame is still read with the old count of 0
    // channels.
    EXPECT_TRUE(client.frames[0].values.empty());

    sendThenSync(packets.back());
    ASSERT_EQ(client.descriptions.size(), 1u);
    EXPECT_EQ(client.descriptions[0].joints.size(), 300u);
    EXPECT_EQ(client.descriptions[0].channel_count, 900);
    EXPECT_EQ(client.descriptions[0].joints[299].name, d.joints[299].name);
    // 300 joints of 3 channels each. The count changes together with the event, not when the 'a'
    // packet arrives.
    EXPECT_EQ(client.channelCount(), 900);
    EXPECT_EQ(client.pendingJoints(), 0u);
    EXPECT_EQ(client.expectedJoints(), 0u);
}

TEST_F(ScriptedServerTest, SurplusOrUnrequestedJointsAreDiscardedSilently) {
    greet();
    AnimationData two = chain(2);
    // 'A' with nothing pending.
    BtBinaryBuffer more;
    size_t sent = 0;
    // Starting from 0, this 'A' carries both joints. The same bytes are sent again below, when a
    // description is pending.
    KVRNConnection::putAdditionalJoints(&more, two, &sent);
    sendThenSync(packet(bytesOf(more)));
    EXPECT_TRUE(client.descriptions.empty());
    EXPECT_EQ(client.pendingJoints(), 0u);

    // An 'a' with one of two joints, then an 'A' with two more: three pending
    // for two announced.
    AnimationData one = chain(1);
    std::string a = bytesOf([&] {
        BtBinaryBuffer b;
        size_t put = 0;
        KVRNConnection::putAnimationData(&b, one, &put);
        return b;
    }());
    // The total stands at the end of the body. Changing its last byte from 1 to 2 announces one
    // joint more than the packet holds, which keeps the client waiting.
    a[a.size() - 1] = 2;  // the total
    sendThenSync(packet(a));
    EXPECT_EQ(client.pendingJoints(), 1u);
    EXPECT_EQ(client.expectedJoints(), 2u);
    sendThenSync(packet(bytesOf(more)));
    EXPECT_TRUE(client.descriptions.empty());
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(client.pendingJoints(), 0u);
    EXPECT_EQ(client.expectedJoints(), 0u);
    // Nothing has been announced so far, so the count is still the one from the constructor.
    EXPECT_EQ(client.channelCount(), 0);

    // An empty 'A' with nothing pending must not announce an empty description
    // over the current one.
    sendThenSync(descriptionPackets(chain(1))[0]);
    ASSERT_EQ(client.descriptions.size(), 1u);
    // The length is given because the body contains zero bytes, at which a plain literal would
    // end. The two zeros are a joint count of 0.
    sendThenSync(packet(std::string("A\0\0", 3)));
    EXPECT_EQ(client.descriptions.size(), 1u);
    EXPECT_EQ(client.channelCount(), 3);
    EXPECT_TRUE(client.errors.empty());
}

TEST_F(ScriptedServerTest, MalformedDescriptionPacketsAreReported) {
    greet();
    AnimationData two = chain(2);
    std::string whole = descriptionPackets(two)[0];  // size field, then the 'a' body
    // The 'a' body with its second record cut short: the first joint stays
    // pending, the announced total is not taken.
    std::string body = whole.substr(2, whole.size() - 2 - 2 - 5);
    std::string moreBody("A\0\1\0", 4);  // one joint, its record length cut short
    const struct {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"'a' without its joints", packet(body), "Invalid animation data packet."},
        {"'a' without a joint count", packet(std::string("a\0\3", 3)),
         "Invalid animation data packet."},
        {"'A' with a broken record", packet(moreBody), "Invalid additional joints packet."},
        {"'A' without a joint count", packet("A"), "Invalid additional joints packet."},
    };
    // The cases share one connection, so each also shows that the bad packet before it did not put
    // the client out of step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.errors.clear();
        kvrntest::StderrCapture capture;
        sendThenSync(c.bytes);
        capture.finish();
        EXPECT_EQ(client.errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(client.descriptions.empty());
        // A refused packet leaves no total behind, so a later 'A' cannot complete a description
        // that was never properly begun.
        EXPECT_EQ(client.expectedJoints(), 0u);
        EXPECT_TRUE(client.isConnected());
    }
    // Then a whole description is announced as usual.
    sendThenSync(whole);
    ASSERT_EQ(client.descriptions.size(), 1u);
    // Two and not three: the joint left pending by the cut 'a' is not added to the next
    // description.
    EXPECT_EQ(client.descriptions[0].joints.size(), 2u);
}

TEST_F(ScriptedServerTest, FramesWithAndWithoutTimecode) {
    greet();
    // Frames are read by the channel count, so a description has to come first for the bodies
    // below to hold three values.
    sendThenSync(descriptionPackets(chain(1))[0]);  // 3 channels
    ASSERT_EQ(client.channelCount(), 3);
    Timecode tc;
    tc.hours = 1;
    tc.minutes = 2;
    tc.seconds = 3;
    tc.frames = 4;
    std::string values = f32(1.5f) + f32(-2.0f) + f32(3.25f);
    // Each body is the code, the id, three values and then a length byte with the timecode. A
    // length of 0 and a missing length byte both count as no timecode, which shows as hours 255; a
    // length of 2 is refused. For bodies that raise nothing, hours is not checked.
    struct Case {
        const char* what;
        std::string body;
        bool raises;
        int hours;
    } cases[] = {
        {"timecode", std::string("f") + i32(10) + values + '\4' + "\1\2\3\4", true, 1},
        {"length 0", std::string("f") + i32(11) + values + '\0', true, 255},
        {"no length byte", std::string("f") + i32(12) + values, true, 255},
        {"one value short", std::string("f") + i32(13) + f32(1.5f) + f32(-2.0f), false, 0},
        {"length 2", std::string("f") + i32(14) + values + '\2' + "\1\2", false, 0},
        {"negative id", std::string("f") + i32(-5) + values + '\0', true, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.frames.clear();
        sendThenSync(packet(c.body));
        // A refused frame is dropped without an event, and the marker sent behind it still
        // arrives.
        ASSERT_EQ(client.frames.size(), c.raises ? 1u : 0u);
        if (c.raises) {
            EXPECT_EQ(client.frames[0].values, (std::vector<float>{1.5f, -2.0f, 3.25f}));
            EXPECT_EQ(client.frames[0].timecode.hours, c.hours);
            EXPECT_EQ(client.frames[0].timecode.isPresent(), c.hours != 255);
        }
    }
    client.frames.clear();
    // The same content once more, this time written by putFrame, to show that writer and reader
    // agree.
    sendThenSync(framePacket(20, {1.0f, 2.0f, 3.0f}, tc));
    ASSERT_EQ(client.frames.size(), 1u);
    EXPECT_EQ(client.frames[0].id, 20);
    EXPECT_EQ(client.frames[0].timecode.frames, 4);
}

TEST_F(ScriptedServerTest, NoticesChangeTheFlagsInOrder) {
    greet();
    // The steps run in order on one client, and each starts from the state the last one left. The
    // first 'e' finds no mode open and raises nothing; the 'r' after 'b' ends streaming before it
    // begins retrieving.
    struct Step {
        std::string codes;
        std::vector<std::string> events;
    } steps[] = {
        {"11", {"online:1", "online:1"}},
        {"0", {"online:0"}},
        {"e", {}},
        {"b", {"streaming:1"}},
        {"r", {"streaming:0", "retrieving:1"}},
        {"b", {"retrieving:0", "streaming:1"}},
        {"e", {"streaming:0"}},
        {"r", {"retrieving:1"}},
        {"e", {"retrieving:0"}},
        {"R", {}},  // a client-to-server code: ignored
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.codes);
        std::string bytes;
        for (char c : s.codes) {
            bytes += packet(std::string(1, c));
        }
        client.events.clear();
        kvrntest::StderrCapture capture;
        sendThenSync(bytes);
        std::string err = capture.finish();
        EXPECT_EQ(client.events, s.events);
        // Holds after every step, also after those that change directly from one mode to the
        // other.
        EXPECT_FALSE(client.isStreaming() && client.isRetrieving());
        // Two events mark the step that switched modes. The later 'r' starts from idle, raises one
        // event and needs no message.
        if (s.codes == "r" && s.events.size() == 2) {
            EXPECT_NE(err.find("Begin retrieving received while streaming.\n"), std::string::npos);
        }
        if (s.codes == "b" && s.events.size() == 2) {
            EXPECT_NE(err.find("Begin streaming received while retrieving.\n"), std::string::npos);
        }
    }
}

TEST_F(ScriptedServerTest, MarksAttachmentsAndProperties) {
    greet();
    kvrntest::StderrCapture capture;
    // Seven packets, four events: the mark of type 'x' is dropped, and the attachment and the
    // property without their closing zero bytes are reported on stderr. An empty model name is a
    // valid attachment. Lengths are given where a literal contains zero bytes.
    sendThenSync(packet(std::string("me") + i32(77) + "take 1" + '\0') +
                 packet(std::string("mx") + i32(1) + "bad" + '\0') +
                 packet(std::string("jHips\0Model:Hips\0", 17)) +
                 packet(std::string("jHips\0\0", 7)) + packet(std::string("jHips", 5)) +
                 packet(std::string("pHips\0Colour\0red\0", 17)) +
                 packet(std::string("pHips\0Colour", 12)));
    std::string err = capture.finish();
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"mark:2:77:take 1", "attach:Hips=Model:Hips",
                                        "attach:Hips=", "property:Hips.Colour=red"}));
    EXPECT_NE(err.find("Invalid joint attach packet\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid joint property packet\n"), std::string::npos);
}

TEST_F(ScriptedServerTest, InvalidPacketSizeIsReportedAndTheConnectionStays) {
    greet();
    // A size field of 0 with no body. The marker behind it is still read as a packet, so the
    // client stays in step with the stream.
    sendThenSync(std::string("\0\0", 2));
    EXPECT_EQ(client.errors, std::vector<std::string>{"Invalid packet received from server."});
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.closed, 0);
}

TEST_F(ScriptedServerTest, EndOfStreamDisconnectsOnce) {
    greet();
    // Both flags are raised first, so that the checks below show them being lowered by the
    // disconnection.
    sendThenSync(packet("1") + packet("b"));
    ASSERT_TRUE(client.isOnLine() && client.isStreaming());
    kvrntest::StderrCapture capture;
    raw.close();
    ASSERT_TRUE(waitUntil([&] {
        client.drain();
        return client.closed > 0;
    }));
    std::string err = capture.finish();
    EXPECT_NE(err.find("Disconnecting client because the socket got EOF\n"), std::string::npos);
    EXPECT_EQ(client.closed, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isOnLine());
    EXPECT_FALSE(client.isStreaming());
    EXPECT_FALSE(client.isRetrieving());
    // disconnect() also lowers the header flag, so further polls stop at the header stage and do
    // not disconnect a second time.
    EXPECT_FALSE(client.checkForEvent(false));
    EXPECT_EQ(client.closed, 1);
}

// The packets each request puts on the wire, in the order sent.
TEST_F(ScriptedServerTest, RequestsSendTheirPackets) {
    greet();
    EXPECT_TRUE(client.beginStreaming());
    EXPECT_TRUE(client.endStreaming());
    EXPECT_TRUE(client.beginRetrieving());
    EXPECT_TRUE(client.endRetrieving());
    EXPECT_TRUE(client.goOnLine());
    EXPECT_TRUE(client.goOffLine());
    EXPECT_TRUE(client.flush());
    EXPECT_TRUE(client.save("take"));
    EXPECT_TRUE(client.sendMark(KVRNClass::MarkStart, -3, "mb record"));
    EXPECT_TRUE(client.jointAttached("Hips", ""));
    EXPECT_TRUE(client.ackFrame(258));
    // 3 is neither of the two mark types, so the request is refused before anything is sent and
    // adds nothing to the expected bytes.
    EXPECT_FALSE(client.sendMark(static_cast<KVRNClass::MarkType>(3), 1, "x"));
    // Both end requests put the same "e" on the wire. The id 258 is 1 × 256 + 2, so its two low
    // bytes differ and a wrong byte order would show.
    std::string expected = packet("b") + packet("e") + packet("r") + packet("e") + packet("1") +
                           packet("0") + packet("R") + packet(std::string("stake") + '\0') +
                           packet(std::string("ms") + i32(-3) + "mb record" + '\0') +
                           packet(std::string("jHips\0\0", 7)) + packet("F" + i32(258));
    // read() returns all bytes received, so the comparison covers the order of the packets and any
    // surplus that has arrived by then.
    EXPECT_EQ(read(expected.size()), expected);
    // Requests change no state; the refused mark kept the connection.
    EXPECT_FALSE(client.isStreaming());
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.errors.empty());
}

TEST_F(ScriptedServerTest, FailedRequestReportsAndDisconnects) {
    greet();
    // Shutting down the client's own sending side makes the next send fail at once, without
    // depending on when the peer's closing would be noticed.
    ASSERT_EQ(shutdown(client.connection().socket().fd(), SHUT_WR), 0);
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(client.beginStreaming());
    std::string err = capture.finish();
    ASSERT_EQ(client.errors.size(), 1u);
    // rfind with position 0 tests for a prefix; the system's error text follows and is left open.
    EXPECT_EQ(client.errors[0].rfind("Error sending data on socket: ", 0), 0u) << client.errors[0];
    EXPECT_NE(err.find("packet send error\n"), std::string::npos);
    EXPECT_NE(err.find("Disconnecting client because the send failed\n"), std::string::npos);
    EXPECT_EQ(client.closed, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

// Bytes still queued when the socket breaks fail at the next poll's flush;
// that is a failed send, not a quiet "nothing to read".
TEST_F(ScriptedServerTest, FailedFlushOfQueuedBytesDisconnects) {
    greet();
    // A small buffer and long names fill the connection quickly, since the test reads nothing. The
    // loop ends at the first save that leaves bytes queued, after 200 saves at most.
    client.connection().socket().setSendBufferSize(4096);
    std::string name(60000, 'n');
    for (int i = 0; i < 200 && client.connection().writeBufferIsEmpty(); ++i) {
        // A request whose bytes are merely queued counts as sent, so its failure can show no
        // earlier than a later flush.
        ASSERT_TRUE(client.save(name.c_str()));
    }
    ASSERT_FALSE(client.connection().writeBufferIsEmpty());
    ASSERT_EQ(shutdown(client.connection().socket().fd(), SHUT_WR), 0);
    kvrntest::StderrCapture capture;
    // The poll sends the queued bytes before it reads. The newly recorded exception is what tells
    // the client that the send failed, and true reports the disconnection.
    EXPECT_TRUE(client.checkForEvent(false));
    std::string err = capture.finish();
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].rfind("Error sending data on socket: ", 0), 0u) << client.errors[0];
    EXPECT_NE(err.find("Disconnecting client because the send failed\n"), std::string::npos);
    EXPECT_EQ(client.closed, 1);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

// ackFrame and jointAttached only return false; the recorded error must not
// stay behind to fail later sends, and the dead connection is noticed.
TEST_F(ScriptedServerTest, FailedAckLeavesNoErrorAndIsNoticedNextPoll) {
    greet();
    ASSERT_EQ(shutdown(client.connection().socket().fd(), SHUT_WR), 0);
    kvrntest::StderrCapture capture;
    EXPECT_FALSE(client.ackFrame(5));
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    EXPECT_TRUE(client.errors.empty());
    // The failed send closed the socket, but the owner has not been told; the client still counts
    // as connected until the next poll.
    EXPECT_EQ(client.closed, 0);
    // The header flag is still set while the socket is closed. The poll recognises this pair,
    // disconnects and returns true.
    EXPECT_TRUE(client.checkForEvent(false));
    std::string err = capture.finish();
    EXPECT_NE(err.find("Disconnecting client because the send failed\n"), std::string::npos);
    EXPECT_EQ(client.closed, 1);
    EXPECT_FALSE(client.isConnected());
}

// A server that stops in the middle of a packet costs the poll at most the
// connection's read time-out, then the client disconnects.
TEST_F(ScriptedServerTest, StalledPacketIsBoundedByTheReadTimeout) {
    greet();
    client.connection().setReadTimeoutMs(150);
    std::string frame = framePacket(1, {}, Timecode());
    kvrntest::PeerScript script;
    script.bytes = frame;
    script.stallAt = 3;  // size field and the code only
    ScriptedPeer peer(raw);
    kvrntest::StderrCapture capture;
    peer.send(script);
    ASSERT_TRUE(peer.waitStalled());
    auto start = Clock::now();
    // Not waiting applies to the start of a packet. Once its first bytes are there, the rest is
    // read with the time-out, so this call does block for a while.
    bool handled = client.checkForEvent(false);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string err = capture.finish();
    EXPECT_TRUE(handled);
    EXPECT_EQ(client.closed, 1);
    EXPECT_TRUE(client.frames.empty());
    // The upper bound is wide, to allow for a busy machine. The lower one sits somewhat under the
    // 150 set above and shows that the client did wait for the rest.
    EXPECT_LT(ms, 5000.0);
    EXPECT_GE(ms, 100.0);
    EXPECT_NE(err.find("Disconnecting client because the socket got EOF\n"), std::string::npos);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(ScriptedServerTest, StalledHeaderIsBoundedByTheReadTimeout) {
    client.connection().setReadTimeoutMs(150);
    kvrntest::PeerScript script;
    script.bytes = "kvrn";
    script.stallAt = 2;
    ScriptedPeer peer(raw);
    kvrntest::StderrCapture capture;
    peer.send(script);
    ASSERT_TRUE(peer.waitStalled());
    auto start = Clock::now();
    // Half a header has arrived, so the call waits for the other half until the time-out. It then
    // returns false although an error was raised, as for any failed header.
    EXPECT_FALSE(client.checkForEvent(false));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    capture.finish();
    EXPECT_LT(ms, 5000.0);
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.connection().isOpen());
}

TEST_F(ScriptedServerTest, DisconnectByTheOwnerKeepsTheChannelCount) {
    greet();
    // Two joints of 3 channels give the count of 6, and the "1" raises a flag for disconnect() to
    // lower.
    sendThenSync(descriptionPackets(chain(2))[0] + packet("1"));
    ASSERT_EQ(client.channelCount(), 6);
    client.disconnect();
    EXPECT_EQ(client.closed, 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isOnLine());
    EXPECT_EQ(client.channelCount(), 6);
}

TEST(KVRNClient, ConnectFailureIsReportedAndCleared) {
    // A port bound but not listening refuses connections.
    BtSocket closed;
    ASSERT_TRUE(closed.create());
    // Port 0 lets the system choose a free port. The socket stays bound during the test, so no
    // other program can start listening there.
    ASSERT_TRUE(closed.bind("127.0.0.1", 0));
    int port = closed.localPort();
    TestClient client;
    std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(client.connect(address.c_str()));
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0], "Error connecting to 127.0.0.1 on port " + std::to_string(port) +
                                    ": Connection refused");
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    EXPECT_FALSE(client.isConnected());
    // connect() has reported the refusal itself and kept nothing for later, so the poll has
    // nothing to add.
    EXPECT_FALSE(client.checkForEvent(false));
}

// The attempt of beginConnect ends in later polls, each of which returns at once.
TEST(KVRNClient, BeginConnectCompletesInLaterPolls) {
    BtSocket listener;
    int port = 0;
    std::string error;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port, &error)) << error;
    TestClient client;
    std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(client.beginConnect(address.c_str()));
    // A loopback connection may be complete before beginConnect returns, so both states are
    // accepted.
    EXPECT_TRUE(client.isConnecting() || client.connection().isOpen());
    BtSocket raw;
    ASSERT_TRUE(kvrntest::acceptWithin(listener, &raw));
    ASSERT_EQ(raw.send(reinterpret_cast<const unsigned char*>("kvrn"), 4), 4);
    long long slowest_ms = 0;
    ASSERT_TRUE(waitUntil([&] {
        auto start = Clock::now();
        client.checkForEvent(false);
        // Keeps the longest single poll: the point is that none of them blocks, not how long the
        // whole attempt takes.
        slowest_ms = std::max<long long>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        return client.isConnected();
    }));
    EXPECT_LT(slowest_ms, 50);
    EXPECT_FALSE(client.isConnecting());
    EXPECT_EQ(client.events, std::vector<std::string>{"established"});

    // A server that closes before its header: the attempt failed.
    TestClient early;
    ASSERT_TRUE(early.beginConnect(address.c_str()));
    BtSocket raw2;
    ASSERT_TRUE(kvrntest::acceptWithin(listener, &raw2));
    raw2.close();
    ASSERT_TRUE(waitUntil([&] {
        early.checkForEvent(false);
        return !early.events.empty();
    }));
    // Only the last event is compared, because an error message comes before it. The closed count
    // stays at 0, since the connection was never established.
    EXPECT_EQ(early.events.back(), "failed");
    EXPECT_EQ(early.closed, 0);
    EXPECT_FALSE(early.connection().isOpen());
}

TEST(KVRNClient, BeginConnectReportsARefusalInAPollAndABadAddressAtOnce) {
    BtSocket closed;
    ASSERT_TRUE(closed.create());
    ASSERT_TRUE(closed.bind("127.0.0.1", 0));
    int port = closed.localPort();
    TestClient client;
    std::string address = "127.0.0.1:" + std::to_string(port);
    // Whether the system refuses inside connect or a moment later, the
    // attempt is under way until a poll reports it.
    ASSERT_TRUE(client.beginConnect(address.c_str()));
    EXPECT_TRUE(client.events.empty());
    ASSERT_TRUE(waitUntil([&] {
        client.checkForEvent(false);
        return !client.events.empty();
    }));
    // The same message that connect() gives, followed by "failed", whichever way the system
    // refused.
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"error:Error connecting to 127.0.0.1 on port " +
                                            std::to_string(port) + ": Connection refused",
                                        "failed"}));
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    EXPECT_FALSE(client.isConnecting());
    EXPECT_FALSE(client.checkForEvent(false));

    TestClient bad;
    // The port is not a number, so no attempt begins: the error comes within the call, the result
    // is false and no "failed" follows.
    EXPECT_FALSE(bad.beginConnect("127.0.0.1:x"));
    EXPECT_EQ(bad.events, std::vector<std::string>{"error:Error connecting to 127.0.0.1:x: invalid "
                                                   "address (expected host or host:port)"});
    EXPECT_FALSE(theExceptObj.exceptionOccurred());

    // disconnect ends an attempt under way, as it ends a connection.
    BtSocket listener;
    int open_port = 0;
    std::string error;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &open_port, &error)) << error;
    TestClient stopped;
    ASSERT_TRUE(stopped.beginConnect(("127.0.0.1:" + std::to_string(open_port)).c_str()));
    stopped.disconnect();
    EXPECT_FALSE(stopped.isConnecting());
    EXPECT_FALSE(stopped.connection().isOpen());
    // An attempt ended by the owner raises "closed" and not "failed", and no error.
    EXPECT_EQ(stopped.events, std::vector<std::string>{"closed"});
}

// ---- against a real server ----

TEST(KVRNClientWithServer, GreetingEventsComeInOrder) {
    kvrntest::QuietServer server;
    server.description = chain(3);
    // Attachments and properties are listed out of order on purpose: the expected events below
    // come sorted by joint name, and by property name within a joint.
    server.attachments = {{"j1______", "Model:B"}, {"j0______", "Model:A"}};
    server.properties["j2______"] = {{"b", "2"}, {"a", "1"}};
    server.properties["j0______"] = {{"z", "26"}};
    ASSERT_TRUE(server.listen());
    // The on-line notice ends the greeting, so waiting for isOnLine() means that everything before
    // it has been handled.
    server.setIsOnLine(true);
    TestClient client;
    ASSERT_TRUE(client.connect(server.address().c_str()));
    // Server and client share this thread, so each round polls both; waiting in either one would
    // stop the other.
    ASSERT_TRUE(waitUntil([&] {
        server.checkForEvent(false);
        client.drain();
        return client.isOnLine();
    }));
    EXPECT_EQ(client.events, (std::vector<std::string>{
                                 "established", "animation:3:9", "attach:j0______=Model:A",
                                 "attach:j1______=Model:B", "property:j0______.z=26",
                                 "property:j2______.a=1", "property:j2______.b=2", "online:1"}));
}

TEST(KVRNClientWithServer, DescriptionWithoutChannelsIsLeftOut) {
    kvrntest::QuietServer server;
    server.description = chain(2);
    // The joints stay in place; a channel count of 0 alone makes the server leave out the
    // description, while the attachment is still sent.
    server.description.channel_count = 0;
    server.attachments = {{"j0______", "M"}};
    ASSERT_TRUE(server.listen());
    TestClient client;
    ASSERT_TRUE(client.connect(server.address().c_str()));
    ASSERT_TRUE(waitUntil([&] {
        server.checkForEvent(false);
        client.drain();
        return client.events.size() >= 2;
    }));
    // The wait ends at the second event, so one more drain picks up a surplus event that has
    // already arrived and would break the comparison.
    client.drain();
    EXPECT_EQ(client.events, (std::vector<std::string>{"established", "attach:j0______=M"}));
}

// The client's events may call its requests and disconnect it.
TEST(KVRNClientWithServer, EventsMayDisconnect) {
    kvrntest::QuietServer server;
    server.description = chain(1);
    ASSERT_TRUE(server.listen());
    TestClient client;
    client.hook = [&](const std::string& e) {
        if (e.rfind("animation:", 0) == 0) {
            // Called in the middle of _checkAnimationComplete, which goes on afterwards to reset
            // the pending description. That step must stay harmless for a client that is no longer
            // connected.
            client.disconnect();
        }
    };
    ASSERT_TRUE(client.connect(server.address().c_str()));
    ASSERT_TRUE(waitUntil([&] {
        server.checkForEvent(false);
        client.drain();
        return client.closed == 1;
    }));
    EXPECT_EQ(client.events, (std::vector<std::string>{"established", "animation:1:3", "closed"}));
    // The count was set before the event was raised, and disconnecting does not reset it.
    EXPECT_EQ(client.channelCount(), 3);
}

// A second connect drops the first connection quietly and reads the new
// server's header as a header, not as a packet.
TEST(KVRNClientWithServer, ConnectWhileConnectedStartsAfresh) {
    kvrntest::QuietServer first;
    kvrntest::QuietServer second;
    first.description = chain(1);
    second.description = chain(2);
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    // Puts the client on line at the first server, so that the second connect has a flag to lower.
    first.setIsOnLine(true);
    TestClient client;
    ASSERT_TRUE(client.connect(first.address().c_str()));
    ASSERT_TRUE(waitUntil([&] {
        first.checkForEvent(false);
        client.drain();
        return client.isOnLine();
    }));
    client.events.clear();
    ASSERT_TRUE(client.connect(second.address().c_str()));
    // Checked before any poll: connect() itself lowers the flags, and the new header has not been
    // read yet.
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isOnLine());
    ASSERT_TRUE(waitUntil([&] {
        second.checkForEvent(false);
        client.drain();
        // The list still holds the first server's description, so a size of 2 means that the
        // second server's has arrived.
        return client.descriptions.size() == 2;
    }));
    EXPECT_EQ(client.events, (std::vector<std::string>{"established", "animation:2:6"}));
    EXPECT_EQ(client.closed, 0);
    EXPECT_TRUE(client.errors.empty());
}

}  // namespace
