// Reads strings until one is missing its zero byte.
#include <string>

#include "fuzz/fuzz_util.h"

// Reads zero-terminated strings one after another, carrying the cursor and the string from read to
// read, until a read fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BtBinaryBuffer body(data, size);
    const unsigned char* cursor = body.begin();
    std::string s;
    size_t consumed = 0;
    while (true) {
        const unsigned char* before = cursor;
        std::string keep = s;
        if (!body.getString(&cursor, &s)) {
            // A failed read changes nothing.
            if (cursor != before || s != keep)
                abort();
            break;
        }
        // The cursor must pass the text and its terminator: "abc" moves it by 4. So each success
        // consumes at least one byte and the loop ends.
        if (s.find('\0') != std::string::npos || cursor != before + s.size() + 1)
            abort();
        consumed += s.size() + 1;
        kvrnfuzz::checkCursor(body, cursor);
    }
    if (consumed > size)
        abort();
    return 0;
}
