// Encode, then decode: whatever an encoder is allowed to send (the checks a
// sender makes first pass), the decoder returns unchanged. Values are built
// from the input with every field free, out-of-range ones included.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

// Hands out values from the fuzz input, all of them built on byte(). Once the data runs out every
// read gives zero, so the builders below need no length checks.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    float f32() {
        uint32_t u = u32();
        float f;
        memcpy(&f, &u, 4);
        return f;
    }
    // Lengths run from 0 to 23, and the text may hold zero bytes.
    std::string str() {
        size_t len = byte() % 24;
        std::string s;
        for (size_t i = 0; i < len; ++i)
            s += static_cast<char>(byte());
        return s;
    }
    // The signed remainder keeps its sign, so this gives -5 to 5: byte 0xFF is -1 and stays -1.
    KVRNClass::Axis axis() { return static_cast<KVRNClass::Axis>(static_cast<int8_t>(byte()) % 6); }
};

// Builds a description, drops it if descriptionProblem objects, then sends it over as many bodies
// as needed and compares the joints collected in back with the originals.
void roundTripDescription(Input& in) {
    typedef KVRNClass K;
    K::AnimationData d;
    // The result lies between -19999 and 19999; 25000, for example, becomes 5000.
    d.channel_count = static_cast<int16_t>(in.u16()) % 20000;
    size_t joints = in.byte() % 40;
    for (size_t i = 0; i < joints; ++i) {
        K::JointData j;
        j.name = in.str();
        j.parent_name = in.str();
        // A byte divisible by 8 gives an order of the wrong length, 2; exhausted input reads as 0
        // and does so too.
        j.rotation_order.resize(in.byte() % 8 == 0 ? 2 : 3);
        for (auto& a : j.rotation_order)
            a = in.axis();
        // Up to 7 transforms, one more than the joint record target lets a decoder accept.
        size_t t = in.byte() % 8;
        for (size_t k = 0; k < t; ++k) {
            K::Transform x;
            x.type = static_cast<int8_t>(in.byte()) % 4;
            x.axis = in.axis();
            x.channel = static_cast<int16_t>(in.u16());
            j.transforms.push_back(x);
        }
        for (auto& v : j.rest_offset)
            v = in.f32();
        for (auto& v : j.rest_rotation)
            v = in.f32();
        d.joints.push_back(j);
    }
    if (!KVRNConnection::descriptionProblem(d).empty())
        return;
    // What a sender sends: one 'a', then 'A' until every joint went.
    K::AnimationData back;
    // The encoders advance sent, which tells the next call where to resume.
    size_t sent = 0, total = 0;
    BtBinaryBuffer body;
    KVRNConnection::putAnimationData(&body, d, &sent);
    if (body.size() > KVRNConnection::kMaxBody || body.begin()[0] != 'a')
        abort();
    // Decoding starts after the code byte.
    const unsigned char* cursor = body.begin() + 1;
    // The first body must announce the full joint count, even if it carries only some of the
    // joints.
    if (!KVRNConnection::getAnimationData(body, &cursor, &back, &total) || total != joints)
        abort();
    while (sent < joints) {
        size_t before = sent;
        KVRNConnection::putAdditionalJoints(&body, d, &sent);
        // A body that carries no further joint would keep this loop running forever.
        if (sent == before || body.size() > KVRNConnection::kMaxBody)
            abort();
        cursor = body.begin() + 1;
        if (!KVRNConnection::getAdditionalJoints(body, &cursor, &back))
            abort();
    }
    if (back.channel_count != d.channel_count || back.joints.size() != joints)
        abort();
    for (size_t i = 0; i < joints; ++i) {
        // The expectation is a copy, with its transform types mapped to what decoding can yield.
        K::JointData expected = d.joints[i];
        for (auto& x : expected.transforms)
            if (x.type != K::Translation)
                x.type = K::Rotation;  // the wire's only other type
        if (!kvrnfuzz::sameJoint(expected, back.joints[i]))
            abort();
    }
}

void roundTripFrame(Input& in) {
    typedef KVRNClass K;
    // Counts reach 16999, and the frame is encoded before the channel limit is tested, so the
    // encoder also runs on oversized frames.
    size_t count = in.u16() % 17000;
    std::vector<float> values(count);
    for (auto& v : values)
        v = in.f32();
    K::Timecode tc;
    tc.hours = in.byte();
    tc.minutes = in.byte();
    tc.seconds = in.byte();
    tc.frames = in.byte();
    int id = static_cast<int>(in.u32());
    BtBinaryBuffer body;
    KVRNConnection::putFrame(&body, id, values, tc);
    // Past kMaxChannels a body may not fit one packet: the description that
    // frames follow is refused there already.
    if (count > static_cast<size_t>(KVRNConnection::kMaxChannels))
        return;
    if (body.size() > KVRNConnection::kMaxBody)
        abort();
    const unsigned char* cursor = body.begin() + 1;
    int backId = 0;
    std::vector<float> back;
    K::Timecode backTc;
    // The decoder is told how many values to expect.
    if (!KVRNConnection::getFrame(body, &cursor, &backId, &back, static_cast<int>(count), &backTc))
        abort();
    if (backId != id || back.size() != count || cursor != body.end())
        abort();
    // Bits are compared because the values may be NaN.
    for (size_t i = 0; i < count; ++i)
        if (kvrnfuzz::bitsOf(back[i]) != kvrnfuzz::bitsOf(values[i]))
            abort();
    // A timecode that does not count as present must come back as the absent one, whatever its
    // fields held.
    K::Timecode expected = tc.isPresent() ? tc : K::Timecode::absent();
    if (backTc.hours != expected.hours || backTc.minutes != expected.minutes ||
        backTc.seconds != expected.seconds || backTc.frames != expected.frames)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    // The lowest bit of the first byte picks the path, and the rest supplies the values; empty
    // input reads as 0 and takes the description path.
    if (in.byte() & 1)
        roundTripFrame(in);
    else
        roundTripDescription(in);
    return 0;
}
