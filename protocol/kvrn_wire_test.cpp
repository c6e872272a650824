// Encoders and decoders of the KVRN byte format, without sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/kvrn.h"
#include "testing/stderr_capture.h"

namespace {

typedef KVRNClass K;
// `KVRNConnection` holds the encoders (`put…`) and decoders (`get…`); the tests call them as
// static functions, so no connection object is needed.
typedef KVRNConnection C;
typedef std::vector<unsigned char> Bytes;

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The inverse of `bits`; it lets a test place an exact pattern, such as a NaN with a payload, into
// a float.
float fromBits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Float patterns that a lossy path would change: signed zero, a NaN payload,
// a denormal, infinities, extremes.
const uint32_t kFloatPatterns[] = {0x00000000u, 0x80000000u, 0x7fc00001u, 0xffbfffffu,
                                   0x00000001u, 0x007fffffu, 0x7f800000u, 0xff800000u,
                                   0x7f7fffffu, 0x3f800000u, 0xc2c80000u, 0x12345678u};

// Builds a joint whose fields all follow from the arguments. The channels run upwards from
// `firstChannel`, so `firstChannel + nTransforms - 1` has to stay within 32767 to survive the cast
// to `int16_t`. Different salts give neighbouring joints different rest values, so a mix-up
// between joints shows.
K::JointData makeJoint(const std::string& name, const std::string& parent, int firstChannel,
                       int nTransforms, unsigned salt) {
    K::JointData j;
    j.name = name;
    j.parent_name = parent;
    j.rotation_order = {K::ZAxis, K::XAxis, K::YAxis};
    for (int i = 0; i < nTransforms; ++i) {
        K::Transform t;
        // Transforms 0 to 2 are translations and later ones are rotations. The axis cycles through
        // 1, 2, 3, because code 0 is `NoAxis`. With six transforms both types cover all three
        // axes.
        t.type = i < 3 ? K::Translation : K::Rotation;
        t.axis = static_cast<K::Axis>(1 + (i % 3));
        t.channel = static_cast<int16_t>(firstChannel + i);
        j.transforms.push_back(t);
    }
    // The salt picks a window of six consecutive patterns, wrapping at the end of the table: salt
    // 1 gives patterns 1 to 3 as offset and 4 to 6 as rotation, while salt 10 gives 10, 11, 0 and
    // then 1, 2, 3.
    const size_t n = sizeof kFloatPatterns / sizeof kFloatPatterns[0];
    for (size_t i = 0; i < 3; ++i) {
        j.rest_offset[i] = fromBits(kFloatPatterns[(salt + i) % n]);
        j.rest_rotation[i] = fromBits(kFloatPatterns[(salt + i + 3) % n]);
    }
    return j;
}

// `a` is the original and `b` the decoded copy. Sizes are asserted before elements are indexed. A
// failed ASSERT leaves only this helper, so the calling test goes on to its next joint.
void expectSameJoint(const K::JointData& a, const K::JointData& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.parent_name, b.parent_name);
    ASSERT_EQ(b.rotation_order.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.rotation_order[i], b.rotation_order[i]);
    ASSERT_EQ(a.transforms.size(), b.transforms.size());
    for (size_t i = 0; i < a.transforms.size(); ++i) {
        EXPECT_EQ(a.transforms[i].type, b.transforms[i].type);
        EXPECT_EQ(a.transforms[i].axis, b.transforms[i].axis);
        EXPECT_EQ(a.transforms[i].channel, b.transforms[i].channel);
    }
    ASSERT_EQ(b.rest_offset.size(), 3u);
    ASSERT_EQ(b.rest_rotation.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Compared as bit patterns, since the rest values made by `makeJoint` include NaNs and
        // signed zeros.
        EXPECT_EQ(bits(a.rest_offset[i]), bits(b.rest_offset[i]));
        EXPECT_EQ(bits(a.rest_rotation[i]), bits(b.rest_rotation[i]));
    }
}

// Callers pass temporary vectors, so the buffer must own its bytes and not point into the
// argument.
BtBinaryBuffer bufferOf(const Bytes& b) {
    return BtBinaryBuffer(b.data(), b.size());
}

Bytes bytesOf(const BtBinaryBuffer& b) {
    return Bytes(b.begin(), b.end());
}

