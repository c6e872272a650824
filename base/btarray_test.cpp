/*
 * Checks BtArray and BtDArray through their counts, storage pointers and element values. BtStr
 * serves as the element type where construction, copying or destruction must be observable: its
 * _refs counter tells how many strings share one buffer, so a missed or repeated destructor call
 * shows up as a wrong number. Int arrays cover the plain value cases.
 */
#include "base/btarray.h"

#include <gtest/gtest.h>

#include "base/btstr.h"

namespace {

TEST(BtArrayTest, EmptyArrayHasNoStorage) {
    BtArray<int> a(0);
    EXPECT_EQ(0, a.count());
    EXPECT_EQ(nullptr, a.data());
    BtDArray<float> d;
    EXPECT_EQ(0, d.count());
    EXPECT_EQ(nullptr, d.data());
}

TEST(BtArrayTest, ElementsAreDefaultConstructed) {
    BtArray<BtStr> s(3);
    ASSERT_EQ(3, s.count());
    for (int i = 0; i < s.count(); ++i) {
        EXPECT_TRUE(s[i].isNull());
    }
    BtArray<int> n(4);
    for (int i = 0; i < n.count(); ++i) {
        EXPECT_EQ(0, n[i]);
    }
}

TEST(BtArrayTest, ResizeKeepsGrowsWithSharedFillAndShrinks) {
    BtArray<BtStr> a(3);
    a[0] = "zero";
    a[1] = "one";
    a[2] = "two";
    BtStr fill("fill");
    a._resize(5, fill);
    ASSERT_EQ(5, a.count());
    EXPECT_EQ(a[0], "zero");
    EXPECT_EQ(a[2], "two");
    EXPECT_EQ(a[3], "fill");
    EXPECT_EQ(a[4], "fill");
    EXPECT_EQ(fill.text(), a[3].text());  // copies share the fill's buffer
    EXPECT_EQ(fill.text(), a[4].text());
    // Three holders: fill itself, a[3] and a[4]. The temporary copy made inside _resize has
    // already been destroyed.
    EXPECT_EQ(3, fill._coreStr()->_refs);

    // A second reference to the buffer of a[2]. When the shrink destroys a[2], the count must fall
    // from 2 to 1.
    BtStr two = a[2];
    a._resize(2, BtStr("unused"));
    ASSERT_EQ(2, a.count());
    EXPECT_EQ(a[1], "one");
    EXPECT_EQ(1, fill._coreStr()->_refs);  // the two fill copies were destroyed
    EXPECT_EQ(1, two._coreStr()->_refs);

    a._resize(0, fill);
    EXPECT_EQ(0, a.count());
    EXPECT_EQ(nullptr, a.data());
}

TEST(BtArrayTest, ResizeToTheCurrentCountChangesNothing) {
    BtArray<int> a(2);
    a[0] = 4;
    a[1] = 5;
    int* before = a.data();
    a._resize(2, 99);
    // An equal count returns before realloc, so the block stays where it is and the fill value 99
    // is not used.
    EXPECT_EQ(before, a.data());
    EXPECT_EQ(4, a[0]);
    EXPECT_EQ(5, a[1]);
}

TEST(BtArrayTest, ResizeWithAFillFromTheArrayItself) {
    BtArray<BtStr> a(1);
    a[0] = "self";
    a._resize(40, a[0]);
    ASSERT_EQ(40, a.count());
    EXPECT_EQ(a[39], "self");
}

TEST(BtArrayTest, AppendGrowsByOne) {
    BtDArray<int> d;
    EXPECT_EQ(0, d.append(7));
    ASSERT_EQ(1, d.count());
    EXPECT_EQ(7, d[0]);
    for (int i = 1; i < 50; ++i) {
        d.append(i);
    }
    EXPECT_EQ(50, d.count());
    EXPECT_EQ(49, d[49]);
    EXPECT_EQ(7, d[0]);
    // Element i holds i from index 1 on, while element 0 holds 7, so the search for 3 ends at
    // index 3.
    EXPECT_EQ(3, d.find(3));
    EXPECT_EQ(-1, d.find(1000));
}

TEST(BtArrayTest, AppendStringsIncludingOneOfItsOwn) {
    BtDArray<BtStr> d;
    d.append("a");
    for (int i = 0; i < 20; ++i) {
        d.append(d[0]);  // the source may move with the storage
    }
    EXPECT_EQ(21, d.count());
    EXPECT_EQ(d[20], "a");
    // One first append plus twenty copies of it share a single buffer.
    EXPECT_EQ(21, d[0]._coreStr()->_refs);
    d._clear();
    EXPECT_EQ(0, d.count());
}

TEST(BtArrayTest, CopiesAreIndependent) {
    BtDArray<int> a;
    a.append(1);
    a.append(2);
    BtDArray<int> b(a);
    b[0] = 10;
    EXPECT_EQ(1, a[0]);
    BtArray<int> c;
    c = a;
    EXPECT_EQ(2, c.count());
    EXPECT_EQ(2, c[1]);
    int sum = 0;
    for (int v : c) {
        sum += v;
    }
    EXPECT_EQ(3, sum);
}

}  // namespace
