// One joint record from arbitrary bytes.
#include "fuzz/fuzz_util.h"

// Decodes one joint, checks the cursor even after a failure, and puts an accepted joint through a
// second encode and decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    KVRNClass::JointData joint;
    bool ok = KVRNConnection::_getJointData(body, &cursor, &joint);
    kvrnfuzz::checkCursor(body, cursor);
    if (ok) {
        // These limits are checked before the joint is encoded again.
        if (joint.transforms.size() > 6 || joint.rotation_order.size() != 3)
            abort();
        kvrnfuzz::checkJointRoundTrip(joint);
    }
    return 0;
}
