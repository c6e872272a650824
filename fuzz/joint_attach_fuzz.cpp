// A 'j' body (after its code).
#include <string>

#include "fuzz/fuzz_util.h"

// Decodes two strings from the input and checks the cursor whether or not decoding succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    std::string joint, model;
    bool ok = KVRNConnection::getJointAttachData(body, &cursor, &joint, &model);
    kvrnfuzz::checkCursor(body, cursor);
    // The 2 counts terminators: "a" and "bc" need 5 bytes.
    if (ok && joint.size() + model.size() + 2 > size)
        abort();
    return 0;
}