// Splits a description the way the connection sends it.
std::vector<Bytes> splitDescription(const K::AnimationData& data) {
    // The first element is the 'a' packet and any later ones are 'A' packets. `body` is reused,
    // which relies on each encoder starting it afresh.
    std::vector<Bytes> packets;
    BtBinaryBuffer body;
    // Index of the next joint to encode. `putAnimationData` sets it and each `putAdditionalJoints`
    // call continues from it, so it must not be reset between packets.
    size_t sent = 0;
    C::putAnimationData(&body, data, &sent);
    packets.push_back(bytesOf(body));
    // A joint too large for any packet would leave `sent` unchanged for good. The loop stops after
    // the first packet that makes no progress, and `guard` bounds it in any case.
    for (int guard = 0; sent < data.joints.size() && guard < 100000; ++guard) {
        size_t before = sent;
        C::putAdditionalJoints(&body, data, &sent);
        packets.push_back(bytesOf(body));
        if (sent == before)
            break;
    }
    return packets;
}

// Decodes 'a' then 'A' packets; false at the first failure.
bool joinDescription(const std::vector<Bytes>& packets, K::AnimationData* out, size_t* total) {
    // Packets must come in the order in which `splitDescription` made them: the first sets up
    // `out` and `total`, and the others append their joints to the same `out`.
    for (size_t i = 0; i < packets.size(); ++i) {
        BtBinaryBuffer body = bufferOf(packets[i]);
        // Skips the type code; the decoders expect the cursor on the first byte after it.
        const unsigned char* cur = body.begin() + 1;
        bool ok = i == 0 ? C::getAnimationData(body, &cur, out, total)
                         : C::getAdditionalJoints(body, &cur, out);
        if (!ok)
            return false;
    }
    return true;
}

// Two bytes, high byte first: 300 becomes 1, 44. Bits above the lowest 16 are dropped.
Bytes u16(unsigned v) {
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

void append(Bytes* to, const Bytes& b) {
    to->insert(to->end(), b.begin(), b.end());
}

// Strings on the wire have no length; the zero byte is what ends them.
void appendStr(Bytes* to, const std::string& s) {
    to->insert(to->end(), s.begin(), s.end());
    to->push_back(0);
}

// A joint record built by hand (length field included).
Bytes record(const std::string& name, const std::string& order, const std::vector<Bytes>& xforms,
             const std::string& parent, const Bytes& extra = Bytes(), int declaredT = -1) {
    // Layout: name, three axis characters, transform count, four bytes per transform, 24 bytes of
    // rest values, parent name. With name "j", no transforms and parent "p" that is 2 + 3 + 2 + 24
    // + 2 = 33 bytes.
    Bytes r;
    appendStr(&r, name);
    r.insert(r.end(), order.begin(), order.end());
    append(&r, u16(declaredT >= 0 ? declaredT : static_cast<unsigned>(xforms.size())));
    for (const Bytes& x : xforms)
        append(&r, x);
    // Six floats of four bytes each: three for the rest offset and three for the rest rotation.
    for (int i = 0; i < 24; ++i)
        r.push_back(static_cast<unsigned char>(i));
    appendStr(&r, parent);
    append(&r, extra);
    // The length counts what follows it and not its own two bytes, so the 33-byte record above
    // takes 35 bytes in all.
    Bytes out = u16(static_cast<unsigned>(r.size()));
    append(&out, r);
    return out;
}

// One transform on the wire: type character, axis character and a two-byte channel. Nothing is
// validated here, so the tests can also build bad types and axes.
Bytes xf(char type, char axis, unsigned channel) {
    Bytes b = {static_cast<unsigned char>(type), static_cast<unsigned char>(axis)};
    append(&b, u16(channel));
    return b;
}

}  // namespace

TEST(KvrnAxis, CharactersAndCodes) {
    EXPECT_EQ(K::axisChar(K::NoAxis), '\0');
    // Codes just outside the valid range 1 to 3, on either side, have to give the zero character
    // as well.
    EXPECT_EQ(K::axisChar(static_cast<K::Axis>(4)), '\0');
    EXPECT_EQ(K::axisChar(static_cast<K::Axis>(-1)), '\0');
    // Axis letters are case-sensitive: an upper-case 'X' is as unknown as 'w'.
    EXPECT_EQ(K::charAxis('X'), K::NoAxis);
    EXPECT_EQ(K::charAxis('w'), K::NoAxis);
    EXPECT_EQ(K::charAxis('\0'), K::NoAxis);
    // The loop proves only that the two functions are inverses, which would also hold if both had
    // the letters swapped. The check of 'y' after it pins one letter to its code.
    for (int a = 1; a <= 3; ++a)
        EXPECT_EQ(K::charAxis(K::axisChar(static_cast<K::Axis>(a))), a);
    EXPECT_EQ(K::axisChar(K::YAxis), 'y');
}

