// An 'A' body (after its code) appended to a description already holding a joint.
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    KVRNClass::AnimationData anim;
    anim.joints.resize(1);
    anim.joints[0].name = "kept";
    bool ok = KVRNConnection::getAdditionalJoints(body, &cursor, &anim);
    kvrnfuzz::checkCursor(body, cursor);
    if (anim.joints.empty() || anim.joints[0].name != "kept")
        abort();
    if (ok)
        for (const KVRNClass::JointData& j : anim.joints)
            kvrnfuzz::checkJointRoundTrip(j);
    return 0;
}
