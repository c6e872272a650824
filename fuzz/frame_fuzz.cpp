// An 'f' body (after its code). The first two input bytes give the channel
// count the frame is decoded with.
#include <vector>

#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    int count = ((data[0] << 8) | data[1]) % 4096;
    BtBinaryBuffer body(data + 2, size - 2);
    const unsigned char* cursor = body.begin();
    int id = 0;
    std::vector<float> values(7, 1.0f);
    KVRNClass::Timecode tc;
    bool ok = KVRNConnection::getFrame(body, &cursor, &id, &values, count, &tc);
    kvrnfuzz::checkCursor(body, cursor);
    if (!ok)
        return 0;
    if (values.size() != static_cast<size_t>(count))
        abort();
    // Re-encoding gives back the canonical form of what was read.
    BtBinaryBuffer again;
    KVRNConnection::putFrame(&again, id, values, tc);
    const unsigned char* r = again.begin() + 1;
    int id2 = 0;
    std::vector<float> values2;
    KVRNClass::Timecode tc2;
    if (!KVRNConnection::getFrame(again, &r, &id2, &values2, count, &tc2) || r != again.end() ||
        id2 != id)
        abort();
    // A timecode whose hours are 255 counts as absent, whatever its other bytes.
    KVRNClass::Timecode expected = tc.isPresent() ? tc : KVRNClass::Timecode::absent();
    if (tc2.hours != expected.hours || tc2.minutes != expected.minutes ||
        tc2.seconds != expected.seconds || tc2.frames != expected.frames)
        abort();
    for (int i = 0; i < count; ++i)
        if (kvrnfuzz::bitsOf(values[i]) != kvrnfuzz::bitsOf(values2[i]))
            abort();
    return 0;
}
