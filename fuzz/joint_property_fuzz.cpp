// A 'p' body (after its code).
#include "fuzz/fuzz_util.h"

// Decodes a joint property from the input and checks the cursor even when decoding fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    KVRNClass::JointPropertyValue value;
    bool ok = KVRNConnection::getJointPropertyValueData(body, &cursor, &value);
    kvrnfuzz::checkCursor(body, cursor);
    // Three strings need three terminators, so even empty ones take 3 bytes.
    if (ok && value.joint_name.size() + value.property_name.size() + value.value.size() + 3 > size)
        abort();
    return 0;
}
