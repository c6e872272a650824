/*
 * Checks BtSocket, the host and port parsers and BtSocketWriter over real loopback connections.
 * Where timing matters, a ScriptedPeer acts on the server end and the test waits until it has
 * sent, stalled or closed before making the call under test. The outcome is then compared in
 * several places: the returned count, the bytes, the lines on standard error and the message in
 * theExceptObj. That error holder and the read time-out are shared by the whole process, so tests
 * clear or reset them to keep one case from showing up in the next.
 */
#include "net/btsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/btexcept.h"
#include "net/btsocket_c.h"
#include "net/nonblockingwriter.h"
#include "testing/loopback.h"
#include "testing/stderr_capture.h"

using kvrntest::LoopbackPair;
using kvrntest::PeerScript;
using kvrntest::ScriptedPeer;
using kvrntest::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// Counts whole milliseconds, cut off rather than rounded, which is one reason why the lower bounds
// in the tests sit a little under the nominal wait, such as 40 for a wait of 50.
long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Returns an empty string when no error is held, so comparing it with an expected message also
// checks that something was recorded.
std::string heldMessage() {
    if (!theExceptObj.errorOccurred())
        return "";
    return theExceptObj.exception()->message().toStdString();
}

// Yields printable bytes from '!' to 'z'. The step of 7 runs through all 90 values before
// repeating, and i / 251 shifts the cycle by one every 251 bytes, so lost, repeated or swapped
// pieces show up in a comparison. Index 0 gives '!', index 1 gives '(' and index 251 gives (1757 +
// 1) % 90 = 48, which is 'Q'.
std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('!' + (i * 7 + i / 251) % 90);
    return s;
}

// Gives each test its own connected client and server plus the listener they came from, with the
// error holder emptied before and after.
class BtSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        theExceptObj.clear();
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may rely
        // on an open pair.
        ASSERT_TRUE(pair.open()) << pair.error;
    }
    void TearDown() override { theExceptObj.clear(); }

    LoopbackPair pair;
};

// A port on which nothing listens (bound, never listened, then closed).
int unusedPort() {
    BtSocket s;
    s.create();
    // Port 0 lets the system choose a free port. It has to be read back before close, while the
    // descriptor still exists.
    s.bind("127.0.0.1", 0);
    int port = s.localPort();
    s.close();
    return port;
}

