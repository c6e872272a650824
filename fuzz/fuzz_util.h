// Shared pieces of the decoder fuzz targets.
#ifndef KVRN_FUZZ_FUZZ_UTIL_H
#define KVRN_FUZZ_FUZZ_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/kvrn.h"

namespace kvrnfuzz {

// A decoder must stay within the body it was given.
inline void checkCursor(const BtBinaryBuffer& body, const unsigned char* cursor) {
    // Standing exactly at end() is fine: that is where a decoder that used the whole body leaves
    // the cursor.
    if (cursor < body.begin() || cursor > body.end())
        abort();
}

// Comparing bit patterns lets a NaN equal itself and keeps 0.0 apart from -0.0, which == on floats
// would not.
inline uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

inline bool sameJoint(const KVRNClass::JointData& a, const KVRNClass::JointData& b) {
    if (a.name != b.name || a.parent_name != b.parent_name ||
        a.rotation_order != b.rotation_order || a.transforms.size() != b.transforms.size())
        return false;
    // The sizes were found equal above, so i is in range for both lists.
    for (size_t i = 0; i < a.transforms.size(); ++i)
        if (a.transforms[i].type != b.transforms[i].type ||
            a.transforms[i].axis != b.transforms[i].axis ||
            a.transforms[i].channel != b.transforms[i].channel)
            return false;
    for (size_t i = 0; i < 3; ++i)
        if (bitsOf(a.rest_offset[i]) != bitsOf(b.rest_offset[i]) ||
            bitsOf(a.rest_rotation[i]) != bitsOf(b.rest_rotation[i]))
            return false;
    return true;
}

// Whatever a decoder accepted must survive being encoded and decoded again.
inline void checkJointRoundTrip(const KVRNClass::JointData& joint) {
    // The buffer has exactly the computed size, so a writer ending anywhere but end() shows that
    // jointRecordSize and _putJointData disagree.
    BtBinaryBuffer again(KVRNConnection::jointRecordSize(joint));
    unsigned char* w = again.begin();
    KVRNConnection::_putJointData(again, &w, joint);
    if (w != again.end())
        abort();
    const unsigned char* r = again.begin();
    KVRNClass::JointData back;
    // The joints are compared only after a successful decode that consumed every byte.
    if (!KVRNConnection::_getJointData(again, &r, &back) || r != again.end() ||
        !sameJoint(joint, back))
        abort();
}

}  // namespace kvrnfuzz

#endif  // KVRN_FUZZ_FUZZ_UTIL_H
