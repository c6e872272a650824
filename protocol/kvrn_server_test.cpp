// KVRNServer with real KVRNClients and raw sockets over loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/btexcept.h"
#include "protocol/kvrn.h"
#include "testing/loopback.h"
#include "testing/stderr_capture.h"
#include "testing/wire_bytes.h"

namespace {

using kvrntest::bytesOf;
using kvrntest::i32;
using kvrntest::packet;
using kvrntest::str;
using kvrntest::waitUntil;
using Clock = std::chrono::steady_clock;

typedef KVRNClass::AnimationData AnimationData;
typedef KVRNClass::JointData JointData;
typedef KVRNClass::Timecode Timecode;

// ---- bytes ----

// The bodies of the packets in bytes (after any header), in order.
std::vector<std::string> bodies(const std::string& bytes) {
    // Each packet is a two-byte size, high byte first, followed by that many bytes. For the bytes
    // 0, 1, 'e' the size is 1, the body is "e" and the next packet would start at 3. The casts
    // keep a byte of 0x80 or more from turning negative where char is signed.
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        size_t n = (static_cast<unsigned char>(bytes[at]) << 8) |
                   static_cast<unsigned char>(bytes[at + 1]);
        if (at + 2 + n > bytes.size()) {
            // A packet whose last bytes have not arrived is left out rather than cut short, so a
            // test can keep calling this on a growing string until the packets it waits for are
            // whole.
            break;
        }
        out.push_back(bytes.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

// Builds a line of n joints in which each joint after j0 hangs below the one before it. Every
// joint gets three rotations on axes 1 to 3, and joint i uses channels 3i to 3i+2. chain(2)
// therefore has 6 channels and chain(32) has 96, and a test's frames must carry exactly that many
// values or sendFrame refuses them.
AnimationData chain(int n) {
    AnimationData d;
    for (int i = 0; i < n; ++i) {
        JointData j;
        j.name = "j" + std::to_string(i);
        if (i > 0) {
            j.parent_name = "j" + std::to_string(i - 1);
        }
        for (int c = 0; c < 3; ++c) {
            KVRNClass::Transform t;
            t.type = KVRNClass::Rotation;
            t.axis = static_cast<KVRNClass::Axis>(c + 1);
            t.channel = static_cast<int16_t>(3 * i + c);
            j.transforms.push_back(t);
        }
        d.joints.push_back(j);
    }
    d.channel_count = 3 * n;
    return d;
}

// The expected bytes come from putAnimationData itself. Comparing against them shows that the
// description is sent and at which place, not that its encoding is right. The count in put is
// required by the call but not used here.
std::string descriptionBody(const AnimationData& d) {
    BtBinaryBuffer b;
    size_t put = 0;
    KVRNConnection::putAnimationData(&b, d, &put);
    return bytesOf(b);
}

// ---- the two ends ----

class TestServer : public KVRNServer {
  public:
    // What the server hands to new clients. Tests change data, attachments and properties before a
    // client connects, because the greeting is built from what _getAnimationData returns. The six
    // channels of chain(2) are why most frames below hold six values.
    AnimationData data = chain(2);
    JointAttachments attachments;
    JointPropertyValues properties;
    std::vector<std::string> events;
    std::vector<std::string> errors;
    std::vector<MarkData> marks;
    // Runs after an event was noted; may call back into the server.
    std::function<void(const std::string&)> hook;

    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Clients learn the number through listeningPort(), directly or by way of address().
    bool listen() { return _startListeningOnPort(0, "127.0.0.1"); }
    bool listenOn(int port) { return _startListeningOnPort(port, "127.0.0.1"); }
    std::string address() const { return "127.0.0.1:" + std::to_string(listeningPort()); }
    // Accepted sockets inherit the listener's buffer sizes.
    void smallSendBuffers() { _listen_socket.setSendBufferSize(4096); }
    // Returns the server's own entry, not a copy, so tests can reach its flags and socket and
    // compare identities. Positions shift when an earlier client is dropped, and the pointer must
    // not be followed once its client has left the list.
    ClientData* client(size_t i) { return i < _clients.size() ? _clients[i] : nullptr; }
    ClientData* retrievingClient() const { return _retrieving_client; }
    ClientData* master() { return _masterClient(); }
    // Handles events without waiting until none is left and returns how many there were. The bound
    // of 1000 keeps a server that finds new work each time from trapping the test; callers that
    // need more call again.
    int steps() {
        int n = 0;
        while (n < 1000 && checkForEvent(false)) {
            ++n;
        }
        return n;
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    int count(const std::string& e) const {
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }

  protected:
    // The event is recorded before the hook runs, so a hook that calls back into the server adds
    // its events after the one that triggered it, and the list shows the true nesting.
    void note(const std::string& e) {
        events.push_back(e);
        if (hook) {
            hook(e);
        }
    }
    void _firstClientConnected() override { note("first"); }
    void _lastClientDisconnected() override { note("last"); }
    void _error(const char* message) override {
        // Stored before note(), so a hook reacting to "error" already finds the message in errors.
        errors.push_back(message);
        note("error");
    }
    void _getAnimationData(AnimationData& d, JointAttachments& a, JointPropertyValues& p) override {
        // The server must pass in empty containers. An operation that only adds entries would
        // otherwise mix old ones into the new description.
        EXPECT_TRUE(d.joints.empty() && a.empty() && p.empty());
        d = data;
        a = attachments;
        p = properties;
    }
    void _startStreaming() override { note("startStreaming"); }
    void _stopStreaming() override { note("stopStreaming"); }
    void _startRetrieving() override { note("startRetrieving"); }
    void _stopRetrieving() override { note("stopRetrieving"); }
    void _markReceived(const MarkData& mark) override {
        marks.push_back(mark);
        note("mark");
    }
    void _jointAttachmentsChanged() override { note("attachments"); }
    void _onLineRequested(bool on) override { note(on ? "onLine:1" : "onLine:0"); }
    void _save(const std::string& name) override { note("save:" + name); }
    void _flush() override { note("flush"); }
};

// A real client whose callbacks turn into strings in one list, so a test can compare the order of
// different kinds of notice with a single expectation. Frames and marks are kept in lists of their
// own and do not show up in events, which lets tests count events exactly while marks or frames
// arrive.
class TestClient : public KVRNClient {
  public:
    std::vector<std::string> events;
    std::vector<int> frames;
    std::vector<MarkData> marks;
    // A counter besides the "closed" event, so tests can tell one notice from a repeated one, even
    // after they have cleared events.
    int closed = 0;

    // Handles what has arrived without waiting. The bound is far higher than the server's 1000
    // because some tests send thousands of frames to one client.
    int drain() {
        int n = 0;
        while (n < 100000 && checkForEvent(false)) {
            ++n;
        }
        return n;
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }

  protected:
    void _connectionEstablished() override { events.push_back("established"); }
    void _connectionClosed() override {
        ++closed;
        events.push_back("closed");
    }
    void _error(const char* m) override { events.push_back(std::string("error:") + m); }
    void _animationChanged(const AnimationData& d) override {
        events.push_back("animation:" + std::to_string(d.joints.size()));
    }
    // The text is taken from isOnLine() inside the callback, so "online:1" also shows that the
    // client's state was already updated when it was told.
    void _onLineChanged() override { events.push_back(isOnLine() ? "online:1" : "online:0"); }
    void _streamingChanged() override {
        events.push_back(isStreaming() ? "streaming:1" : "streaming:0");
    }
    void _retrievingChanged() override {
        events.push_back(isRetrieving() ? "retrieving:1" : "retrieving:0");
    }
    void _attachJoint(const std::string& j, const std::string& m) override {
        events.push_back("attach:" + j + "=" + m);
    }
    void _setJointPropertyValue(const JointPropertyValue& v) override {
        events.push_back("property:" + v.joint_name + "." + v.property_name + "=" + v.value);
    }
    void _frameReceived(int id, const std::vector<float>&, const Timecode&) override {
        frames.push_back(id);
    }
    void _markReceived(const MarkData& mark) override { marks.push_back(mark); }
};

// A connected socket the test drives by hand, from the test thread.
class RawClient {
  public:
    bool connect(int port) {
        if (!_socket.create() || !_socket.connect("127.0.0.1", port, 5000)) {
            // Failure is reported through the return value. Clearing the shared error object keeps
            // it from being taken for a server error by a later exceptionOccurred() check.
            theExceptObj.clear();
            return false;
        }
        return _socket.setNonBlocking(true);
    }
    void write(const std::string& bytes) {
        // The socket is non-blocking, so a single call has to take all the bytes; a short send
        // fails the check. MSG_NOSIGNAL turns a write to a closed connection into an error return
        // instead of a signal that would end the test program. A failed assertion leaves only this
        // function, not the calling test.
        ASSERT_EQ(::send(_socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything received so far.
    const std::string& received() {
        char buffer[65536];
        ssize_t n;
        // Reads until the socket has nothing more to give, the peer has closed or an error occurs.
        // The bytes are added to those of earlier calls, so the result grows over the life of the
        // connection, and tests remember its size to look at what came later.
        while ((n = ::recv(_socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            _received.append(buffer, static_cast<size_t>(n));
        }
        return _received;
    }
    // The packet bodies received after the header.
    std::vector<std::string> packets() {
        const std::string& r = received();
        // The first four bytes are the "kvrn" header, which has no size field. Reading it as a
        // packet would put every later body out of step, so nothing is returned until it is
        // complete.
        return r.size() >= 4 ? bodies(r.substr(4)) : std::vector<std::string>();
    }
    BtSocket& socket() { return _socket; }

  private:
    BtSocket _socket;
    std::string _received;
};

// Server and clients share the test's thread, so nothing moves unless a test polls both ends;
// pump() and settle() do that. A test waits for a condition with pump(), and calls settle() when
// it must show that something did not happen. Clients are declared after the server and so are
// destroyed before it.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }
    // theExceptObj is not part of the fixture, so an error left in it would carry over into the
    // next test of the same process.
    void TearDown() override { theExceptObj.clear(); }

    // Polls the server and every client until cond holds (bounded).
    bool pump(const std::function<bool()>& cond) {
        // One round lets the server handle requests, then lets the clients read the answers, then
        // asks cond. Raw clients are not in the list: their bytes are read when cond itself calls
        // received() or packets(). A false result means that time ran out.
        return waitUntil([&] {
            server.steps();
            for (auto& c : clients) {
                c->drain();
            }
            return cond();
        });
    }
    // A new real client, accepted and greeted.
    TestClient& addClient() {
        // The vector holds pointers, so the reference returned here stays good when later clients
        // make the vector grow.
        clients.emplace_back(new TestClient);
        TestClient& c = *clients.back();
        size_t before = server.clientCount();
        EXPECT_TRUE(c.connect(server.address().c_str()));
        // Both ends are checked: a client can be connected by the system before the server has
        // accepted it. The count is compared with the one taken before connecting, so no other
        // client may be leaving at the same time.
        EXPECT_TRUE(pump([&] { return c.isConnected() && server.clientCount() > before; }));
        settle();  // the whole greeting
        return c;
    }
    std::unique_ptr<RawClient> addRaw() {
        std::unique_ptr<RawClient> raw(new RawClient);
        // Waits for the server to accept, not for the greeting to arrive. A test that counts
        // packets has to wait for the greeting itself.
        size_t before = server.clientCount();
        EXPECT_TRUE(raw->connect(server.listeningPort()));
        EXPECT_TRUE(pump([&] { return server.clientCount() > before; }));
        return raw;
    }
    // Lets whatever is in flight be handled: polls until nothing happened for
    // a few rounds (bounded).
    void settle() {
        // Bytes on their way through the loopback can be missed by one poll, so a single empty
        // round proves little. An event on either end sets the count back to zero.
        int quiet = 0;
        waitUntil([&] {
            int n = server.steps();
            for (auto& c : clients) {
                n += c->drain();
            }
            quiet = n == 0 ? quiet + 1 : 0;
            return quiet >= 5;
        });
    }

    TestServer server;
    std::vector<std::unique_ptr<TestClient>> clients;
};

// ---- greeting ----

TEST_F(ServerTest, GreetingPacketsInOrder) {
    // The entries are given out of order on purpose: j1 before j0 and y before x. The expected
    // packets are sorted by name, which shows that the order on the wire does not depend on the
    // order of assignment.
    server.attachments = {{"j1", "B"}, {"j0", "A"}};
    server.properties["j1"] = {{"y", "2"}, {"x", "1"}};
    server.properties["j0"] = {{"w", "0"}};
    server.setIsOnLine(true);
    std::unique_ptr<RawClient> raw = addRaw();
    std::vector<std::string> expected = {descriptionBody(server.data),
                                         "j" + str("j0") + str("A"),
                                         "j" + str("j1") + str("B"),
                                         "p" + str("j0") + str("w") + str("0"),
                                         "p" + str("j1") + str("x") + str("1"),
                                         "p" + str("j1") + str("y") + str("2"),
                                         "1"};
    ASSERT_TRUE(waitUntil([&] { return raw->packets().size() >= expected.size(); }));
    EXPECT_EQ(raw->received().substr(0, 4), "kvrn");
    EXPECT_EQ(raw->packets(), expected);
    EXPECT_EQ(server.events, std::vector<std::string>{"first"});
    // The server keeps the description it sent with each client; the next test shows that it stays
    // empty when none was sent.
    EXPECT_EQ(server.client(0)->animation_data.joints.size(), 2u);
}

// With no channels the description packet is left out, and while the server is off line there is
// no on-line notice either. Attachments and properties are still sent. The settle() before the
// comparison gives an unwanted extra packet time to appear.
TEST_F(ServerTest, GreetingWithoutChannelsOrOnLineNotice) {
    server.data.channel_count = 0;
    server.attachments = {{"j0", "A"}};
    server.properties["j0"] = {{"w", "0"}};
    std::unique_ptr<RawClient> raw = addRaw();
    std::vector<std::string> expected = {"j" + str("j0") + str("A"),
                                         "p" + str("j0") + str("w") + str("0")};
    ASSERT_TRUE(waitUntil([&] { return raw->packets().size() >= expected.size(); }));
    settle();
    EXPECT_EQ(raw->received().substr(0, 4), "kvrn");
    EXPECT_EQ(raw->packets(), expected);
    EXPECT_TRUE(server.client(0)->animation_data.joints.empty());
}

TEST_F(ServerTest, FirstAndLastClient) {
    TestClient& a = addClient();
    TestClient& b = addClient();
    EXPECT_EQ(server.events, std::vector<std::string>{"first"});
    a.disconnect();
    ASSERT_TRUE(pump([&] { return server.clientCount() == 1; }));
    EXPECT_FALSE(server.has("last"));
    size_t left = 0;
    // The count is taken inside the event, which shows that the departing client has already left
    // the list when _lastClientDisconnected runs.
    server.hook = [&](const std::string& e) {
        if (e == "last") {
            left = server.clientCount();
        }
    };
    b.disconnect();
    ASSERT_TRUE(pump([&] { return server.has("last"); }));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(server.count("last"), 1);
    EXPECT_EQ(server.count("first"), 1);
}

// ---- streaming ----

TEST_F(ServerTest, BeginWhileOffLineIsAnsweredThenOnLineStartsFrames) {
    TestClient& c = addClient();
    c.beginStreaming();
    // The greeting of an off-line server holds no on-line notice, so this "online:0" can only be
    // the answer to the begin request. The wish is kept in wants_streaming while streaming stays
    // false.
    ASSERT_TRUE(pump([&] { return c.has("online:0"); }));
    EXPECT_TRUE(server.client(0)->wants_streaming);
    EXPECT_FALSE(server.client(0)->streaming);
    EXPECT_FALSE(server.isStreaming());
    EXPECT_FALSE(server.has("startStreaming"));
    server.sendFrame(1, {1, 2, 3, 4, 5, 6}, Timecode());
    settle();
    EXPECT_TRUE(c.frames.empty());

    c.events.clear();
    server.setIsOnLine(true);
    ASSERT_TRUE(pump([&] { return c.isStreaming(); }));
    EXPECT_EQ(c.events, (std::vector<std::string>{"online:1", "streaming:1"}));
    EXPECT_TRUE(server.isStreaming());
    // Switching the on-line state calls no streaming operation.
    EXPECT_FALSE(server.has("startStreaming"));
    server.sendFrame(2, {1, 2, 3, 4, 5, 6}, Timecode());
    ASSERT_TRUE(pump([&] { return !c.frames.empty(); }));
    // Frame 1, sent while the client was not streaming, does not turn up later either: it was
    // discarded, not queued.
    EXPECT_EQ(c.frames, std::vector<int>{2});

    c.events.clear();
    server.setIsOnLine(false);
    ASSERT_TRUE(pump([&] { return c.events.size() >= 2; }));
    // Going off line mirrors going on line: streaming ends before the off-line notice, so a client
    // is not told of an off-line server while it still counts as streaming. The wish survives.
    EXPECT_EQ(c.events, (std::vector<std::string>{"streaming:0", "online:0"}));
    EXPECT_FALSE(server.isStreaming());
    EXPECT_TRUE(server.client(0)->wants_streaming);
}

// The start and stop operations follow the first and the last streaming client, not each request:
// b's begin adds no second "startStreaming", and a's end brings no "stopStreaming" while b still
// streams.
TEST_F(ServerTest, StreamingStartsWithTheFirstAndStopsWithTheLast) {
    server.setIsOnLine(true);
    TestClient& a = addClient();
    TestClient& b = addClient();
    a.beginStreaming();
    ASSERT_TRUE(pump([&] { return a.isStreaming(); }));
    EXPECT_EQ(server.count("startStreaming"), 1);
    b.beginStreaming();
    ASSERT_TRUE(pump([&] { return b.isStreaming(); }));
    EXPECT_EQ(server.count("startStreaming"), 1);

    server.sendFrame(5, {0, 0, 0, 0, 0, 0}, Timecode());
    ASSERT_TRUE(pump([&] { return a.frames.size() == 1 && b.frames.size() == 1; }));

    a.endStreaming();
    ASSERT_TRUE(pump([&] { return !a.isStreaming(); }));
    EXPECT_FALSE(server.has("stopStreaming"));
    EXPECT_FALSE(server.client(0)->streaming);
    EXPECT_FALSE(server.client(0)->wants_streaming);
    server.sendFrame(6, {0, 0, 0, 0, 0, 0}, Timecode());
    // Waiting for b shows that frame 6 was sent. The settle() that follows gives a wrong copy time
    // to reach a, so a's unchanged list means something.
    ASSERT_TRUE(pump([&] { return b.frames.size() == 2; }));
    settle();
    EXPECT_EQ(a.frames, std::vector<int>{5});

    b.endStreaming();
    ASSERT_TRUE(pump([&] { return !b.isStreaming(); }));
    EXPECT_EQ(server.count("stopStreaming"), 1);
    EXPECT_FALSE(server.isStreaming());
}

TEST_F(ServerTest, EndWhenNothingStreamsPrintsAndIsAnswered) {
    std::unique_ptr<RawClient> raw = addRaw();
    size_t greeting = 0;
    // With no attachments or properties and the server off line, the greeting is the description
    // alone. It has to be counted before the request goes out, or it could pass for the answer.
    ASSERT_TRUE(waitUntil([&] { return (greeting = raw->packets().size()) >= 1; }));
    kvrntest::StderrCapture capture;
    // The request is harmless but out of place. The server prints a line, still answers "e" so the
    // client is not left waiting, and calls no stop operation.
    raw->write(packet("e"));
    bool answered = pump([&] { return raw->packets().size() > greeting; });
    std::string err = capture.finish();
    ASSERT_TRUE(answered);
    EXPECT_EQ(raw->packets().back(), "e");
    EXPECT_NE(err.find("Client requested end streaming when not streaming or retrieving.\n"),
              std::string::npos);
    EXPECT_FALSE(server.has("stopStreaming"));
}

// ---- retrieval ----

TEST_F(ServerTest, RetrievalStartStopAndBeginDuringRetrieval) {
    server.setIsOnLine(true);
    TestClient& a = addClient();
    TestClient& b = addClient();
    a.beginStreaming();
    ASSERT_TRUE(pump([&] { return a.isStreaming(); }));

    kvrntest::StderrCapture capture;
    b.beginRetrieving();
    bool got = pump([&] { return server.has("startRetrieving"); });
    std::string err = capture.finish();
    ASSERT_TRUE(got);
    EXPECT_NE(err.find("Retrieve requested during streaming.\n"), std::string::npos);
    // The running stream is stopped before the retrieval starts, so the application does not have
    // both going at once.
    EXPECT_EQ(server.events, (std::vector<std::string>{"first", "startStreaming", "stopStreaming",
                                                       "startRetrieving"}));
    EXPECT_EQ(server.retrievingClient(), server.client(1));
    // A request only names the retrieving client. The retrieval counts as running once the
    // application confirms it with setIsRetrieving(true), and that call is also what tells b.
    EXPECT_FALSE(server.isRetrieving());

    server.setIsRetrieving(true);
    ASSERT_TRUE(pump([&] { return b.isRetrieving(); }));
    EXPECT_TRUE(server.isRetrieving());

    // An end request during a retrieval ends the retrieval, not a's stream.
    server.events.clear();
    // Either client's end request is taken as the end of the retrieval while one is under way. a's
    // own flags stay set, which is why a second request is needed further down to end its
    // streaming.
    a.endStreaming();
    ASSERT_TRUE(pump([&] { return server.has("stopRetrieving"); }));
    settle();
    EXPECT_TRUE(a.isStreaming());
    EXPECT_TRUE(server.client(0)->streaming);

    server.setIsRetrieving(false);
    ASSERT_TRUE(pump([&] { return !b.isRetrieving(); }));
    // Confirming the end also forgets who was retrieving, so the next end request can reach the
    // streams again.
    EXPECT_EQ(server.retrievingClient(), nullptr);
    EXPECT_FALSE(server.isRetrieving());

    // Now a's end request ends its streaming normally.
    a.endStreaming();
    ASSERT_TRUE(pump([&] { return !a.isStreaming(); }));
    EXPECT_TRUE(server.has("stopStreaming"));

    // The retrieving client asking to stream stops the retrieval first.
    b.beginRetrieving();
    ASSERT_TRUE(pump([&] { return server.retrievingClient() == server.client(1); }));
    server.setIsRetrieving(true);
    ASSERT_TRUE(pump([&] { return b.isRetrieving(); }));
    server.events.clear();
    b.events.clear();
    capture.start();
    b.beginStreaming();
    got = pump([&] { return b.isStreaming(); });
    err = capture.finish();
    ASSERT_TRUE(got);
    EXPECT_NE(err.find("Streaming requested during retrieving.\n"), std::string::npos);
    // a had already stopped, so b is the first streaming client and "startStreaming" is called
    // again. b hears of the end of its retrieval before the start of its stream, though the stop
    // operation of TestServer does nothing but note the event.
    EXPECT_EQ(server.events, (std::vector<std::string>{"stopRetrieving", "startStreaming"}));
    EXPECT_EQ(b.events, (std::vector<std::string>{"retrieving:0", "streaming:1"}));
}

// A client is connected but has not asked for a retrieval, so there is nobody to confirm one to.
// Both calls must leave the state and the client alone.
TEST_F(ServerTest, SetIsRetrievingWithoutRetrievingClientDoesNothing) {
    addClient();
    server.setIsRetrieving(true);
    EXPECT_FALSE(server.isRetrieving());
    server.setIsRetrieving(false);
    EXPECT_FALSE(server.isRetrieving());
    EXPECT_EQ(server.clientCount(), 1u);
}

// ---- requests, marks, acknowledgements, attachments ----

TEST_F(ServerTest, RequestsReachTheOperations) {
    TestClient& c = addClient();
    c.goOnLine();
    c.goOffLine();
    c.save("take 3");
    c.flush();
    c.sendMark(KVRNClass::MarkStart, 10, "mb record");
    c.sendMark(KVRNClass::MarkEnd, -2, "");
    // The marks are sent last on the same connection, so once both are in, the requests before
    // them have been handled too and the whole event list can be compared.
    ASSERT_TRUE(pump([&] { return server.marks.size() == 2; }));
    EXPECT_EQ(server.events, (std::vector<std::string>{"first", "onLine:1", "onLine:0",
                                                       "save:take 3", "flush", "mark", "mark"}));
    EXPECT_EQ(server.marks[0].type, KVRNClass::MarkStart);
    EXPECT_EQ(server.marks[0].frame_id, 10);
    EXPECT_EQ(server.marks[0].name, "mb record");
    EXPECT_EQ(server.marks[1].type, KVRNClass::MarkEnd);
    EXPECT_EQ(server.marks[1].frame_id, -2);
    // Requests alone change no state.
    EXPECT_FALSE(server.isOnLine());
}

TEST_F(ServerTest, MalformedRequestsAreIgnored) {
    std::unique_ptr<RawClient> raw = addRaw();
    // Among these are an unknown mark type, a mark without a name, a frame number of two bytes
    // instead of four and an unknown packet type. The sizes are right in each case, so the server
    // can find the start of the next packet whatever it makes of the body.
    raw->write(packet("mx" + i32(1) + str("bad")) + packet("ms" + i32(1)) + packet("s") +
               packet("jHips") + packet("F\1\2") + packet("pHips") + packet("f") + packet("?"));
    // A valid acknowledgement ends the series. Its arrival proves that the bad packets were read,
    // that the stream is still in step and that the client was kept.
    raw->write(packet("F" + i32(9)));
    ASSERT_TRUE(pump([&] { return server.lastFrameAcked() == 9; }));
    EXPECT_EQ(server.events, std::vector<std::string>{"first"});
    EXPECT_EQ(server.clientCount(), 1u);
}

TEST_F(ServerTest, MarksGoToEveryClient) {
    TestClient& a = addClient();
    TestClient& b = addClient();
    EXPECT_TRUE(server.sendMark(KVRNClass::MarkEnd, 33, "mb record"));
    ASSERT_TRUE(pump([&] { return a.marks.size() == 1 && b.marks.size() == 1; }));
    EXPECT_EQ(a.marks[0].type, KVRNClass::MarkEnd);
    EXPECT_EQ(b.marks[0].frame_id, 33);
    EXPECT_EQ(b.marks[0].name, "mb record");
    // A mark type outside the known ones is refused through the return value, and no client is
    // lost over it.
    EXPECT_FALSE(server.sendMark(static_cast<KVRNClass::MarkType>(0), 1, "x"));
    EXPECT_EQ(server.clientCount(), 2u);
}

// The last acknowledgement replaces the one before, even with a smaller number: -7 after 42 gives
// -7, not the highest seen. Before the first one the value is 0.
TEST_F(ServerTest, FrameAcknowledgements) {
    TestClient& c = addClient();
    EXPECT_EQ(server.lastFrameAcked(), 0);
    c.ackFrame(42);
    ASSERT_TRUE(pump([&] { return server.lastFrameAcked() == 42; }));
    c.ackFrame(-7);
    ASSERT_TRUE(pump([&] { return server.lastFrameAcked() == -7; }));
}

TEST_F(ServerTest, JointAttachmentsFromClients) {
    TestClient& a = addClient();
    TestClient& b = addClient();
    // While no client has reported an attachment, the first in the list is the master. After b's
    // reports it is b, as checked behind the loop.
    EXPECT_EQ(server.master(), server.client(0));
    typedef KVRNClass::JointAttachments Map;
    // The steps build on each other, so each expected map includes what earlier steps left behind.
    // After j0 and j1 are attached, for example, the empty model name for j0 removes that entry
    // and leaves j1 alone.
    struct Step {
        const char* joint;
        const char* model;
        Map expected;
    } steps[] = {
        {"j0", "Char:Hips", {{"j0", "Char:Hips"}}},
        {"j0", "Other:Hips", {{"j0", "Other:Hips"}}},
        {"Spine", "", {{"j0", "Other:Hips"}}},  // never attached: unchanged
        {"j1", "Char:Head", {{"j1", "Char:Head"}, {"j0", "Other:Hips"}}},
        {"j0", "", {{"j1", "Char:Head"}}},
    };
    int changes = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.joint) + "=" + s.model);
        b.jointAttached(s.joint, s.model);
        ++changes;
        // The operation is called for each report, even for the one about "Spine" that changes
        // nothing, so the number of events equals the number of steps done.
        ASSERT_TRUE(pump([&] { return server.count("attachments") == changes; }));
        EXPECT_EQ(server.client(1)->joint_attachments, s.expected);
        EXPECT_TRUE(server.client(0)->joint_attachments.empty());
    }
    EXPECT_EQ(server.master(), server.client(1));

    // A new description forgets what the clients reported.
    a.events.clear();
    server.updateAnimationData();
    EXPECT_TRUE(server.client(1)->joint_attachments.empty());
    ASSERT_TRUE(pump([&] { return a.has("animation:2") && b.has("animation:2"); }));
}

TEST_F(ServerTest, BroadcastsOfAttachmentsAndProperties) {
    TestClient& a = addClient();
    TestClient& b = addClient();
    a.events.clear();
    b.events.clear();
    // An empty model name is sent on as it stands, so clients learn that j0 was detached. The
    // packets arrive sorted by joint, although j1 is named first here.
    server.sendJointAttachments({{"j1", "M1"}, {"j0", ""}});
    KVRNClass::JointPropertyValues values;
    values["j0"] = {{"colour", "red"}};
    server.sendJointPropertyValues(values);
    std::vector<std::string> expected = {"attach:j0=", "attach:j1=M1", "property:j0.colour=red"};
    ASSERT_TRUE(pump([&] { return a.events.size() >= 3 && b.events.size() >= 3; }));
    EXPECT_EQ(a.events, expected);
    EXPECT_EQ(b.events, expected);
}

// These broadcasts close a broken connection but leave its entry in the list, and the next
// broadcast removes it. The cases depend on their order: the first breaks client 0, which is still
// listed when the second breaks client 1.
TEST_F(ServerTest, FailedBroadcastsAreReportedAndLeaveTheClientListed) {
    addClient();
    addClient();
    KVRNClass::JointPropertyValues values;
    values["j0"] = {{"colour", "red"}};
    const struct {
        const char* what;
        size_t failing;
        std::function<void()> broadcast;
        const char* line;
    } cases[] = {
        {"attachments", 0,
         [&] {
             server.sendJointAttachments({{"j0", "M0"}});
         },
         "KVRN: Failed to send joint attachments\n"},
        {"properties", 1, [&] { server.sendJointPropertyValues(values); },
         "KVRN: Failed to send joint properties\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVRNServer::ClientData* failing = server.client(c.failing);
        ASSERT_NE(failing, nullptr);
        // Shutting down the sending side of the server's own socket makes its next send fail at
        // once, without depending on when the peer's close arrives. Several tests below break a
        // connection this way.
        ASSERT_EQ(shutdown(failing->connection.socket().fd(), SHUT_WR), 0);
        server.errors.clear();
        kvrntest::StderrCapture capture;
        c.broadcast();
        std::string err = capture.finish();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // Exactly one error per broadcast: in the second round client 0 is already closed and must
        // not be reported again.
        ASSERT_EQ(server.errors.size(), 1u);
        // rfind with position 0 tests whether the text starts with the prefix. What follows it is
        // the reason for the failure, which is not compared.
        EXPECT_EQ(server.errors[0].rfind("Error sending data on socket: ", 0), 0u);
        EXPECT_FALSE(failing->connection.isOpen());
        bool listed = false;
        // The entry is looked up by address instead of by index, because removing client 0 moves
        // client 1 to the front.
        for (size_t i = 0; i < server.clientCount(); ++i) {
            listed = listed || server.client(i) == failing;
        }
        EXPECT_TRUE(listed);
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
    }
    // The client closed by the first broadcast went with the second.
    EXPECT_EQ(server.clientCount(), 1u);
}

// ---- disconnection ----

TEST_F(ServerTest, ClientsAreDroppedOnEndOfStreamInvalidPacketAndFailedSend) {
    TestClient& a = addClient();
    std::unique_ptr<RawClient> raw = addRaw();
    addClient();
    ASSERT_EQ(server.clientCount(), 3u);
    // Remembered by address so that the test can tell, after the other two are gone, that the
    // right client was left over.
    KVRNServer::ClientData* third = server.client(2);

    // End of stream.
    a.disconnect();
    ASSERT_TRUE(pump([&] { return server.clientCount() == 2; }));

    // Invalid packet (size 0).
    kvrntest::StderrCapture capture;
    // The length has to be given: without it the string would end at the first zero byte and
    // nothing would be sent.
    raw->write(std::string("\0\0", 2));
    bool dropped = pump([&] { return server.clientCount() == 1; });
    std::string err = capture.finish();
    ASSERT_TRUE(dropped);
    EXPECT_NE(err.find("Invalid packet received\n"), std::string::npos);
    EXPECT_EQ(server.client(0), third);

    // A failed send: the peer can take nothing more.
    ASSERT_EQ(shutdown(third->connection.socket().fd(), SHUT_WR), 0);
    capture.start();
    // Unlike the attachment and property broadcasts, sendMark removes the client in the same call.
    // The count is 0 right after it and "last" has been raised once.
    server.sendMark(KVRNClass::MarkStart, 1, "m");
    err = capture.finish();
    EXPECT_EQ(server.clientCount(), 0u);
    ASSERT_EQ(server.errors.size(), 1u);
    EXPECT_EQ(server.errors[0].rfind("Error sending data on socket: ", 0), 0u) << server.errors[0];
    EXPECT_NE(err.find("packet send error\n"), std::string::npos);
    EXPECT_EQ(server.count("last"), 1);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

// A send that fails where clients stay in the list closes the socket: the
// client leaves the wait set and goes the next time the server sends to it.
TEST_F(ServerTest, ClosedClientLeavesTheWaitSetAndGoesAtTheNextSend) {
    server.setIsOnLine(true);
    TestClient& a = addClient();
    addClient();
    a.beginStreaming();
    ASSERT_TRUE(pump([&] { return a.isStreaming(); }));
    KVRNServer::ClientData* first = server.client(0);
    // The descriptor is read now because the number is needed after the connection is closed, to
    // show that it is no longer waited on.
    int fd = first->connection.socket().fd();
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);

    kvrntest::StderrCapture capture;
    // Telling a that streaming ends is the send that fails. It is reported once and the socket is
    // closed, but the entry stays in the list.
    server.setIsOnLine(false);
    std::string err = capture.finish();
    EXPECT_EQ(server.errors.size(), 1u);
    ASSERT_EQ(server.clientCount(), 2u);
    EXPECT_FALSE(first->connection.isOpen());
    std::vector<int> fds = server.socketFDs();
    EXPECT_EQ(fds.size(), 2u);  // the listener and the healthy client
    EXPECT_EQ(std::find(fds.begin(), fds.end(), fd), fds.end());
    // A closed socket must not add a -1 to the set in place of its old descriptor.
    EXPECT_EQ(std::find(fds.begin(), fds.end(), -1), fds.end());

    // Waiting works on the remaining descriptors.
    clients[1]->goOnLine();
    EXPECT_TRUE(server.checkForEvent(true));
    EXPECT_TRUE(server.has("onLine:1"));

    server.sendMark(KVRNClass::MarkStart, 2, "m");
    EXPECT_EQ(server.clientCount(), 1u);
    EXPECT_EQ(server.errors.size(), 1u);  // dropped without a second report
}

// With no listener and no clients the set of descriptors is empty. A waiting call has to return
// false then, since nothing could ever wake it.
TEST_F(ServerTest, WaitingWithNothingToWaitOnReturns) {
    server.setIsListening(false);
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(server.socketFDs().empty());
    EXPECT_FALSE(server.checkForEvent(true));
    EXPECT_EQ(server.listeningPort(), -1);
}

// A failed bind is reported through _error and by the false result. It leaves the server not
// listening and the shared error object empty, so later calls do not start with an old error.
TEST_F(ServerTest, ListeningOnAPortInUseFails) {
    TestServer other;
    EXPECT_FALSE(other.listenOn(server.listeningPort()));
    ASSERT_EQ(other.errors.size(), 1u);
    EXPECT_EQ(other.errors[0].rfind("Error binding socket: ", 0), 0u) << other.errors[0];
    EXPECT_FALSE(other.isListening());
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

// The visitors and the senders walk a copy of the list: clients dropped by an
// operation that runs during the walk are skipped, not visited.
TEST_F(ServerTest, ClientsDroppedDuringAVisitAreSafe) {
    for (int i = 0; i < 3; ++i) {
        addClient();
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(shutdown(server.client(i)->connection.socket().fd(), SHUT_WR), 0);
    }
    bool reentered = false;
    server.hook = [&](const std::string& e) {
        // The nested sendMark raises errors of its own, each of which runs this hook again. The
        // flag is set before the call so that the server is re-entered once and not without end.
        if (e == "error" && !reentered) {
            reentered = true;
            // Drops every client whose socket is broken or closed.
            server.sendMark(KVRNClass::MarkStart, 1, "x");
        }
    };
    kvrntest::StderrCapture capture;
    server.sendJointAttachments({{"j0", "M"}});
    capture.finish();
    // Guards the test itself: had no error been raised, the nested call would not have run and the
    // counts below would say nothing about it.
    EXPECT_TRUE(reentered);
    EXPECT_EQ(server.clientCount(), 0u);
    EXPECT_EQ(server.count("last"), 1);
}

// An operation called while a request is handled may drop the very client
// whose request it is.
TEST_F(ServerTest, ClientDroppedInsideItsOwnRequest) {
    server.setIsOnLine(true);
    TestClient& c = addClient();
    c.beginRetrieving();
    ASSERT_TRUE(pump([&] { return server.retrievingClient() != nullptr; }));
    server.setIsRetrieving(true);
    ASSERT_TRUE(pump([&] { return c.isRetrieving(); }));
    ASSERT_EQ(shutdown(server.client(0)->connection.socket().fd(), SHUT_WR), 0);
    server.hook = [&](const std::string& e) {
        if (e == "stopRetrieving") {
            server.setIsRetrieving(false);  // fails and drops the client
        }
    };
    kvrntest::StderrCapture capture;
    // The begin request of the retrieving client makes the server call _stopRetrieving, and the
    // hook drops that client from within. On return the server has to notice that it is gone.
    c.beginStreaming();
    pump([&] { return server.clientCount() == 0; });
    capture.finish();
    EXPECT_EQ(server.clientCount(), 0u);
    EXPECT_EQ(server.retrievingClient(), nullptr);
    EXPECT_FALSE(server.isRetrieving());
    // The request dies with its client: had the server gone on with it, it would have started a
    // stream for an entry that no longer exists.
    EXPECT_FALSE(server.has("startStreaming"));
}

// The server lives on the heap so that the test decides when it is destroyed. Its peer must still
// see the connection close, but no overridden operation may run, since the derived part is gone by
// the time the base class destructor works.
TEST_F(ServerTest, DestructorRaisesNoEvent) {
    std::unique_ptr<TestServer> s(new TestServer);
    ASSERT_TRUE(s->listen());
    TestClient c;
    ASSERT_TRUE(c.connect(s->address().c_str()));
    ASSERT_TRUE(waitUntil([&] {
        s->steps();
        c.drain();
        return c.isConnected();
    }));
    s->hook = [](const std::string& e) { ADD_FAILURE() << "event during destruction: " << e; };
    s.reset();
    ASSERT_TRUE(waitUntil([&] {
        c.drain();
        return c.closed == 1;
    }));
}

// A description the wire cannot carry is reported once, however many clients
// come; they are greeted without it and stay.
TEST_F(ServerTest, UnsendableDescriptionIsReportedOnceAndClientsStay) {
    server.setIsOnLine(true);
    // The size field has two bytes, so a packet body ends at 65535 bytes and a name of 70000
    // cannot fit.
    server.data.joints[0].name.assign(70000, 'n');  // no packet can hold it
    TestClient& a = addClient();
    TestClient& b = addClient();
    EXPECT_EQ(server.clientCount(), 2u);
    ASSERT_EQ(server.errors.size(), 1u);
    EXPECT_NE(server.errors[0].find("more than a packet can hold"), std::string::npos)
        << server.errors[0];
    for (TestClient* c : {&a, &b}) {
        // The on-line notice comes at the end of the greeting, so its arrival shows that the rest
        // was sent although the description had to be left out.
        EXPECT_TRUE(c->isOnLine());
        EXPECT_EQ(c->closed, 0);
        EXPECT_FALSE(c->has("animation:2"));
    }
    // Once it can be sent, it is.
    server.data = chain(3);
    server.updateAnimationData();
    ASSERT_TRUE(pump([&] { return a.has("animation:3") && b.has("animation:3"); }));
    // The one error is still the first: two greetings raised it once, and the description that
    // could be sent added none.
    EXPECT_EQ(server.errors.size(), 1u);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

// Sending a busy client's queued bytes can fail; the error must go with that
// client and not fail the next, healthy one.
TEST_F(ServerTest, FailedFlushOfABusyClientSparesTheOthers) {
    server.data = chain(32);
    server.setIsOnLine(true);
    TestClient& slow = addClient();
    TestClient& healthy = addClient();
    slow.beginStreaming();
    healthy.beginStreaming();
    ASSERT_TRUE(pump([&] { return slow.isStreaming() && healthy.isStreaming(); }));
    KVRNServer::ClientData* stalled = server.client(0);
    // The buffers are made small after the greeting and the start of streaming, so those steps run
    // at normal speed and the frames alone fill them.
    stalled->connection.socket().setSendBufferSize(4096);
    slow.connection().socket().setReceiveBufferSize(4096);
    std::vector<float> values(96, 1.0f);
    int id = 0;
    kvrntest::StderrCapture capture;
    // Sends until the system takes no more for the slow client and bytes stay in the server's own
    // queue. The healthy client is drained in each round so that it does not fill up as well. The
    // bound ends the loop if the queue stays empty.
    while (id < 5000 && stalled->connection.writeBufferIsEmpty()) {
        server.sendFrame(++id, values, Timecode());
        healthy.drain();
    }
    ASSERT_FALSE(stalled->connection.writeBufferIsEmpty());
    // The slow client goes away with a reset; its queued bytes cannot leave.
    slow.connection().socket().abort();
    // Waits for the reset to reach the server's end. Without this the next send might still only
    // queue and the failure would come later.
    ASSERT_TRUE(stalled->connection.socket().waitReady(5000));
    // The server first tries to send the queued bytes of the slow client, which fails, and then
    // turns to the healthy one. An error left over from the first would make the second look
    // broken too.
    server.sendFrame(++id, values, Timecode());
    std::string err = capture.finish();
    EXPECT_EQ(server.clientCount(), 1u);
    EXPECT_EQ(server.client(0)->connection.socket().isValid(), true);
    ASSERT_EQ(server.errors.size(), 1u);
    EXPECT_EQ(server.errors[0].rfind("Error sending data on socket: ", 0), 0u) << server.errors[0];
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    ASSERT_TRUE(waitUntil([&] {
        healthy.drain();
        return healthy.frames.size() == size_t(id);
    }));
    EXPECT_EQ(healthy.frames.back(), id);
}

// ---- a slow client ----

TEST_F(ServerTest, SlowClientIsSkippedWhileOthersGetEveryFrame) {
    server.data = chain(32);  // 96 channels
    server.setIsOnLine(true);
    TestClient& a = addClient();
    TestClient& b = addClient();
    TestClient& slow = addClient();
    for (TestClient* c : {&a, &b, &slow}) {
        c->beginStreaming();
    }
    ASSERT_TRUE(pump([&] { return a.isStreaming() && b.isStreaming() && slow.isStreaming(); }));
    // Small buffers make the slow client's queue fill after a few frames.
    KVRNServer::ClientData* stalled = server.client(2);
    stalled->connection.socket().setSendBufferSize(4096);
    slow.connection().socket().setReceiveBufferSize(4096);

    std::vector<float> values(96, 0.5f);
    int sent = 0;
    int busyFrames = 0;
    kvrntest::StderrCapture capture;
    for (int id = 1; id <= 5000 && busyFrames < 20; ++id) {
        // A frame counts as skipped when the queue held bytes both before and after the call. One
        // that merely filled an empty queue was still accepted.
        bool queuedBefore = !stalled->connection.writeBufferIsEmpty();
        server.sendFrame(id, values, Timecode());
        ++sent;
        if (queuedBefore && !stalled->connection.writeBufferIsEmpty()) {
            ++busyFrames;
        }
        a.drain();
        b.drain();
    }
    std::string err = capture.finish();
    ASSERT_GE(busyFrames, 20) << "the slow client never filled up";
    // The loop ends right after the twentieth busy frame, so the last frame sent is known to be a
    // skipped one and its number must appear in the output.
    EXPECT_NE(err.find("KVRN: client busy -- not sending frame " + std::to_string(sent) + "\n"),
              std::string::npos);
    ASSERT_TRUE(
        pump([&] { return a.frames.size() == size_t(sent) && b.frames.size() == size_t(sent); }));
    // Numbers start at 1, so place i holds frame i + 1. A lost, doubled or swapped frame would
    // show at the first place that differs.
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(a.frames[i], i + 1);
        ASSERT_EQ(b.frames[i], i + 1);
    }
    EXPECT_EQ(server.clientCount(), 3u);
}

// A client that stops in the middle of a packet costs the server loop at
// most the connection's read time-out; then it is dropped.
TEST_F(ServerTest, StalledClientIsBoundedAndDropped) {
    TestClient& healthy = addClient();
    std::unique_ptr<RawClient> raw = addRaw();
    server.client(1)->connection.setReadTimeoutMs(150);
    raw->write(std::string("\0", 1));            // half a size field
    ASSERT_TRUE(raw->socket().waitReady(5000));  // the greeting has arrived
    kvrntest::StderrCapture capture;
    auto start = Clock::now();
    // The single byte already received must not count as an event. The first true result is the
    // drop itself, which is why the client count can be checked directly afterwards.
    bool handled = waitUntil([&] { return server.checkForEvent(false); });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    capture.finish();
    EXPECT_TRUE(handled);
    EXPECT_LT(ms, 5000.0);
    EXPECT_EQ(server.clientCount(), 1u);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
    healthy.ackFrame(3);
    ASSERT_TRUE(pump([&] { return server.lastFrameAcked() == 3; }));
}

// The server-wide client read time-out reaches the clients connected before it
// was set and those accepted after; each stalled client then costs the loop
// only that shorter bound while a streaming client keeps getting frames.
TEST_F(ServerTest, ClientReadTimeOutReachesEveryClient) {
    EXPECT_EQ(server.clientReadTimeoutMs(), KVRNConnection::kDefaultReadTimeoutMs);
    server.setIsOnLine(true);
    TestClient& healthy = addClient();
    EXPECT_EQ(server.client(0)->connection.readTimeoutMs(), KVRNConnection::kDefaultReadTimeoutMs);
    healthy.beginStreaming();
    ASSERT_TRUE(pump([&] { return healthy.isStreaming(); }));
    std::unique_ptr<RawClient> before = addRaw();

    const int shortMs = 100;
    // Set between the two raw clients, so that before is an existing connection and after a new
    // one. Both have to end up with the short bound.
    server.setClientReadTimeoutMs(shortMs);
    std::unique_ptr<RawClient> after = addRaw();
    ASSERT_EQ(server.clientCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(server.client(i)->connection.readTimeoutMs(), shortMs) << i;
    }

    int id = 0;
    for (RawClient* stalled : {before.get(), after.get()}) {
        // Each round drops one staller, from 3 clients to 2 and then to 1. The healthy client was
        // accepted first and stays at index 0 throughout.
        const size_t count = server.clientCount();
        stalled->write(std::string("\0", 1));            // half a size field
        ASSERT_TRUE(stalled->socket().waitReady(5000));  // the greeting has arrived
        kvrntest::StderrCapture capture;
        auto start = Clock::now();
        bool dropped = waitUntil([&] {
            server.checkForEvent(false);
            return server.clientCount() < count;
        });
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        capture.finish();
        ASSERT_TRUE(dropped);
        // Well inside the default: the shorter bound was in force.
        EXPECT_LT(ms, KVRNConnection::kDefaultReadTimeoutMs / 2.0);
        EXPECT_EQ(server.client(0)->connection.readTimeoutMs(), shortMs);
        // A frame after each drop shows that the streaming client was not harmed by the wait or by
        // the removal of its neighbour.
        server.sendFrame(++id, {0, 0, 0, 0, 0, 0}, Timecode());
        ASSERT_TRUE(pump([&] { return healthy.frames.size() == static_cast<size_t>(id); }));
    }
    EXPECT_EQ(server.clientCount(), 1u);
    EXPECT_EQ(healthy.closed, 0);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());

    // Zero is raised to 1 ms, and the new value reaches the client that is already connected as
    // well.
    server.setClientReadTimeoutMs(0);
    EXPECT_EQ(server.clientReadTimeoutMs(), 1);
    EXPECT_EQ(server.client(0)->connection.readTimeoutMs(), 1);
}

}  // namespace

namespace {

// ---- what the wire cannot carry ----

// Every refused send: false, not one byte to any client, one line through the
// error path, and the connections stay.
TEST_F(ServerTest, SendsTheWireCannotCarryAreRefused) {
    server.setIsOnLine(true);
    TestClient& client = addClient();
    std::unique_ptr<RawClient> raw = addRaw();
    // The raw client streams, so a refused frame that slipped through would show up among its
    // bytes.
    raw->write(packet("b"));
    ASSERT_TRUE(pump([&] { return server.isStreaming(); }));
    settle();
    // Eleven bytes with a zero in the middle; the length is given because the literal alone would
    // end at "hip". The messages below quote the name up to the zero byte.
    const std::string zero("hip\0ignored", 11);
    // Returns a function that starts again from chain(2), so the damage of one case does not leak
    // into the next. The change is captured by copy because the parameter is gone when the
    // function runs. It returns false to fit the table.
    auto description = [&](const std::function<void(AnimationData&)>& change) {
        return [&, change] {
            server.data = chain(2);
            change(server.data);
            server.updateAnimationData();
            return false;
        };
    };
    // The limits are tried one step beyond: 65536 joints against 65535, 7 transforms against 6,
    // 16382 channels against 16381. Axes 4 and 9 lie outside the 1 to 3 that chain() uses.
    const struct {
        const char* what;
        std::function<bool()> send;
        const char* line;
        bool serverError;  // the line goes to the server's _error, else the client's
    } cases[] = {
        {"65536 joints", description([](AnimationData& d) { d = chain(65536); }),
         "65536 joints, at most 65535", true},
        {"7 transforms", description([](AnimationData& d) {
             d.joints[1].transforms.resize(7, d.joints[1].transforms[0]);
         }),
         "has 7 transforms, at most 6", true},
        {"16382 channels", description([](AnimationData& d) { d.channel_count = 16382; }),
         "16382 channels, 0 to 16381", true},
        {"zero byte in a joint name",
         description([&](AnimationData& d) { d.joints[1].name = zero; }),
         "joint name \"hip\" holds a zero byte", true},
        {"zero byte in a parent name",
         description([&](AnimationData& d) { d.joints[1].parent_name = zero; }),
         "parent name \"hip\" holds a zero byte", true},
        {"unknown transform axis", description([](AnimationData& d) {
             d.joints[0].transforms[0].axis = static_cast<KVRNClass::Axis>(4);
         }),
         "transform on unknown axis 4", true},
        {"unknown rotation axis", description([](AnimationData& d) {
             d.joints[0].rotation_order[1] = static_cast<KVRNClass::Axis>(9);
         }),
         "unknown rotation axis 9", true},
        {"frame of the wrong length",
         [&] { return server.sendFrame(1, std::vector<float>(5, 1.0f), Timecode()); },
         "frames not sent: 5 values for a description of 6 channels", true},
        {"zero byte in an attachment",
         [&] {
             return server.sendJointAttachments({{"j0", zero}});
         },
         "model name \"hip\" holds a zero byte", true},
        {"zero byte in a property value",
         [&] {
             KVRNClass::JointPropertyValues v;
             v["j0"]["colour"] = zero;
             return server.sendJointPropertyValues(v);
         },
         "property value \"hip\" holds a zero byte", true},
        {"zero byte in a client's attachment", [&] { return client.jointAttached("j0", zero); },
         "attachment not sent: model name \"hip\" holds a zero byte", false},
    };
    int marker = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.errors.clear();
        client.events.clear();
        // received() first takes in whatever is waiting, so what lies beyond this size belongs to
        // the current case.
        const size_t rawBefore = raw->received().size();
        const size_t framesBefore = client.frames.size();
        kvrntest::StderrCapture capture;
        const bool result = c.send();
        capture.finish();
        // updateAnimationData has no result; its refusal shows on the wire.
        EXPECT_FALSE(result);
        // A mark after it: once it arrives, anything sent before it has too.
        ++marker;
        ASSERT_TRUE(server.sendMark(KVRNClass::MarkStart, marker, "after"));
        ASSERT_TRUE(pump([&] {
            return !client.marks.empty() && client.marks.back().frame_id == marker &&
                   raw->received().size() > rawBefore;
        }));
        settle();
        std::string mark = packet("ms" + i32(marker) + str("after"));
        // The bytes since the refused send are exactly the mark. A single stray byte before it,
        // even half a packet, would make the comparison fail.
        EXPECT_EQ(raw->received().substr(rawBefore), mark);
        EXPECT_EQ(client.frames.size(), framesBefore);
        if (c.serverError) {
            ASSERT_EQ(server.errors.size(), 1u);
            EXPECT_NE(server.errors[0].find(c.line), std::string::npos) << server.errors[0];
        } else {
            // This refusal happens in the client before anything is sent: its own _error gets the
            // line, while the server neither reports an error nor sees an attachment.
            EXPECT_TRUE(server.errors.empty());
            ASSERT_EQ(client.events.size(), 1u);
            EXPECT_NE(client.events[0].find(c.line), std::string::npos) << client.events[0];
            EXPECT_EQ(server.count("attachments"), 0);
        }
        EXPECT_EQ(server.clientCount(), 2u);
        EXPECT_TRUE(client.isConnected());
        EXPECT_EQ(client.closed, 0);
        EXPECT_FALSE(theExceptObj.exceptionOccurred());
    }
}

// Refused frames are reported once, not once a frame.
TEST_F(ServerTest, RepeatedRefusalIsReportedOnce) {
    server.setIsOnLine(true);
    TestClient& c = addClient();
    c.beginStreaming();
    ASSERT_TRUE(pump([&] { return c.isStreaming(); }));
    for (int id = 1; id <= 50; ++id) {
        EXPECT_FALSE(server.sendFrame(id, {1, 2, 3}, Timecode()));
    }
    EXPECT_EQ(server.errors.size(), 1u);
    // A frame that goes through ends the silence, so the bad frame 52 is reported again and the
    // count rises to 2. Frames 1 to 50 gave one report together.
    EXPECT_TRUE(server.sendFrame(51, std::vector<float>(6, 0.0f), Timecode()));
    EXPECT_FALSE(server.sendFrame(52, {1, 2, 3}, Timecode()));
    EXPECT_EQ(server.errors.size(), 2u);
    ASSERT_TRUE(pump([&] { return c.frames.size() == 1; }));
    EXPECT_EQ(c.frames[0], 51);
}

// ---- clients that try to sink the server ----

TEST_F(ServerTest, AttachmentRequestsAreBounded) {
    TestClient& a = addClient();
    std::unique_ptr<RawClient> raw = addRaw();
    // One byte over the limit, 1025 against 1024. Further down a name of exactly 1024 bytes is
    // accepted, so both sides of the limit are covered.
    const std::string longModel(KVRNServer::kMaxModelName + 1, 'm');
    std::string flood;
    for (int i = 0; i < 2000; ++i) {
        // Unknown joints, and a name too long for a known one.
        flood += packet("j" + str("nobody" + std::to_string(i)) + str("Model"));
        flood += packet("j" + str("j0") + str(longModel));
    }
    flood += packet("j" + str("j1") + str(std::string(KVRNServer::kMaxModelName, 'k')));
    flood += packet("j" + str("j1") + str("Char:j1"));  // one per joint: replaces it
    // The acknowledgement comes last in the flood, so its arrival means that the 4002 attachment
    // requests before it have been handled.
    flood += packet("F" + i32(5));
    kvrntest::StderrCapture capture;
    raw->write(flood);
    bool done = pump([&] { return server.lastFrameAcked() == 5; });
    std::string err = capture.finish();
    ASSERT_TRUE(done);
    KVRNServer::ClientData* flooder = server.client(1);
    EXPECT_EQ(flooder->joint_attachments, (KVRNClass::JointAttachments{{"j1", "Char:j1"}}));
    // The two requests for j1 were accepted and each raised the event; the 4000 refused ones
    // raised none.
    EXPECT_EQ(server.count("attachments"), 2);
    EXPECT_NE(err.find("KVRN: attachment to \"nobody0\" refused: no such joint in the "
                       "description\n"),
              std::string::npos)
        << err.substr(0, 400);
    EXPECT_NE(err.find("the model name has 1025 bytes, at most 1024"), std::string::npos);
    // The refusals of one client are not all printed.
    EXPECT_LT(err.size(), 4096u);
    EXPECT_NE(err.find("further refused requests of this client are not shown"), std::string::npos);

    // A client's reports go when it leaves.
    int changes = server.count("attachments");
    raw.reset();
    ASSERT_TRUE(pump([&] { return server.clientCount() == 1; }));
    // Its attachment to j1 disappears with the client, and the application is told through the
    // same operation as for a request.
    EXPECT_EQ(server.count("attachments"), changes + 1);
    EXPECT_TRUE(a.isConnected());
}

// A client that asks and never reads is dropped once its queue passes the
// limit; the others are not disturbed.
TEST_F(ServerTest, SilentClientIsDroppedAtTheQueueLimit) {
    server.setIsOnLine(true);
    server.setClientOutputLimit(1);  // raised to the smallest limit
    EXPECT_EQ(server.clientOutputLimit(), KVRNServer::kMinClientOutputLimit);
    TestClient& healthy = addClient();
    std::unique_ptr<RawClient> silent(new RawClient);
    silent->socket().create();
    // Set before connecting, so that the small receive window holds from the start of the
    // connection. This is why the socket is prepared by hand and not by addRaw().
    silent->socket().setReceiveBufferSize(4096);
    ASSERT_TRUE(silent->socket().connect("127.0.0.1", server.listeningPort(), 5000));
    ASSERT_TRUE(pump([&] { return server.clientCount() == 2; }));
    server.client(1)->connection.socket().setSendBufferSize(4096);
    // Every 'b' is answered by 'b': three bytes queued for three sent.
    std::string requests;
    for (int i = 0; i < 1000; ++i) {
        requests += packet("b");
    }
    int rounds = 0;
    kvrntest::StderrCapture capture;
    bool dropped = waitUntil(
        [&] {
            // At most 200 rounds of 3000 bytes are offered. MSG_DONTWAIT is needed because this
            // socket was left blocking: once the server stops taking requests, a plain send could
            // hang the only thread.
            if (rounds < 200) {
                ++rounds;
                ::send(silent->socket().fd(), requests.data(), requests.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            server.steps();
            healthy.drain();
            return server.clientCount() == 1;
        },
        20000);
    std::string err = capture.finish();
    ASSERT_TRUE(dropped) << "queued " << server.client(1)->connection.queuedBytes();
    ASSERT_EQ(server.errors.size(), 1u);
    EXPECT_EQ(server.errors[0].rfind("Peer does not read: ", 0), 0u) << server.errors[0];
    EXPECT_NE(server.errors[0].find("limit of "), std::string::npos);
    EXPECT_TRUE(healthy.isConnected());
    // Sent after the drop, to show that the server still delivers to the client that reads.
    server.sendMark(KVRNClass::MarkStart, 9, "still here");
    ASSERT_TRUE(pump([&] { return healthy.marks.size() == 1; }));
}

// Waiting wakes for writability too: a loop of checkForEvent(true) delivers a
// greeting far larger than the kernel buffers to a reader that takes it slowly.
TEST_F(ServerTest, WaitingFinishesALargeGreetingToASlowReader) {
    server.data = chain(5000);  // 15000 channels, about 270 KB of description
    // Must come before the connection is made, since the accepted socket takes its buffer size
    // from the listener.
    server.smallSendBuffers();
    std::unique_ptr<RawClient> raw(new RawClient);
    raw->socket().create();
    raw->socket().setReceiveBufferSize(4096);
    ASSERT_TRUE(raw->socket().connect("127.0.0.1", server.listeningPort(), 5000));
    ASSERT_TRUE(server.checkForEvent(true));  // accepted and greeted
    ASSERT_EQ(server.clientCount(), 1u);
    KVRNServer::ClientData* client = server.client(0);
    // Makes sure that the greeting did not fit into the system's buffers. Otherwise the loop below
    // would have nothing to finish and the test would prove nothing.
    ASSERT_FALSE(client->connection.writeBufferIsEmpty());
    std::atomic<bool> stop(false);
    std::string got;
    // The reader runs beside the server loop, as a real peer would.
    std::thread reader([&] {
        char buffer[2048];
        auto end = Clock::now() + std::chrono::seconds(20);
        while (!stop && Clock::now() < end) {
            ssize_t n = ::recv(raw->socket().fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
            } else {
                pollfd p = {raw->socket().fd(), POLLIN, 0};
                // Waits at most 10 ms, so that the reader looks at stop regularly and the join()
                // below does not hang.
                poll(&p, 1, 10);
            }
        }
    });
    int steps = 0;
    auto end = Clock::now() + std::chrono::seconds(20);
    // The client sends no requests, so room in its socket is what has to wake each waiting call.
    // The limits on steps and time end the loop if the queue does not empty.
    while (!client->connection.writeBufferIsEmpty() && steps < 100000 && Clock::now() < end) {
        ASSERT_TRUE(server.checkForEvent(true));
        ++steps;
    }
    EXPECT_TRUE(client->connection.writeBufferIsEmpty());
    // More than one step shows that the rest went out in portions as the reader made room.
    EXPECT_GT(steps, 1);
    bool all = waitUntil([&] { return got.size() >= client->connection.bytesWritten(); }, 20000);
    stop = true;
    reader.join();
    ASSERT_TRUE(all);
    // An equal count means that nothing was lost or sent twice while the greeting went out in
    // pieces.
    EXPECT_EQ(got.size(), client->connection.bytesWritten());
    EXPECT_EQ(server.clientCount(), 1u);
}

// Clients that stop inside a request, or trickle one, hold nobody up: the
// healthy client's requests are answered at once, every frame arrives, and
// the stallers are dropped once their bound has passed.
TEST_F(ServerTest, StallingClientsDelayNobody) {
    server.setIsOnLine(true);
    TestClient& healthy = addClient();
    healthy.beginStreaming();
    ASSERT_TRUE(pump([&] { return healthy.isStreaming(); }));
    server.setClientReadTimeoutMs(400);
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawClient>> stallers;
    for (int i = 0; i < 40; ++i) {
        stallers.push_back(addRaw());
        // Half a size field, or a size and part of the body.
        stallers.back()->write(i % 2 ? std::string("\0", 1) : std::string("\0\x10sa", 4));
    }
    ASSERT_EQ(server.clientCount(), 41u);
    kvrntest::StderrCapture capture;
    long long longestStepMs = 0;
    int id = 0;
    bool dropped = waitUntil(
        [&] {
            auto before = Clock::now();
            server.steps();
            // Keeps the longest single pass over the server, since an average would hide one long
            // wait among many short passes.
            longestStepMs = std::max<long long>(
                longestStepMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before)
                    .count());
            if (id < 100000) {
                server.sendFrame(++id, std::vector<float>(6, 0.0f), Timecode());
            }
            healthy.drain();
            return server.clientCount() == 1;
        },
        10000);
    std::string err = capture.finish();
    ASSERT_TRUE(dropped);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Dropped once the bound passed, all in about one bound, not forty.
    EXPECT_GE(ms, 400);
    // Waiting for forty stallers one after another would take 40 times 400 ms, or 16 seconds. The
    // limit of 4 seconds lies well below that and leaves room for a slow machine.
    EXPECT_LT(ms, 400 * 10);
    // No step waited for a staller: each took far less than the bound.
    EXPECT_LT(longestStepMs, 100);
    EXPECT_NE(err.find("KVRN: dropping a client whose request stayed incomplete for 400 ms"),
              std::string::npos);
    ASSERT_TRUE(pump([&] { return healthy.frames.size() == static_cast<size_t>(id); }));
    EXPECT_EQ(healthy.frames.back(), id);
}

// Many held connections are accepted and greeted promptly: the loop reads only
// the clients that are readable, and the backlog is the system's.
TEST_F(ServerTest, ManyConnectionsStayCheap) {
    // Both ends of each connection live in this process, so the test needs more than 2000 open
    // descriptors.
    const int n = 1000;
    std::vector<std::unique_ptr<BtSocket>> sockets;
    for (int i = 0; i < n; ++i) {
        sockets.emplace_back(new BtSocket);
        ASSERT_TRUE(sockets.back()->create());
        ASSERT_TRUE(sockets.back()->setNonBlocking(true));
        // Non-blocking: the connects queue in the backlog before any accept.
        ::sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.listeningPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(sockets.back()->fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    auto start = Clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            server.steps();
            return server.clientCount() == static_cast<size_t>(n);
        },
        30000))
        << server.clientCount() << " accepted";
    double acceptMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A step with nothing to do costs one poll of every descriptor, not a
    // read of every client.
    start = Clock::now();
    // All greetings are small and the clients send nothing, so there is no event to find and each
    // step has to return false.
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(server.checkForEvent(false));
    }
    double idleMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    RecordProperty("accept_1000_ms", std::to_string(static_cast<long long>(acceptMs)));
    EXPECT_LT(acceptMs, 20000.0);
    EXPECT_LT(idleMs, 5000.0);
    for (auto& s : sockets) {
        char header[4];
        // The sockets are non-blocking, so the call is repeated until the four header bytes are
        // there. MSG_PEEK leaves them in place, so an attempt that finds fewer than four loses
        // nothing.
        ASSERT_TRUE(waitUntil([&] { return ::recv(s->fd(), header, 4, MSG_PEEK) == 4; }));
    }
}

}  // namespace