TEST_F(BtSocketTest, ConnectListenAcceptCarryBytesBothWays) {
    EXPECT_GT(pair.port, 0);
    EXPECT_TRUE(pair.client.isValid());
    EXPECT_TRUE(pair.server.isValid());

    // The array holds five bytes with its terminator, but four are sent. The receiving buffer gets
    // no terminator, hence memcmp with a length instead of a string comparison.
    unsigned char out[] = "ping";
    EXPECT_EQ(pair.client.send(out, 4), 4);
    unsigned char in[4];
    EXPECT_EQ(pair.server.receive(in, 4, 2000), 4);
    EXPECT_EQ(std::memcmp(in, "ping", 4), 0);

    EXPECT_EQ(pair.server.sendWithoutBlocking(reinterpret_cast<const unsigned char*>("pong"), 4),
              4);
    EXPECT_EQ(pair.client.receive(in, 4), 4);
    EXPECT_EQ(std::memcmp(in, "pong", 4), 0);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(BtSocketTest, ListenerIsReadyWhileAConnectionIsPending) {
    EXPECT_FALSE(pair.listener.ready());
    BtSocket second;
    ASSERT_TRUE(second.create());
    // The system completes the handshake from the listen queue, so connect succeeds before anyone
    // has called accept; the waiting connection then makes the listener readable.
    ASSERT_TRUE(second.connect("127.0.0.1", pair.port));
    EXPECT_TRUE(pair.listener.waitReady(2000));
    BtSocket accepted;
    EXPECT_TRUE(pair.listener.accept(accepted));
    EXPECT_TRUE(accepted.isValid());
}

TEST_F(BtSocketTest, WaitReadyTimesOutThenSeesData) {
    auto start = Clock::now();
    EXPECT_FALSE(pair.server.waitReady(50));
    EXPECT_GE(msSince(start), 40);
    EXPECT_FALSE(pair.server.ready());

    pair.client.send(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_TRUE(pair.server.waitReady(2000));
    // Waiting consumes nothing, so the same byte still makes the socket ready.
    EXPECT_TRUE(pair.server.ready());
}

// The limit of 5000 ms against a bound of 1000 shows that an invalid socket answers at once
// instead of sleeping out its limit.
TEST(BtSocket, InvalidSocketIsNeverReadyAndNeverWaits) {
    BtSocket s;
    EXPECT_FALSE(s.isValid());
    EXPECT_FALSE(s.ready());
    auto start = Clock::now();
    EXPECT_FALSE(s.waitReady(5000));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(BtSocketTest, ReceiveReturnsTheWholeBodyArrivingInPieces) {
    std::string body = pattern(700);
    ScriptedPeer peer(pair.server);
    PeerScript script;
    script.bytes = body;
    script.chunks = {1, 2, 3, 100};
    script.gapMs = 2;
    peer.send(script);

    // The buffer starts as zero bytes, which pattern never produces, so a stretch that was not
    // filled would fail the comparison. A single recv could return just the first piece; receive
    // has to go on until all 700 bytes are in.
    std::string got(body.size(), '\0');
    int r = pair.client.receive(reinterpret_cast<unsigned char*>(&got[0]),
                                static_cast<unsigned>(got.size()), 5000);
    EXPECT_EQ(r, static_cast<int>(body.size()));
    EXPECT_EQ(got, body);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(BtSocketTest, PeerClosingEarlyYieldsTheShortCountAndRecordsNothing) {
    ScriptedPeer peer(pair.server);
    PeerScript script;
    script.bytes = "a";
    script.closeAt = 1;
    peer.send(script);
    // With the close already made, the read meets end-of-stream instead of depending on how fast
    // the peer runs.
    ASSERT_TRUE(peer.waitClosed());

    kvrntest::StderrCapture capture;
    // The 9s make the later check of buf[1] meaningful: a 0 there shows that receive clears the
    // part of the buffer it could not fill.
    unsigned char buf[2] = {9, 9};
    int r = pair.client.receive(buf, 2, 2000);
    std::string err = capture.finish();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 0);
    // The first line is printed by the exact-count read at end-of-stream, the second by the layer
    // above it, which compares the count with the request. Neither is an error for the holder.
    EXPECT_EQ(err,
              "SocketRead: BtSocketReadPacket returned 0\n"
              "BtSocketRead returned 1 instead of 2\n");
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST_F(BtSocketTest, ReceiveFromAResetConnectionRecordsTheSystemText) {
    pair.server.abort();
    // A reset makes the socket readable, so this waits until it has arrived and the receive is
    // sure to meet it.
    ASSERT_TRUE(pair.client.waitReady(2000));
    kvrntest::StderrCapture capture;
    unsigned char buf[4];
    EXPECT_EQ(pair.client.receive(buf, 4, 2000), -1);
    capture.finish();
    EXPECT_EQ(heldMessage(),
              std::string("Error receiving data on socket: ") + std::strerror(ECONNRESET));
}

// The receive a connection uses for the rest of a header or packet: a peer
// that stops sending part way cannot hold the caller beyond the bound.
TEST_F(BtSocketTest, BoundedReceiveReturnsWithinTheBoundAgainstAStalledPeer) {
    struct Case {
        long stallAt;
        int timeoutMs;
    };
    // The first case has no bytes and no time, the second waits in vain for a first byte, and the
    // third gets three bytes before the stall, so its limit has to cover the whole call and not
    // just the first wait.
    const Case cases[] = {{0, 0}, {0, 100}, {3, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        LoopbackPair p;
        ASSERT_TRUE(p.open()) << p.error;
        ScriptedPeer peer(p.server);
        PeerScript script;
        script.bytes = "0123456789";
        script.stallAt = c.stallAt;
        peer.send(script);
        ASSERT_TRUE(peer.waitStalled());
        // With a stall at 0 nothing will become readable, so that wait is skipped; otherwise the
        // three bytes must have arrived before the clock starts.
        ASSERT_TRUE(waitUntil([&] { return c.stallAt == 0 || p.client.ready(); }, 2000));

        kvrntest::StderrCapture capture;
        unsigned char buf[10];
        auto start = Clock::now();
        int r = p.client.receive(buf, 10, c.timeoutMs);
        long took = msSince(start);
        std::string err = capture.finish();

        EXPECT_EQ(r, -1);
        // For 150 ms the accepted range is 145 up to 1650: a little tolerance below for rounding,
        // much more above for a busy machine.
        EXPECT_GE(took, c.timeoutMs - 5);
        EXPECT_LT(took, c.timeoutMs + 1500);
        EXPECT_EQ(heldMessage(),
                  std::string("Error receiving data on socket: ") + std::strerror(ETIMEDOUT));
        // The line about a returned 0 is absent, since the connection stayed open and the read
        // ended by time alone.
        EXPECT_EQ(err, "BtSocketRead returned -1 instead of 10\n");
        EXPECT_EQ(BtSocketIOError(), 1);
        theExceptObj.clear();
        // The peer is still stalled at this point and is released before the loop destroys it.
        peer.resume();
    }
}

TEST_F(BtSocketTest, ProcessReadTimeoutBoundsThePlainReceiveWithoutAnyAlarm) {
    struct sigaction before;
    // The handler is noted before and compared after the timed read, which shows that the limit
    // was kept without leaving a SIGALRM handler installed.
    sigaction(SIGALRM, nullptr, &before);

    ScriptedPeer peer(pair.server);
    peer.send(std::string("ab"));
    BtSocketSetReadTimeout(1);
    kvrntest::StderrCapture capture;
    unsigned char buf[3];
    auto start = Clock::now();
    // Two of the three bytes arrive and no limit is passed, so only the process-wide second can
    // end this call.
    int r = pair.client.receive(buf, 3);
    long took = msSince(start);
    capture.finish();
    // The limit applies to plain reads in the whole process, so it goes back to none before other
    // tests run.
    BtSocketSetReadTimeout(0);

    EXPECT_EQ(r, -1);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(BtSocketGetReadTimeout(), 0);
    struct sigaction after;
    sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// receiveIfReady must answer exactly as ready() followed by receive() would:
// the same count, bytes, lines and recorded error, and nothing consumed,
// printed or recorded when ready() would have said no.
TEST(BtSocket, ReceiveIfReadyAnswersAsReadyThenReceive) {
    struct Case {
        const char* what;
        std::string bytes;  // sent before the call
        long closeAt;       // -1: stays open
        bool reset;
        long stallAt;  // -1: all bytes sent
        int expected;
        const char* lines;
        int err;  // recorded errno, 0 for none
    };
    // Copied into a local so that the table below can use the constant as an expected count.
    const int nothing = BtSocket::kNothingReadable;
    const Case cases[] = {
        {"nothing sent", "", -1, false, -1, nothing, "", 0},
        {"all there", "wxyz", -1, false, -1, 4, "", 0},
        {"more than asked", "wxyz!!", -1, false, -1, 4, "", 0},
        {"closed before", "", 0, false, -1, 0,
         "SocketRead: BtSocketReadPacket returned 0\nBtSocketRead returned 0 instead of 4\n", 0},
        {"closed after one", "w", 1, false, -1, 1,
         "SocketRead: BtSocketReadPacket returned 0\nBtSocketRead returned 1 instead of 4\n", 0},
        {"reset", "", 0, true, -1, -1, "BtSocketRead returned -1 instead of 4\n", ECONNRESET},
        {"stalled after two", "wxyz", -1, false, 2, -1, "BtSocketRead returned -1 instead of 4\n",
         ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        theExceptObj.clear();
        LoopbackPair p;
        ASSERT_TRUE(p.open()) << p.error;
        ScriptedPeer peer(p.server);
        PeerScript script;
        script.bytes = c.bytes;
        script.closeAt = c.closeAt;
        script.resetAtClose = c.reset;
        script.stallAt = c.stallAt;
        peer.send(script);
        // Each script has its own end state, and the call under test may start only once that is
        // reached; otherwise the count would depend on which side ran first.
        if (c.closeAt >= 0) {
            ASSERT_TRUE(peer.waitClosed());
        } else if (c.stallAt >= 0) {
            ASSERT_TRUE(peer.waitStalled());
        } else {
            ASSERT_TRUE(peer.waitSent(c.bytes.size()));
        }
        // Bytes or a close still have to reach the client after the peer has made them. The case
        // that sends nothing is left out, as its socket would not become ready.
        if (!c.bytes.empty() || c.closeAt >= 0) {
            ASSERT_TRUE(waitUntil([&] { return p.client.ready(); }, 2000));
        }
        // This is the link between the two ways of reading: ready() must say no exactly where
        // receiveIfReady is expected to report nothing readable.
        EXPECT_EQ(p.client.ready(), c.expected != nothing);

        kvrntest::StderrCapture capture;
        unsigned char buf[4] = {1, 1, 1, 1};
        auto start = Clock::now();
        // The 200 ms matter for the stalled case: two bytes make the socket ready, the other two
        // do not come, and the call ends with ETIMEDOUT.
        int r = p.client.receiveIfReady(buf, 4, 200);
        long took = msSince(start);
        std::string err = capture.finish();

        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(err, c.lines);
        EXPECT_LT(took, 1500);
        if (c.err != 0) {
            EXPECT_EQ(heldMessage(),
                      std::string("Error receiving data on socket: ") + std::strerror(c.err));
        } else {
            EXPECT_FALSE(theExceptObj.exceptionOccurred()) << heldMessage();
        }
        // Compares just the bytes that were counted. For "wxyz!!" that is "wxyz", the first four.
        if (r > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(r)),
                      c.bytes.substr(0, static_cast<size_t>(r)));
        }
        theExceptObj.clear();
        peer.resume();
    }
}

TEST_F(BtSocketTest, ReceiveIfReadyConsumesNothingWhenNothingIsThere) {
    unsigned char buf[3];
    kvrntest::StderrCapture capture;
    // The bound applies only once something was readable: no wait here.
    auto start = Clock::now();
    EXPECT_EQ(pair.client.receiveIfReady(buf, 3, 5000), BtSocket::kNothingReadable);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(capture.finish(), "");
    ScriptedPeer peer(pair.server);
    peer.send(std::string("abc"));
    ASSERT_TRUE(waitUntil([&] { return pair.client.ready(); }, 2000));
    EXPECT_EQ(pair.client.receiveIfReady(buf, 3, 5000), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    // The three bytes were consumed by the call before, so the socket is back to having nothing to
    // read, without an error.
    EXPECT_EQ(pair.client.receiveIfReady(buf, 3, 5000), BtSocket::kNothingReadable);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());

    BtSocket invalid;
    // A socket that was never created also answers "nothing readable" rather than recording a bad
    // descriptor.
    EXPECT_EQ(invalid.receiveIfReady(buf, 3, 5000), BtSocket::kNothingReadable);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());
}

TEST(BtSocket, ConnectFailuresNameHostPortAndReason) {
    theExceptObj.clear();
    int port = unusedPort();
    BtSocket s;
    ASSERT_TRUE(s.create());
    // Nothing listens on this port, so loopback refuses the attempt at once and no time limit is
    // needed.
    EXPECT_FALSE(s.connect("127.0.0.1", port));
    EXPECT_EQ(heldMessage(), "Error connecting to 127.0.0.1 on port " + std::to_string(port) +
                                 ": " + std::strerror(ECONNREFUSED));
    theExceptObj.clear();

    // A host that cannot be resolved reports the resolver's text.
    BtSocket t;
    ASSERT_TRUE(t.create());
    EXPECT_FALSE(t.connect(nullptr, 4161));
    // A null host is printed as empty text, which is why two spaces stand between "to" and "on".
    // The reason comes from hstrerror, because the lookup fails before a connect is tried.
    EXPECT_EQ(heldMessage(),
              std::string("Error connecting to  on port 4161: ") + hstrerror(HOST_NOT_FOUND));
    theExceptObj.clear();
}

TEST(BtSocket, ParsesHostAndOptionalPort) {
    struct Case {
        const char* address;
        bool ok;
        const char* host;
        int port;
    };
    // An address without a colon takes the default 4161, and blanks around it are dropped. A port
    // after the colon must be all digits and lie within 1 to 65535, so 65535 passes while 0, 65536
    // and "12x" do not. An empty host, an empty port and a second colon are refused as well.
    const Case cases[] = {
        {"10.0.0.2", true, "10.0.0.2", 4161},
        {"localhost:5000", true, "localhost", 5000},
        {"  127.0.0.1:1 ", true, "127.0.0.1", 1},
        {"server.example:65535", true, "server.example", 65535},
        {"h:", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:123456", false, "", 0},
        {"h:12x", false, "", 0},
        {"h:-1", false, "", 0},
        {":80", false, "", 0},
        {"", false, "", 0},
        {"a:b:80", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::string host;
        // Starting from -7, which is no valid port, a parser that reports success without storing
        // a port would be caught.
        int port = -7;
        EXPECT_EQ(BtParseHostPort(c.address, 4161, &host, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    std::string host;
    int port;
    EXPECT_FALSE(BtParseHostPort(nullptr, 4161, &host, &port));
}

TEST(BtSocket, ResolvesAnAddressOnceIntoItsNumericForm) {
    // Successful cases come out as a numeric address with a port in every case, the default 4161
    // where none was given. The name ending in .invalid belongs to a domain reserved for names
    // that do not exist.
    struct Case {
        const char* address;
        bool ok;
        const char* numeric;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1:4161"},
        {"127.0.0.1:5000", true, "127.0.0.1:5000"},
        {"localhost:7", true, "127.0.0.1:7"},
        {"127.0.0.1:x", false, ""},
        {"", false, ""},
        {"no-such-host.invalid", false, ""},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failed call leaves the output string alone, for a malformed
        // address and for an unknown name alike.
        std::string numeric = "unchanged";
        EXPECT_EQ(BtResolveHostPort(c.address, 4161, &numeric), c.ok) << c.address;
        EXPECT_EQ(numeric, c.ok ? c.numeric : "unchanged") << c.address;
        // Failure is told by the return value; unlike a failed connect, it leaves nothing in the
        // error holder.
        EXPECT_FALSE(theExceptObj.errorOccurred());
    }
}

TEST_F(BtSocketTest, ConnectToAddressUsesTheGivenOrDefaultPort) {
    BtSocket a;
    ASSERT_TRUE(a.create());
    // The port written in the address wins over the default: nothing here depends on 4161 being
    // open.
    EXPECT_TRUE(a.connectToAddress(("127.0.0.1:" + std::to_string(pair.port)).c_str(), 4161));
    BtSocket b;
    ASSERT_TRUE(b.create());
    // Now the address has no port, so the second argument supplies the listener's, and the third
    // bounds the connect to 2000 ms.
    EXPECT_TRUE(b.connectToAddress("127.0.0.1", pair.port, 2000));
    EXPECT_FALSE(theExceptObj.exceptionOccurred());

    int port = unusedPort();
    BtSocket c;
    ASSERT_TRUE(c.create());
    EXPECT_FALSE(c.connectToAddress(("127.0.0.1:" + std::to_string(port)).c_str(), 4161));
    EXPECT_EQ(heldMessage(), "Error connecting to 127.0.0.1 on port " + std::to_string(port) +
                                 ": " + std::strerror(ECONNREFUSED));
    theExceptObj.clear();

    BtSocket d;
    ASSERT_TRUE(d.create());
    // A malformed address is reported with its full text and the expected form, not split into
    // host and port as in the refused case above.
    EXPECT_FALSE(d.connectToAddress("127.0.0.1:x", 4161));
    EXPECT_EQ(heldMessage(),
              "Error connecting to 127.0.0.1:x: invalid address (expected host or host:port)");
}

TEST(BtSocket, NonBlockingModeRoundTripsTheOtherFlags) {
    BtSocket s;
    ASSERT_TRUE(s.create());
    int before = fcntl(s.fd(), F_GETFL);
    EXPECT_TRUE(s.setNonBlocking(true));
    EXPECT_TRUE(s.isNonBlocking());
    EXPECT_TRUE(s.setNonBlocking(false));
    EXPECT_FALSE(s.isNonBlocking());
    // Comparing the whole flag word shows that switching the mode on and off changes O_NONBLOCK
    // and nothing else, where BtSocketSetNonBlocking in the C layer replaces the status flags
    // outright.
    EXPECT_EQ(fcntl(s.fd(), F_GETFL), before);
}

TEST(BtSocket, SocketsAreNotInheritedByChildProcesses) {
    BtSocket s;
    ASSERT_TRUE(s.create());
    // Close-on-exec is a descriptor flag, read with F_GETFD; the status flags from F_GETFL would
    // not show it.
    EXPECT_TRUE(fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(BtSocket, CloseInvalidatesAndListenOnInvalidSocketFails) {
    theExceptObj.clear();
    BtSocket s;
    ASSERT_TRUE(s.create());
    unsigned long opening = s.opening();
    EXPECT_TRUE(s.close());
    EXPECT_FALSE(s.isValid());
    // The number must differ after close, so code that kept the earlier one can tell that the
    // socket no longer stands for the same connection.
    EXPECT_NE(s.opening(), opening);
    // Closing a socket that is already closed counts as success.
    EXPECT_TRUE(s.close());

    EXPECT_FALSE(s.listen());
    ASSERT_TRUE(theExceptObj.errorOccurred());
    EXPECT_EQ(heldMessage(), std::string("Error listening on socket: ") + std::strerror(EBADF));
    // The error has two levels: the outer message carries the system's text for EBADF, and the
    // detail says which rule was broken.
    ASSERT_NE(theExceptObj.exception()->detail(), nullptr);
    EXPECT_EQ(theExceptObj.exception()->detail()->message().toStdString(),
              "Could not listen on invalid socket");
    theExceptObj.clear();
}

TEST_F(BtSocketTest, SendOnAFailedSocketRecordsTheErrorWithoutSigpipe) {
    pair.server.abort();
    ASSERT_TRUE(pair.client.waitReady(2000));
    const unsigned char data[] = "data";
    int r = 0;
    // Depending on whether the reset is still pending on the socket, a send meets ECONNRESET or
    // EPIPE, so both texts are accepted below. A SIGPIPE would by default end the test process, so
    // reaching the checks shows that none was raised.
    for (int i = 0; i < 100 && r >= 0; ++i)
        r = pair.client.sendWithoutBlocking(data, 4);
    EXPECT_EQ(r, -1);
    std::string msg = heldMessage();
    EXPECT_TRUE(msg == std::string("Error sending data on socket: ") + std::strerror(EPIPE) ||
                msg == std::string("Error sending data on socket: ") + std::strerror(ECONNRESET))
        << msg;
    theExceptObj.clear();

    pair.client.close();
    // After close the descriptor is invalid, so the reason changes to EBADF instead of repeating
    // the earlier connection error.
    EXPECT_EQ(pair.client.sendWithoutBlocking(data, 4), -1);
    EXPECT_EQ(heldMessage(), std::string("Error sending data on socket: ") + std::strerror(EBADF));
    theExceptObj.clear();
}

TEST(BtSocket, WriterQueuesWhilePeerIsFullAndDeliversInOrder) {
    theExceptObj.clear();
    LoopbackPair pair;
    ASSERT_TRUE(pair.open(8192)) << pair.error;
    ASSERT_TRUE(pair.client.setNonBlocking(true));
    ScriptedPeer peer(pair.server, /*reading=*/false);

    BtSocketWriter writer(&pair.client);
    std::string data = pattern(2 * 1024 * 1024);
    const size_t piece = 4000;
    for (size_t i = 0; i < data.size(); i += piece) {
        // 2 MiB is 2097152 bytes, so 524 full pieces of 4000 are followed by a last one of 1152.
        size_t n = std::min(piece, data.size() - i);
        // The writer reports the full size although the peer is not reading: what the socket does
        // not take is queued, not refused.
        ASSERT_EQ(writer.write(data.data() + i, n), static_cast<int>(n));
    }
    EXPECT_FALSE(writer.bufferIsEmpty());
    // More than 1 MiB still waiting in the writer shows that the test really went through the
    // queue and not just through the system's buffers.
    EXPECT_GT(writer.bufferedSize(), data.size() / 2);
    EXPECT_FALSE(theExceptObj.exceptionOccurred());

    peer.setReading(true);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each look by waitUntil also pushes out more of the queue; without these calls
            // nothing here would drain it.
            EXPECT_GE(writer.sendBufferedData(), 0);
            return writer.bufferIsEmpty();
        },
        10000));
    ASSERT_TRUE(peer.waitReceived(data.size(), 10000));
    std::string got = peer.received();
    EXPECT_EQ(got.size(), data.size());
    // Finds the first differing offset, so that a failure prints one number instead of two strings
    // of 2 MiB.
    size_t first_difference = 0;
    while (first_difference < std::min(got.size(), data.size()) &&
           got[first_difference] == data[first_difference])
        ++first_difference;
    EXPECT_EQ(first_difference, data.size()) << "bytes differ from this offset on";
}

TEST(BtSocket, BytesQueuedBeforeCloseNeverReachTheNextConnection) {
    theExceptObj.clear();
    LoopbackPair pair;
    ASSERT_TRUE(pair.open(8192)) << pair.error;
    ASSERT_TRUE(pair.client.setNonBlocking(true));
    ScriptedPeer old_peer(pair.server, /*reading=*/false);

    BtSocketWriter writer(&pair.client);
    std::string stale(512 * 1024, 'S');
    ASSERT_EQ(writer.write(stale.data(), stale.size()), static_cast<int>(stale.size()));
    // The test would prove nothing if the system had taken all 512 KiB, so some bytes must be left
    // in the queue before the close.
    ASSERT_FALSE(writer.bufferIsEmpty());

    pair.client.close();
    LoopbackPair next;
    ASSERT_TRUE(next.open()) << next.error;
    // The same BtSocket object is opened again, and the writer still points to it with the old
    // bytes in its queue.
    ASSERT_TRUE(pair.client.create());
    ASSERT_TRUE(pair.client.connect("127.0.0.1", next.port, 2000));
    BtSocket accepted;
    ASSERT_TRUE(kvrntest::acceptWithin(next.listener, &accepted));
    ScriptedPeer new_peer(accepted);

    // This first write on the new connection has to drop the stale bytes: sending them ahead of
    // "fresh", or leaving them queued, would fail the checks that follow.
    EXPECT_EQ(writer.write("fresh", 5), 5);
    EXPECT_TRUE(writer.bufferIsEmpty());
    ASSERT_TRUE(new_peer.waitReceived(5));
    pair.client.close();
    // Waiting for the end of the stream before comparing means that stale bytes arriving late
    // would be seen as well.
    ASSERT_TRUE(new_peer.waitPeerClosed());
    EXPECT_EQ(new_peer.received(), "fresh");
}

// A listener whose accept queue is full drops new connection attempts, so a
// connect there only ends by its own time limit.
TEST(BtSocket, TimedConnectGivesUpOnAListenerThatNeverAnswers) {
    theExceptObj.clear();
    BtSocket listener;
    int port = 0;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port));
    // The first connects succeed and fill the queue, as nobody accepts. The loop ends at the first
    // one that runs out of time, and if all 16 were to connect, the check after the loop would
    // fail.
    std::vector<BtSocket> fillers(16);
    bool timed_out = false;
    for (BtSocket& f : fillers) {
        ASSERT_TRUE(f.create());
        auto start = Clock::now();
        if (!f.connect("127.0.0.1", port, 200)) {
            if (heldMessage().find(std::strerror(ECONNREFUSED)) != std::string::npos) {
                theExceptObj.clear();
                GTEST_SKIP() << "this system refuses instead of dropping (tcp_abort_on_overflow)";
            }
            EXPECT_LT(msSince(start), 1500);
            EXPECT_EQ(heldMessage(), "Error connecting to 127.0.0.1 on port " +
                                         std::to_string(port) + ": " + std::strerror(ETIMEDOUT));
            // A connect with a limit switches the descriptor to non-blocking for its own use; the
            // earlier mode must be back even when the attempt failed.
            EXPECT_FALSE(f.isNonBlocking());
            timed_out = true;
            break;
        }
    }
    EXPECT_TRUE(timed_out);
    theExceptObj.clear();
}

// A non-blocking attempt: made, refused or bad, and it never waits.
TEST(BtSocket, StartConnectNeverWaitsAndReportsItsEnd) {
    theExceptObj.clear();
    BtSocket listener;
    int port = 0;
    ASSERT_TRUE(kvrntest::listenOnLoopback(&listener, &port));

    BtSocket made;
    ASSERT_TRUE(made.create());
    EXPECT_EQ(made.startConnect(("127.0.0.1:" + std::to_string(port)).c_str(), 4161),
              BtSocket::kConnectStarted);
    EXPECT_TRUE(made.isNonBlocking());
    int progress = 0;
    // The lambda keeps the last answer in progress, so the value that ended the wait can be
    // checked afterwards: 0 means still connecting, 1 made and -1 failed.
    ASSERT_TRUE(waitUntil([&] { return (progress = made.connectProgress()) != 0; }, 2000));
    EXPECT_EQ(progress, 1);
    EXPECT_FALSE(theExceptObj.errorOccurred());
    // Finished: no attempt is left to ask about.
    EXPECT_EQ(made.connectProgress(), -1);
    EXPECT_FALSE(theExceptObj.errorOccurred());

    // Refused: at once or on a later look, with the reason either way.
    int closed = unusedPort();
    BtSocket refused;
    ASSERT_TRUE(refused.create());
    BtSocket::ConnectStart start =
        refused.startConnect(("127.0.0.1:" + std::to_string(closed)).c_str(), 4161);
    ASSERT_NE(start, BtSocket::kConnectBadAddress);
    // The refusal may already be known when startConnect returns. Only an attempt that was really
    // started is followed with connectProgress; both ways must leave the same message.
    if (start == BtSocket::kConnectStarted) {
        ASSERT_TRUE(waitUntil([&] { return (progress = refused.connectProgress()) != 0; }, 2000));
        EXPECT_EQ(progress, -1);
    }
    EXPECT_EQ(heldMessage(), "Error connecting to 127.0.0.1 on port " + std::to_string(closed) +
                                 ": " + std::strerror(ECONNREFUSED));
    theExceptObj.clear();

    // Malformed and unknown addresses are told apart from failed attempts.
    BtSocket bad;
    ASSERT_TRUE(bad.create());
    EXPECT_EQ(bad.startConnect("127.0.0.1:x", 4161), BtSocket::kConnectBadAddress);
    EXPECT_EQ(heldMessage(),
              "Error connecting to 127.0.0.1:x: invalid address (expected host or host:port)");
    theExceptObj.clear();
    // An unknown host gives the same result as a malformed address, though its message names host
    // and port.
    EXPECT_EQ(bad.startConnect("no-such-host.invalid", 4161), BtSocket::kConnectBadAddress);
    // Just the beginning is compared, because the resolver's own text can differ from one system
    // to another.
    EXPECT_NE(heldMessage().find("Error connecting to no-such-host.invalid on port 4161: "),
              std::string::npos);
    theExceptObj.clear();

    // A listener that never answers (its queue full): each start returns at once.
    std::vector<BtSocket> fillers(16);
    for (BtSocket& f : fillers) {
        ASSERT_TRUE(f.create());
        auto begun = Clock::now();
        // Whether an attempt was started or failed at once is left open here. The check rules out
        // a bad address, and the time bound is what matters.
        EXPECT_NE(f.startConnect(("127.0.0.1:" + std::to_string(port)).c_str(), 4161),
                  BtSocket::kConnectBadAddress);
        EXPECT_LT(msSince(begun), 100);
        theExceptObj.clear();
    }
}

TEST(BtSocket, LargerBacklogCompletesManyConnectsBeforeAnyAccept) {
    theExceptObj.clear();
    BtSocket listener;
    ASSERT_TRUE(listener.create());
    ASSERT_TRUE(listener.bind("127.0.0.1", 0));
    // The backlog is set before listen, the call that passes it to the system. With room for 64,
    // the 32 connects can all finish without an accept, unlike the full queues in the tests above.
    listener.setBacklog(64);
    ASSERT_TRUE(listener.listen());
    std::vector<BtSocket> clients(32);
    for (BtSocket& c : clients) {
        ASSERT_TRUE(c.create());
        // The held message is added to the failure output, so a connect that misses its 2000 ms
        // shows its reason.
        EXPECT_TRUE(c.connect("127.0.0.1", listener.localPort(), 2000)) << heldMessage();
    }
    theExceptObj.clear();
}

}  // namespace