TEST(KvrnValues, DefaultsAndTimecodePresence) {
    K::JointData d;
    K::JointData copy = d;
    // The three vectors already have three elements in a default joint, and copying keeps them.
    // `makeJoint` depends on this when it assigns `rest_offset[i]` without resizing.
    EXPECT_EQ(copy.rotation_order.size(), 3u);
    EXPECT_EQ(copy.rest_offset.size(), 3u);
    EXPECT_EQ(copy.rest_rotation.size(), 3u);
    EXPECT_TRUE(copy.transforms.empty());
    K::MarkData m;
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.frame_id, 0);

    K::Timecode tc;
    EXPECT_FALSE(tc.isPresent());
    // Setting the hours alone makes a timecode present. The block below shows the reverse: with
    // the hours at their default, zeros in the other three fields do not.
    tc.hours = 254;
    EXPECT_TRUE(tc.isPresent());
    tc = K::Timecode();
    tc.minutes = tc.seconds = tc.frames = 0;
    EXPECT_FALSE(tc.isPresent());
}

TEST(KvrnWire, GetStringStopsAtTheEnd) {
    BtBinaryBuffer b = bufferOf({'a', 'b', 0, 'c'});
    const unsigned char* cur = b.begin();
    std::string s = "keep";
    ASSERT_TRUE(b.getString(&cur, &s));
    EXPECT_EQ(s, "ab");
    // The cursor ends up past the zero byte, ready for the next field: two letters plus the
    // terminator make 3.
    EXPECT_EQ(cur, b.begin() + 3);
    s = "keep";
    EXPECT_FALSE(b.getString(&cur, &s));  // "c" has no zero byte
    // A failed read must leave both the output string and the cursor as they were.
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(cur, b.begin() + 3);
    cur = b.end();
    EXPECT_FALSE(b.getString(&cur, &s));
    BtBinaryBuffer empty;
    cur = empty.begin();
    EXPECT_FALSE(empty.getString(&cur, &s));
}

TEST(KvrnWire, JointsRoundTripEveryField) {
    K::AnimationData data;
    // One more than a signed 16-bit value can hold, so the round trip fails if the two-byte count
    // is read as signed.
    data.channel_count = 32768;
    // Channel indexes across the whole signed 16-bit range that is meant to be used.
    const int firsts[] = {0, 1, 255, 256, 32761, 32762};
    // Joint `i` gets `i + 1` transforms, which covers the counts 1 to 6. The last one starts at
    // channel 32762 and so ends at 32767. The names contain a byte above 127 and a control byte,
    // which must pass through unchanged.
    for (unsigned i = 0; i < 6; ++i)
        data.joints.push_back(makeJoint("joint\xe9\x01" + std::to_string(i), i ? "joint" : "",
                                        firsts[i], static_cast<int>(i + 1), i));
    data.joints[5].transforms.back().channel = 32767;
    data.joints.push_back(K::JointData());  // empty names, no transforms, axis 0

    std::vector<Bytes> packets = splitDescription(data);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& a = packets[0];
    // Bytes outside the records: type code (1), channel count (2), joint count (2) and the total
    // at the end (2). `jointRecordSize` therefore has to include the length field of each record.
    size_t expected = 7;
    for (const K::JointData& j : data.joints)
        expected += C::jointRecordSize(j);
    EXPECT_EQ(a.size(), expected);
    EXPECT_EQ(a[0], 'a');
    EXPECT_EQ((a[1] << 8) | a[2], 32768);
    EXPECT_EQ((a[3] << 8) | a[4], 7);
    // The total of the whole description closes the 'a' packet. It equals the joint count here
    // only because one packet holds every joint.
    EXPECT_EQ((a[a.size() - 2] << 8) | a[a.size() - 1], 7);

    K::AnimationData back;
    size_t total = 0;
    ASSERT_TRUE(joinDescription(packets, &back, &total));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(back.channel_count, 32768);
    ASSERT_EQ(back.joints.size(), data.joints.size());
    for (size_t i = 0; i < data.joints.size(); ++i)
        expectSameJoint(data.joints[i], back.joints[i]);
}

// With no joints the two counts and the total still go out, and `splitDescription` adds no 'A'
// packet because 0 of 0 joints are already sent.
TEST(KvrnWire, EmptyDescriptionIsSevenBytes) {
    K::AnimationData data;
    data.channel_count = 12;
    std::vector<Bytes> packets = splitDescription(data);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{'a', 0, 12, 0, 0, 0, 0}));
}

