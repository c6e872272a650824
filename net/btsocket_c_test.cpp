#include "net/btsocket_c.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/btexcept.h"
#include "testing/loopback.h"

using kvrntest::LoopbackPair;
using kvrntest::PeerScript;
using kvrntest::ScriptedPeer;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(BtSocketC, WaitReadyReportsReadyDescriptorsAndHonoursTheLimit) {
    LoopbackPair a, b;
    ASSERT_TRUE(a.open()) << a.error;
    ASSERT_TRUE(b.open()) << b.error;
    int fds[] = {a.client.fd(), b.client.fd()};

    auto start = Clock::now();
    EXPECT_EQ(BtSocketsWaitReady(fds, 2, 0, 0), 0);
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(BtSocketsWaitReady(fds, 2, 0, 30000), 0);

    ASSERT_EQ(b.server.send(reinterpret_cast<const unsigned char*>("x"), 1), 1);
    EXPECT_EQ(BtSocketsWaitReady(fds, 2, 2, 0), 1);
    EXPECT_EQ(BtSocketReady(b.client.fd()), 1);
    EXPECT_EQ(BtSocketReady(a.client.fd()), 0);

    // Without a limit the wait lasts until the peer sends.
    ScriptedPeer peer(a.server);
    PeerScript script;
    script.bytes = "y";
    script.stallAt = 0;
    script.stallMs = 50;
    peer.send(script);
    start = Clock::now();
    EXPECT_EQ(BtSocketWaitReady(a.client.fd(), -1, 0), 1);
    EXPECT_GE(msSince(start), 40);

    int bad[] = {-1};
    EXPECT_EQ(BtSocketsWaitReady(bad, 1, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    theExceptObj.clear();
}

// Descriptors beyond the range select(2) can hold work, as a host process
// with many files open needs.
TEST(BtSocketC, WaitReadyWorksForHighNumberedDescriptors) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = 1500;
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "descriptor limit too low";
    LoopbackPair p;
    ASSERT_TRUE(p.open()) << p.error;
    ASSERT_EQ(dup2(p.client.fd(), high), high);
    EXPECT_EQ(BtSocketReady(high), 0);
    ASSERT_EQ(p.server.send(reinterpret_cast<const unsigned char*>("z"), 1), 1);
    EXPECT_EQ(BtSocketWaitReady(high, 2, 0), 1);
    char c = 0;
    EXPECT_EQ(BtSocketRead(high, &c, 1), 1);
    EXPECT_EQ(c, 'z');
    close(high);
    theExceptObj.clear();
}

int callback_calls = 0;
void countCall(void* data) {
    EXPECT_EQ(data, &callback_calls);
    ++callback_calls;
}

TEST(BtSocketC, WriteFlagsShortWritesButOnlyFailsOnErrors) {
    LoopbackPair p;
    ASSERT_TRUE(p.open(8192)) << p.error;
    BtSocketSetErrorCallback(countCall, &callback_calls);
    callback_calls = 0;

    EXPECT_EQ(BtSocketWrite(p.client.fd(), "abc", 3), 3);
    EXPECT_EQ(BtSocketIOError(), 0);
    EXPECT_EQ(callback_calls, 0);

    // Nobody reads the server side: the socket soon takes nothing, which is
    // not a failure but sets the flag.
    std::string block(4096, 'b');
    int r = 1;
    for (int i = 0; i < 10000 && r > 0; ++i)
        r = BtSocketWrite(p.client.fd(), block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(BtSocketIOError(), 1);
    EXPECT_GE(callback_calls, 1);

    EXPECT_EQ(BtSocketWrite(-1, "abc", 3), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(BtSocketIOError(), 1);
    BtSocketSetErrorCallback(nullptr, nullptr);
}

// The I/O error flag, errno and the stream are left as they were when nothing
// is readable; once something is, the call is BtSocketReadWithin.
TEST(BtSocketC, ReadWithinIfReadyTouchesNothingWhenNothingIsReadable) {
    LoopbackPair a;
    ASSERT_TRUE(a.open()) << a.error;
    char buf[4];
    // A failed read leaves the flag set; the empty answer must not clear it.
    ASSERT_EQ(BtSocketReadWithin(-1, buf, 4, 0), -1);
    ASSERT_EQ(BtSocketIOError(), 1);
    errno = 0;
    auto start = Clock::now();
    EXPECT_EQ(BtSocketReadWithinIfReady(a.client.fd(), buf, 4, 5000), -2);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(BtSocketIOError(), 1);
    EXPECT_EQ(BtSocketReadWithinIfReady(-1, buf, 4, 5000), -2);
    EXPECT_EQ(BtSocketIOError(), 1);

    ASSERT_EQ(BtSocketWrite(a.server.fd(), "kvrn", 4), 4);
    ASSERT_EQ(BtSocketWaitReadableMs(a.client.fd(), 5000), 1);
    EXPECT_EQ(BtSocketReadWithinIfReady(a.client.fd(), buf, 4, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "kvrn");
    EXPECT_EQ(BtSocketIOError(), 0);

    // Bytes already there need no time at all, even when they came in two sends.
    ASSERT_EQ(BtSocketWrite(a.server.fd(), "ab", 2), 2);
    ASSERT_EQ(BtSocketWrite(a.server.fd(), "cd", 2), 2);
    ASSERT_TRUE(kvrntest::waitUntil([&] {
        int pending = 0;
        return ::ioctl(a.client.fd(), FIONREAD, &pending) == 0 && pending == 4;
    }));
    EXPECT_EQ(BtSocketReadWithin(a.client.fd(), buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

}  // namespace
