/*
 * Checks how the writer orders, keeps and drops bytes, without a real socket. ScriptedTransport
 * stands in for the send call: a test scripts its answers in takes, then compares the bytes
 * accepted, the blocks offered and the queue left over. Answers are used up across calls, so a
 * step starts with what earlier steps left in takes unless it assigns a new script.
 */
#include "net/nonblockingwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A transport that takes, per call, at most the next number of `takes` (the
// last repeats; negative fails), and records what it was offered.
class ScriptedTransport : public NonBlockingWriter {
  public:
    int sendWithoutBlocking(const void* data, size_t n) override {
        offered.push_back(n);
        offered_at.push_back(data);
        int take = takes.empty() ? static_cast<int>(n) : takes.front();
        // The last answer is kept, so {30, 0} takes 30 once and then nothing on every later call.
        if (takes.size() > 1)
            takes.erase(takes.begin());
        if (take < 0)
            return -1;
        size_t t = std::min(static_cast<size_t>(take), n);
        taken.append(static_cast<const char*>(data), t);
        return static_cast<int>(t);
    }
    unsigned long transportOpening() const override { return opening; }

    std::vector<int> takes;
    std::vector<size_t> offered;
    std::vector<const void*> offered_at;
    std::string taken;
    unsigned long opening = 0;
};

std::string bytes(size_t n, char first = 'a') {
    std::string s(n, ' ');
    // The pattern repeats every 23 bytes, which does not divide 65536 (remainder 9), so a lost or
    // repeated 65536-byte block would shift the text and fail the comparison.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

TEST(NonBlockingWriter, QueuesWhatTheTransportDoesNotTakeAndKeepsOrder) {
    ScriptedTransport w;
    std::string first = bytes(100, 'a'), second = bytes(10, 'A');

    w.takes = {30, 0};
    EXPECT_EQ(w.write(first.data(), first.size()), 100);
    EXPECT_EQ(w.bufferedSize(), 70u);
    // The drain is offered the 70 queued bytes and takes 0, so the 10 new ones join them without
    // being offered: 80.
    EXPECT_EQ(w.write(second.data(), second.size()), 10);
    EXPECT_EQ(w.bufferedSize(), 80u);
    EXPECT_FALSE(w.bufferIsEmpty());

    w.takes = {1000};
    EXPECT_EQ(w.sendBufferedData(), 80);
    EXPECT_TRUE(w.bufferIsEmpty());
    EXPECT_EQ(w.taken, first + second);
}

TEST(NonBlockingWriter, SendsQueueOneSegmentAtATimeAndStopsAtPartialSend) {
    ScriptedTransport w;
    std::string data = bytes(70000);
    w.takes = {0};
    ASSERT_EQ(w.write(data.data(), data.size()), 70000);
    w.offered.clear();

    w.takes = {100, 0};
    EXPECT_EQ(w.sendBufferedData(), 100);
    // One offer shows that the loop stopped at the short take of 100 instead of asking again.
    ASSERT_EQ(w.offered.size(), 1u);
    EXPECT_EQ(w.offered[0], 65536u);

    w.offered.clear();
    // 65436 is the rest of the first segment (65536 - 100), so the loop goes on to the second, is
    // offered 4464 and stops after 1000.
    w.takes = {65436, 1000, 0};
    EXPECT_EQ(w.sendBufferedData(), 65436 + 1000);
    ASSERT_EQ(w.offered.size(), 2u);
    EXPECT_EQ(w.offered[0], 65436u);
    EXPECT_EQ(w.offered[1], 70000u - 65536);

    w.takes = {100000};
    EXPECT_EQ(w.sendBufferedData(), 70000 - 100 - 65436 - 1000);
    EXPECT_EQ(w.taken, data);
    EXPECT_EQ(w.fifo().segmentCount(), 1u);
    EXPECT_EQ(w.fifo().begin().offset(), 0u);
    EXPECT_EQ(w.fifo().end().offset(), 0u);
}

TEST(NonBlockingWriter, TakesEverythingWithoutCopying) {
    ScriptedTransport w;
    std::string data = bytes(5000);
    EXPECT_EQ(w.write(data.data(), data.size()), 5000);
    ASSERT_EQ(w.offered_at.size(), 1u);
    // The same address shows that the caller's own memory was offered, not a copy.
    EXPECT_EQ(w.offered_at[0], static_cast<const void*>(data.data()));
    EXPECT_TRUE(w.bufferIsEmpty());
}

TEST(NonBlockingWriter, ZeroByteWriteWithEmptyQueueSendsNothing) {
    ScriptedTransport w;
    EXPECT_EQ(w.write("", 0), 0);
    EXPECT_TRUE(w.offered.empty());
}

TEST(NonBlockingWriter, FailureReturnsMinusOneAndQueuesNothingNew) {
    ScriptedTransport w;
    w.takes = {-1};
    EXPECT_EQ(w.write("abc", 3), -1);
    EXPECT_TRUE(w.bufferIsEmpty());

    // Bytes queued before a failure stay queued; the new ones are dropped.
    w.takes = {1, -1};
    // Takes "a" and queues "bc"; the remaining -1 then fails the drain in the next write before
    // "xyz" is looked at.
    EXPECT_EQ(w.write("abc", 3), 3);
    EXPECT_EQ(w.bufferedSize(), 2u);
    EXPECT_EQ(w.write("xyz", 3), -1);
    EXPECT_EQ(w.bufferedSize(), 2u);
    EXPECT_EQ(w.sendBufferedData(), -1);
    w.takes = {100};
    EXPECT_EQ(w.sendBufferedData(), 2);
    EXPECT_EQ(w.taken, "abc");
}

TEST(NonBlockingWriter, BytesQueuedForAnEarlierOpeningAreNeverSent) {
    ScriptedTransport w;
    w.takes = {0};
    EXPECT_EQ(w.write("old bytes", 9), 9);
    EXPECT_EQ(w.bufferedSize(), 9u);

    w.opening = 1;
    w.takes = {100};
    // The drain inside write() finds the opening changed from 0 to 1 and drops the nine old bytes,
    // so "new" goes out directly.
    EXPECT_EQ(w.write("new", 3), 3);
    EXPECT_EQ(w.taken, "new");
    EXPECT_TRUE(w.bufferIsEmpty());
}

TEST(NonBlockingWriter, DiscardBufferedDataDropsTheQueue) {
    ScriptedTransport w;
    w.takes = {0};
    w.write("pending", 7);
    w.discardBufferedData();
    EXPECT_TRUE(w.bufferIsEmpty());
    w.takes = {100};
    // The transport would take 100 bytes now, so 0 shows that nothing was left to offer.
    EXPECT_EQ(w.sendBufferedData(), 0);
    EXPECT_EQ(w.taken, "");
}

}  // namespace