TEST(KvrnWire, LargeDescriptionsSplitIntoBoundedPackets) {
    // `minPackets` is a lower bound. In the first case a record takes 2 + 201 + 3 + 2 + 24 + 24 +
    // 2 = 258 bytes, so 300 of them need about 77,400 bytes, more than one packet of 65,535 can
    // hold.
    struct Case {
        size_t joints;
        size_t nameLength;
        size_t minPackets;
    } cases[] = {
        {300, 200, 2},   // 'a' and one 'A'
        {300, 1000, 4},  // several 'A'
        {2100, 0, 2},    // more records than one packet holds even with short names
        {3, 65400, 3},   // one nearly packet-sized joint per packet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joints);
        K::AnimationData data;
        data.channel_count = 1800;
        for (size_t i = 0; i < c.joints; ++i) {
            std::string name = std::to_string(i);
            // Pads the number up to `nameLength` but never shortens it, so the names stay unique
            // even when `nameLength` is 0.
            name.resize(std::max(name.size(), c.nameLength), 'n');
            // Channels may exceed `channel_count` (2099 + 5 against 1800), and parent "0" matches
            // no joint once names are padded. Decoding must succeed all the same, so neither is a
            // matter for the wire format.
            data.joints.push_back(makeJoint(name, i ? "0" : "", static_cast<int>(i % 5000), 6,
                                            static_cast<unsigned>(i)));
        }
        std::vector<Bytes> packets = splitDescription(data);
        EXPECT_GE(packets.size(), c.minPackets);
        for (size_t i = 0; i < packets.size(); ++i) {
            // The limit is the largest value that fits in 16 bits, and it covers the whole packet
            // including its type code.
            EXPECT_LE(packets[i].size(), 65535u);
            EXPECT_EQ(packets[i][0], i ? 'A' : 'a');
        }
        const Bytes& a = packets[0];
        // The first packet announces the joints of the whole description, not just its own, so a
        // receiver knows how many are still to come.
        EXPECT_EQ(static_cast<size_t>((a[a.size() - 2] << 8) | a[a.size() - 1]), c.joints);
        K::AnimationData back;
        size_t total = 0;
        ASSERT_TRUE(joinDescription(packets, &back, &total));
        EXPECT_EQ(total, c.joints);
        ASSERT_EQ(back.joints.size(), c.joints);
        // Comparing by index also proves that the order of the joints survives the split.
        for (size_t i = 0; i < c.joints; ++i)
            expectSameJoint(data.joints[i], back.joints[i]);
    }
}

