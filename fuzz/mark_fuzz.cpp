// An 'm' body (after its code).
#include "fuzz/fuzz_util.h"

// Decodes one mark and requires an accepted one to be either a start or an end; the cursor is
// checked regardless.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    KVRNClass::MarkData mark;
    bool ok = KVRNConnection::getMarkData(body, &cursor, &mark);
    kvrnfuzz::checkCursor(body, cursor);
    if (ok && mark.type != KVRNClass::MarkStart && mark.type != KVRNClass::MarkEnd)
        abort();
    return 0;
}
