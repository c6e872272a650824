/*
 * Checks the byte queue through its public interface, looking at the segment layout as well as the
 * bytes. Repeatable data from pattern is put in, read back and compared, with sizes chosen around
 * the 65536-byte segment boundary. A last test mirrors a long series of mixed operations in a
 * deque and compares the two after each step.
 */
#include "net/btfifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed = 1) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // The product wraps modulo 2^32, and the top byte is taken because the low bits of such a
        // generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

// Equal offsets alone would also hold for a drained queue whose offsets had not been reset, so
// both are compared with 0.
void expectEmptyAndReset(const BtFifo& q) {
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.segmentCount(), 1u);
    EXPECT_EQ(q.begin().offset(), 0u);
    EXPECT_EQ(q.end().offset(), 0u);
    EXPECT_TRUE(q.begin() == q.end());
}

TEST(BtFifo, NewQueueOwnsOneEmptySegment) {
    BtFifo q;
    expectEmptyAndReset(q);
}

TEST(BtFifo, PutThenGetRoundTripsAcrossSegmentBoundaries) {
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 17};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        BtFifo q;
        std::vector<unsigned char> in = pattern(n, static_cast<unsigned>(n));
        q.put(in.data(), n);
        EXPECT_EQ(q.size(), n);
        // Rounds up to whole segments: 65537 gives 2 and 3 * 65536 + 17 gives 4. The separate case
        // is needed because 0 bytes still hold one segment.
        EXPECT_EQ(q.segmentCount(), n <= 65536 ? 1u : (n + 65535) / 65536);
        std::vector<unsigned char> out(n);
        q.get(out.data(), n);
        EXPECT_EQ(out, in);
        expectEmptyAndReset(q);
    }
}

TEST(BtFifo, DataAtReportsContiguousBytesPerSegment) {
    BtFifo q;
    std::vector<unsigned char> in = pattern(70000);
    q.put(in.data(), in.size());

    unsigned contiguous = 0;
    const unsigned char* p = q.dataAt(q.begin(), &contiguous);
    EXPECT_EQ(contiguous, 65536u);
    EXPECT_EQ(p[0], in[0]);

    q.discard(100);
    p = q.dataAt(q.begin(), &contiguous);
    EXPECT_EQ(contiguous, 65536u - 100);
    EXPECT_EQ(p[0], in[100]);

    // Emptying the first segment frees it; the tail holds the rest contiguously.
    q.discard(65536 - 100);
    EXPECT_EQ(q.segmentCount(), 1u);
    p = q.dataAt(q.begin(), &contiguous);
    // In the tail the run ends at write_offset, so 4464 bytes are reported, not a full segment.
    EXPECT_EQ(contiguous, 70000u - 65536);
    EXPECT_EQ(p[0], in[65536]);

    q.discard(q.size());
    expectEmptyAndReset(q);
}

TEST(BtFifo, EqualityIgnoresSegmentation) {
    std::vector<unsigned char> data = pattern(100000, 7);
    std::vector<unsigned char> junk = pattern(65000, 9);

    BtFifo a;
    a.put(data.data(), data.size());

    // Same bytes, but starting deep in a segment and put in odd pieces.
    BtFifo b;
    b.put(junk.data(), junk.size());
    // Three junk bytes stay behind so that the queue does not empty, which would put its offsets
    // back at 0. Once they are gone, b starts at offset 65000.
    b.discard(junk.size() - 3);
    b.put(data.data(), 5);
    b.discard(3);
    for (size_t i = 5; i < data.size(); i += 7)
        b.put(data.data() + i, std::min<size_t>(7, data.size() - i));

    EXPECT_TRUE(a == b);
    EXPECT_NE(a.begin().offset(), b.begin().offset());

    BtFifo c;
    c.put(data.data(), data.size() - 1);
    EXPECT_FALSE(a == c);

    // a holds its own copy, so the flipped bit makes d differ in the last byte alone, which the
    // comparison reaches in its final run.
    data[99999] ^= 1;
    BtFifo d;
    d.put(data.data(), data.size());
    EXPECT_FALSE(a == d);
}

// Random puts, discards and gets against a reference deque.
TEST(BtFifo, MatchesReferenceQueueUnderRandomOperations) {
    std::mt19937 rng(12345);
    BtFifo q;
    std::deque<unsigned char> ref;
    unsigned char next = 0;
    for (int step = 0; step < 2000; ++step) {
        int op = static_cast<int>(rng() % 3);
        size_t n = rng() % 3 == 0 ? rng() % 140000 : rng() % 300;
        if (op == 0) {
            std::vector<unsigned char> in(n);
            for (auto& c : in)
                c = next++;
            q.put(in.data(), n);
            ref.insert(ref.end(), in.begin(), in.end());
        } else {
            n = std::min(n, ref.size());
            if (op == 1) {
                q.discard(n);
            } else {
                std::vector<unsigned char> out(n);
                q.get(out.data(), n);
                ASSERT_TRUE(std::equal(out.begin(), out.end(), ref.begin())) << "step " << step;
            }
            ref.erase(ref.begin(), ref.begin() + static_cast<long>(n));
        }
        ASSERT_EQ(q.size(), ref.size());
        // Only the segments that hold bytes are kept.
        size_t span = q.begin().offset() + ref.size();
        // span counts from the start of the head segment, including bytes already removed from it:
        // offset 65000 with 1000 bytes left gives 66000, hence 2 segments.
        ASSERT_EQ(q.segmentCount(), span == 0 ? 1 : (span + 65535) / 65536) << "step " << step;
    }
    std::vector<unsigned char> rest(ref.size());
    q.get(rest.data(), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ref.begin()));
    expectEmptyAndReset(q);
}

}  // namespace