TEST(KvrnWire, OversizedJointLeavesPacketEmpty) {
    K::AnimationData data;
    data.channel_count = 3;
    data.joints.push_back(makeJoint(std::string(65530, 'x'), "", 0, 3, 0));
    // 65532 is the room left for records in an 'A' packet: 65535 less its type code and two-byte
    // count. A larger record fits in no packet at all.
    EXPECT_GT(C::jointRecordSize(data.joints[0]), 65532u);
    BtBinaryBuffer body;
    // A value other than 0, so the check below proves that the encoder writes the count even when
    // nothing fits.
    size_t n = 99;
    C::putAnimationData(&body, data, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(body.size(), 7u);
    size_t sent = 0;
    C::putAdditionalJoints(&body, data, &sent);
    EXPECT_EQ(sent, 0u);
    // Three bytes are the type code and a zero count. The body held seven bytes before the call,
    // so this also shows that the encoder replaces old content. It is the no-progress case on
    // which `splitDescription` stops.
    EXPECT_EQ(body.size(), 3u);
}

TEST(KvrnWire, FrameRoundTrip) {
    std::vector<float> values;
    for (uint32_t p : kFloatPatterns)
        values.push_back(fromBits(p));
    // Adds ordinary values to the 12 special patterns, for 102 values in all.
    for (int i = 0; i < 90; ++i)
        values.push_back(static_cast<float>(i) * 0.25f - 7.0f);
    struct Case {
        K::Timecode tc;
        size_t size;
    } cases[2];
    // The hours are high and the minutes zero, so a present timecode must keep a zero field as it
    // is.
    cases[0].tc.hours = 254;
    cases[0].tc.minutes = 0;
    cases[0].tc.seconds = 59;
    cases[0].tc.frames = 29;
    // Besides the values: type code (1), frame id (4), timecode length (1) and timecode (4). An
    // absent timecode still costs its length byte, which gives the 6 below. For 102 values the
    // sizes are 418 and 414.
    cases[0].size = 4 * values.size() + 10;
    cases[1].size = 4 * values.size() + 6;  // absent
    for (const Case& c : cases) {
        BtBinaryBuffer body;
        // The negative id checks that the sign survives the four-byte field.
        C::putFrame(&body, -123456789, values, c.tc);
        ASSERT_EQ(body.size(), c.size);
        EXPECT_EQ(body.begin()[0], 'f');
        const unsigned char* cur = body.begin() + 1;
        int id = 0;
        // Old content in `back` and in `tc.hours` must be replaced: values appended to the three
        // old ones would fail the size check, and a stale hour would fail the case without a
        // timecode.
        std::vector<float> back(3, 1.0f);
        K::Timecode tc;
        tc.hours = 1;
        // A frame does not carry its number of values, so the caller has to supply it.
        ASSERT_TRUE(C::getFrame(body, &cur, &id, &back, static_cast<int>(values.size()), &tc));
        EXPECT_EQ(cur, body.end());
        EXPECT_EQ(id, -123456789);
        ASSERT_EQ(back.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(bits(back[i]), bits(values[i]));
        EXPECT_EQ(tc.hours, c.tc.hours);
        EXPECT_EQ(tc.minutes, c.tc.minutes);
        EXPECT_EQ(tc.seconds, c.tc.seconds);
        EXPECT_EQ(tc.frames, c.tc.frames);
    }
}

// Every check a decoder makes, each with the line it prints (or none).
TEST(KvrnWire, DecoderRejections) {
    // Selects the decoder for a row. Each row is one body together with the expected result and
    // the exact text on stderr.
    enum Kind { Joint, Anim, More, Frame, Mark, Prop, Attach };
    struct Case {
        const char* what;
        Kind kind;
        Bytes body;  // after the type code
        bool ok;
        const char* message;
        // Number of values passed to `getFrame`; the other decoders ignore it.
        int frameChannels;
    };
    // The second transform has the unknown axis 'q', which does not make a record invalid.
    const Bytes goodRec = record("hip", "zxy", {xf('t', 'x', 0), xf('r', 'q', 1)}, "");
    // Six transforms are the most a record may have; seven must be rejected even though all their
    // bytes are present.
    std::vector<Bytes> six(6, xf('r', 'z', 2)), seven(7, xf('r', 'z', 2));
    // Channel count 3 and one joint, without the closing total. The copies below add a total that
    // is too low, one that matches, and only half of one.
    Bytes a1 = u16(3);
    append(&a1, u16(1));
    append(&a1, goodRec);
    Bytes aTotalLow = a1;
    append(&aTotalLow, u16(0));
    Bytes aTotalOk = a1;
    append(&aTotalOk, u16(1));
    Bytes aOneByte = a1;
    aOneByte.push_back(0);
    // Announces two joints but holds one. The second read fails inside the joint decoder, which
    // prints its line before the outer decoder adds its own.
    Bytes aBadJoint = u16(3);
    append(&aBadJoint, u16(2));
    append(&aBadJoint, goodRec);
    Bytes more0 = u16(0);
    Bytes more1 = u16(1);
    append(&more1, goodRec);
    Bytes moreShort = u16(2);
    append(&moreShort, goodRec);
    // Claims 40 bytes where one follows.
    Bytes truncatedLen = u16(40);
    truncatedLen.push_back(1);
    // The length matches the three bytes "abc", so the length check passes and the missing zero
    // byte is what fails.
    Bytes noNameEnd = u16(3);
    appendStr(&noNameEnd, "ab");
    noNameEnd.pop_back();
    noNameEnd.push_back('c');
    // Here and in `shortCount` the length is again correct, so the failure comes from the field
    // itself: two axis characters out of three, then one byte of the two-byte transform count.
    Bytes shortOrder = u16(4);
    appendStr(&shortOrder, "j");
    shortOrder.push_back('x');
    shortOrder.push_back('y');
    Bytes shortCount = u16(6);
    appendStr(&shortCount, "j");
    for (char ch : std::string("xyz"))
        shortCount.push_back(static_cast<unsigned char>(ch));
    shortCount.push_back(0);
    // 0x3f800000 is 1.0f. The bytes stop after the value, so `frameWith` can append different
    // timecode parts.
    Bytes frame1 = {0, 0, 0, 7, 0x3f, 0x80, 0, 0};  // id 7, one value
    auto frameWith = [&](const Bytes& tail) {
        Bytes b = frame1;
        append(&b, tail);
        return b;
    };

    // For the timecode, a missing or zero length means none, while 4, 5 and 127 read four bytes.
    // Lengths 2, 128 and 255 are rejected. Length 127 passes with six bytes behind it, so the
    // length is not held against the bytes that remain; only the four that are read must exist. An
    // empty message means that the decoder must stay silent, also on rejection.
    const std::vector<Case> cases = {
        {"record accepted", Joint, goodRec, true, "", 0},
        {"no length", Joint, {0}, false, "Couldn't read joint data buffer.\n", 0},
        {"length past end", Joint, truncatedLen, false, "Couldn't read joint data buffer.\n", 0},
        {"name unterminated", Joint, noNameEnd, false, "Couldn't read joint name.\n", 0},
        {"short rotation order", Joint, shortOrder, false, "Couldn't read rotation order.\n", 0},
        {"short transform count", Joint, shortCount, false, "Couldn't read transform count.\n", 0},
        {"six transforms", Joint, record("j", "xyz", six, "p"), true, "", 0},
        {"seven transforms", Joint, record("j", "xyz", seven, "p"), false, "", 0},
        {"bad transform type", Joint, record("j", "xyz", {xf('s', 'x', 0)}, ""), false, "", 0},
        {"unknown axis reads 0", Joint, record("j", "XW\x01", {xf('t', 'w', 0)}, ""), true, "", 0},
        {"extra record bytes skipped", Joint, record("j", "xyz", {}, "p", {9, 9, 9}), true, "", 0},
        {"rest values cut short",
         Joint,
         {0, 17, 'j', 0, 'x', 'y', 'z', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0},
         false,
         "",
         0},
        {"transform cut short", Joint, {0, 9, 'j', 0, 'x', 'y', 'z', 0, 1, 't', 'x'}, false, "", 0},
        {"parent unterminated", Joint,
         [] {
             // Drops the zero byte of the parent name and then writes a new length, 32 in place of
             // 33. With the old length the record would already fail as running past the end, and
             // the name check would not be reached.
             Bytes r = record("j", "xyz", {}, "p");
             r.pop_back();
             Bytes out = u16(static_cast<unsigned>(r.size() - 2));
             out.insert(out.end(), r.begin() + 2, r.end());
             return out;
         }(),
         false, "", 0},
        {"no channel count", Anim, {0}, false, "Couldn't get channel count\n", 0},
        {"no joint count", Anim, {0, 3, 0}, false, "Couldn't get joint count\n", 0},
        {"joint missing", Anim, aBadJoint, false,
         "Couldn't read joint data buffer.\nCouldn't get joint data.\n", 0},
        {"no total", Anim, a1, true, "", 0},
        {"one byte of total", Anim, aOneByte, true, "", 0},
        {"total below count", Anim, aTotalLow, false, "Invalid total joints.\n", 0},
        {"total equal", Anim, aTotalOk, true, "", 0},
        {"more: no count", More, {7}, false, "Couldn't get joint count\n", 0},
        {"more: zero joints", More, more0, true, "", 0},
        {"more: one joint", More, more1, true, "", 0},
        {"more: joint missing", More, moreShort, false,
         "Couldn't read joint data buffer.\nCouldn't get joint data.\n", 0},
        {"frame: short id", Frame, {0, 0, 1}, false, "", 0},
        {"frame: short value", Frame, {0, 0, 0, 1, 0, 0, 0}, false, "", 1},
        {"frame: no timecode", Frame, frame1, true, "", 1},
        {"frame: length 0", Frame, frameWith({0}), true, "", 1},
        {"frame: length 2", Frame, frameWith({2, 1, 2, 3, 4}), false, "", 1},
        {"frame: length 128", Frame, frameWith({128, 1, 2, 3, 4}), false, "", 1},
        {"frame: length 255", Frame, frameWith({255, 1, 2, 3, 4}), false, "", 1},
        {"frame: length 4", Frame, frameWith({4, 1, 2, 3, 4}), true, "", 1},
        {"frame: length 5", Frame, frameWith({5, 1, 2, 3, 4}), true, "", 1},
        {"frame: length 127", Frame, frameWith({127, 1, 2, 3, 4, 5, 6}), true, "", 1},
        {"frame: timecode short", Frame, frameWith({4, 1, 2, 3}), false, "", 1},
        {"mark: start", Mark, {'s', 0, 0, 0, 9, 'n', 0}, true, "", 0},
        {"mark: end", Mark, {'e', 0, 0, 0, 9, 0}, true, "", 0},
        {"mark: type x", Mark, {'x', 0, 0, 0, 9, 'n', 0}, false, "", 0},
        {"mark: empty", Mark, {}, false, "", 0},
        {"mark: short id", Mark, {'s', 0, 0, 0}, false, "", 0},
        {"mark: name unterminated", Mark, {'s', 0, 0, 0, 9, 'n'}, false, "", 0},
        {"property", Prop, {'j', 0, 'p', 0, 'v', 0}, true, "", 0},
        {"property: value unterminated", Prop, {'j', 0, 'p', 0, 'v'}, false, "", 0},
        {"property: two strings", Prop, {'j', 0, 'p', 0}, false, "", 0},
        {"attach", Attach, {'j', 0, 0}, true, "", 0},
        {"attach: model unterminated", Attach, {'j', 0, 'm'}, false, "", 0},
        {"attach: empty", Attach, {}, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BtBinaryBuffer body = bufferOf(c.body);
        // These bodies have no type code, so the cursor starts at the first byte and not one
        // further on.
        const unsigned char* cur = body.begin();
        bool ok = false;
        // Created anew for each row just before the decoder runs, so a row sees only its own
        // output.
        kvrntest::StderrCapture capture;
        switch (c.kind) {
            case Joint: {
                K::JointData j;
                ok = C::_getJointData(body, &cur, &j);
                break;
            }
            case Anim: {
                K::AnimationData d;
                size_t total = 0;
                ok = C::getAnimationData(body, &cur, &d, &total);
                break;
            }
            case More: {
                K::AnimationData d;
                ok = C::getAdditionalJoints(body, &cur, &d);
                break;
            }
            case Frame: {
                int id;
                std::vector<float> v;
                K::Timecode tc;
                ok = C::getFrame(body, &cur, &id, &v, c.frameChannels, &tc);
                break;
            }
            case Mark: {
                K::MarkData m;
                ok = C::getMarkData(body, &cur, &m);
                break;
            }
            case Prop: {
                K::JointPropertyValue p;
                ok = C::getJointPropertyValueData(body, &cur, &p);
                break;
            }
            case Attach: {
                std::string j, m;
                ok = C::getJointAttachData(body, &cur, &j, &m);
                break;
            }
        }
        std::string err = capture.finish();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.message);
        // Also holds for rejected bodies: a failing decoder may move the cursor, but not beyond
        // the end.
        EXPECT_LE(cur, body.end());
    }
}

TEST(KvrnWire, DecodedDetailsOfAcceptedOddities) {
    // Unknown axis characters become axis 0; extra record bytes are skipped.
    Bytes rec = record("j", "XW\x01", {xf('t', 'w', 0xffff)}, "par", {1, 2});
    Bytes body = rec;
    // A byte that belongs to whatever follows the record. The cursor must stop before it yet after
    // the two extra bytes, which shows that the length field decides where a record ends.
    body.push_back(0x42);
    BtBinaryBuffer b = bufferOf(body);
    const unsigned char* cur = b.begin();
    K::JointData j;
    ASSERT_TRUE(C::_getJointData(b, &cur, &j));
    EXPECT_EQ(cur, b.begin() + rec.size());
    EXPECT_EQ(j.rotation_order, (std::vector<K::Axis>{K::NoAxis, K::NoAxis, K::NoAxis}));
    ASSERT_EQ(j.transforms.size(), 1u);
    EXPECT_EQ(j.transforms[0].axis, K::NoAxis);
    // Channels are signed 16-bit values, so 0xffff reads as -1 and is accepted.
    EXPECT_EQ(j.transforms[0].channel, -1);
    EXPECT_EQ(j.parent_name, "par");

    // A timecode of length 5 reads four bytes; the mark types map to 1 and 2.
    Bytes f = {0, 0, 0, 1, 5, 10, 20, 30, 40, 99};
    BtBinaryBuffer fb = bufferOf(f);
    cur = fb.begin();
    int id;
    // Four old values, which a frame with zero channels has to clear.
    std::vector<float> v(4, 1.0f);
    K::Timecode tc;
    ASSERT_TRUE(C::getFrame(fb, &cur, &id, &v, 0, &tc));
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(tc.hours, 10);
    EXPECT_EQ(tc.frames, 40);

    BtBinaryBuffer mb = bufferOf({'e', 0xff, 0xff, 0xff, 0xfe, 'm', 'b', 0});
    cur = mb.begin();
    K::MarkData m;
    ASSERT_TRUE(C::getMarkData(mb, &cur, &m));
    EXPECT_EQ(m.type, K::MarkEnd);
    // The id is a signed 32-bit value, high byte first: 0xfffffffe is -2.
    EXPECT_EQ(m.frame_id, -2);
    EXPECT_EQ(m.name, "mb");
}

// Every prefix of every valid body is either rejected or, where the format
// allows the tail to be left out, accepted; nothing reads past the prefix.
TEST(KvrnWire, EveryTruncationOfValidBodies) {
    K::AnimationData data;
    data.channel_count = 9;
    data.joints.push_back(makeJoint("root", "", 0, 6, 1));
    data.joints.push_back(makeJoint("child", "root", 6, 3, 2));
    std::vector<Bytes> anim = splitDescription(data);
    ASSERT_EQ(anim.size(), 1u);
    // Holds only the child, with `sent` starting at 0, so the 'A' packet carries exactly one
    // joint. Its parent is not in this description, which the decoder does not mind.
    K::AnimationData half;
    half.joints.push_back(data.joints[1]);
    BtBinaryBuffer moreBody;
    size_t sent = 0;
    C::putAdditionalJoints(&moreBody, half, &sent);
    BtBinaryBuffer frameBody;
    K::Timecode tc;
    tc.hours = 1;
    tc.minutes = 2;
    tc.seconds = 3;
    tc.frames = 4;
    C::putFrame(&frameBody, 5, std::vector<float>(9, 2.5f), tc);

    // An 'a' body may lose one or both bytes of its total. The frame body has 1 + 4 + 36 + 1 + 4 =
    // 46 bytes and may end at 41, right after the values; at 42 the length byte promises a
    // timecode that is not there, so it is rejected.
    struct Case {
        char code;
        Bytes body;
        std::vector<size_t> acceptedLengths;  // besides the full length
    } cases[] = {
        {'a', anim[0], {anim[0].size() - 2, anim[0].size() - 1}},
        {'A', bytesOf(moreBody), {}},
        {'f', bytesOf(frameBody), {frameBody.size() - 5}},
        {'m', {'m', 's', 0, 0, 0, 1, 'm', 'b', 0}, {}},
        {'p', {'p', 'j', 0, 'p', 0, 'v', 0}, {}},
        {'j', {'j', 'j', 0, 'm', 0}, {}},
    };
    for (const Case& c : cases) {
        // Starts at 1 because the cursor is placed after the type code; at that length it already
        // equals the end.
        for (size_t len = 1; len <= c.body.size(); ++len) {
            SCOPED_TRACE(std::string(1, c.code) + " length " + std::to_string(len));
            // An exactly sized copy, so that a read past it is caught by the sanitizer.
            BtBinaryBuffer b(c.body.data(), len);
            const unsigned char* cur = b.begin() + 1;
            bool ok = false;
            kvrntest::StderrCapture capture;
            switch (c.code) {
                case 'a': {
                    K::AnimationData d;
                    size_t total;
                    ok = C::getAnimationData(b, &cur, &d, &total);
                    if (ok) {
                        // Must be 2 also when the total is cut off, in which case it has to come
                        // from the joint count. `total` is not initialised above, so the decoder
                        // has to set it whenever it succeeds.
                        EXPECT_EQ(total, 2u);
                    }
                    break;
                }
                case 'A': {
                    K::AnimationData d;
                    ok = C::getAdditionalJoints(b, &cur, &d);
                    break;
                }
                case 'f': {
                    int id;
                    std::vector<float> v;
                    K::Timecode t;
                    ok = C::getFrame(b, &cur, &id, &v, 9, &t);
                    if (ok && len < c.body.size()) {
                        // The one shorter length that is accepted ends before the timecode, so
                        // none may be reported.
                        EXPECT_FALSE(t.isPresent());
                    }
                    break;
                }
                case 'm': {
                    K::MarkData m;
                    ok = C::getMarkData(b, &cur, &m);
                    break;
                }
                case 'p': {
                    K::JointPropertyValue p;
                    ok = C::getJointPropertyValueData(b, &cur, &p);
                    break;
                }
                case 'j': {
                    std::string j, m;
                    ok = C::getJointAttachData(b, &cur, &j, &m);
                    break;
                }
            }
            // The text is dropped: `DecoderRejections` checks the messages, and here the capture
            // only keeps them out of the test output.
            capture.finish();
            // The full length must always decode; a shorter one only if it is listed for the case.
            // A prefix that is wrongly accepted therefore fails just like one that is wrongly
            // rejected.
            bool accepted = len == c.body.size();
            for (size_t l : c.acceptedLengths)
                accepted = accepted || l == len;
            EXPECT_EQ(ok, accepted);
            EXPECT_LE(cur, b.end());
        }
    }
}
