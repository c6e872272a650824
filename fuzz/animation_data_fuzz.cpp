// An 'a' body (after its code) from arbitrary bytes.
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    KVRNClass::AnimationData anim;
    size_t total = 0;
    bool ok = KVRNConnection::getAnimationData(body, &cursor, &anim, &total);
    kvrnfuzz::checkCursor(body, cursor);
    if (ok) {
        // A body that parses must give a total no smaller than the number of joints stored and a
        // channel count within 0..65535. A refused body is checked only for its cursor.
        if (total < anim.joints.size() || anim.channel_count < 0 || anim.channel_count > 65535)
            abort();
        for (const KVRNClass::JointData& j : anim.joints)
            kvrnfuzz::checkJointRoundTrip(j);
    }
    return 0;
}
